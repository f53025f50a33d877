/*
 * Owns the objects of one loaded model file and sums up their memory, hands material
 * configurations to their models, and gives the held configurations back on destruction. The
 * models use materials that the configurations assigned, so the destructor must release every
 * model before it returns a configuration to the cache.
 */
#include "world/vkodatabase.h"

#include "scene/materialconfigurationcache.h"
#include "scene/materialmanager.h"
#include "veskox/device/geometryproducer.h"
#include "veskox/render/material.h"
#include "veskox/render/model.h"
#include "veskox/utility/error.h"

#include <stdexcept>

namespace vko {

namespace {

constexpr uint32_t TRIANGLE_LIST = 3;

} // namespace

SceneModelLoader::VkoDatabase::VkoDatabase() = default;

SceneModelLoader::VkoDatabase::~VkoDatabase()
{
    replaced_models.clear();
    object_map.clear();
    objects.reset(); // the models go before the materials they were given
    if (MaterialConfigurationCache *cache = MaterialConfigurationCache::instance()) {
        for (MaterialManager *configuration : held_configurations)
            cache->unretrieve(configuration);
    }
}

// A producer whose stored data cannot declare itself adds nothing: the
// estimate is a figure for memory reports, not a check of the file.
void SceneModelLoader::VkoDatabase::estimate(PersistentObject &object)
{
    try {
        if (auto *vertices = dynamic_cast<GeometryProducer *>(&object)) {
            std::vector<ChannelDescriptor> channels;
            uint32_t count = 0;
            vertices->declaration(channels, count);
            memory_estimate += int32_t(int64_t(count) * int64_t(vertex_size(channels)));
        } else if (auto *indices = dynamic_cast<IndexProducer *>(&object)) {
            uint32_t kind = 0, count = 0;
            indices->declaration(kind, count);
            // Indices take two bytes each. A list needs three for each triangle, the other kind
            // two more than its triangle count: 10 triangles add 60 bytes as a list, else 24.
            memory_estimate += int32_t(kind == TRIANGLE_LIST ? int64_t(count) * 6 : int64_t(count) * 2 + 4);
        }
    } catch (const ErrorWithCStack &) {
    } catch (const std::range_error &) {
    }
}

void SceneModelLoader::VkoDatabase::apply(MaterialManager &configuration, bool prepare)
{
    // This walks the whole object list, not the name map, so models without a name are configured
    // too.
    for (PersistentObject *object : objects->objects()) {
        if (auto *model = dynamic_cast<Model *>(object))
            configuration.apply(*model, material_copies);
    }
    // Textures come last, once all models have been given their materials.
    if (prepare)
        configuration.prepare_used_textures();
}

} // namespace vko
