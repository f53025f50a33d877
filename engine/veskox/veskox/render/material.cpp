#include "veskox/render/material.h"

#include "veskox/files/archive.h"
#include "veskox/persistent/recordfields.h"
#include "veskox/persistent/referencemap.h"
#include "veskox/render/texture.h"

#include <stdexcept>
#include <string>

namespace vko {

namespace {

// Values of retired fields, written as they always were and skipped on load.
struct ReservedMaterialFields {
    uint32_t words[2] = {0, 0};
    float colors[2][4] = {{0, 0, 0, 1}, {0, 0, 0, 1}};
    float values[2] = {0, 0};
};
static_assert(sizeof(ReservedMaterialFields) == 48);

} // namespace

bool Material::is_kind_of(uint32_t type_id) const
{
    return type_id == TYPE_ID || PersistentObject::is_kind_of(type_id);
}

void Material::load(Archive &archive, ReferenceMap &references)
{
    PersistentObject::load(archive, references);
    read_field<ReservedMaterialFields>(archive);
    const uint32_t count = read_count(archive, 2 * sizeof(uint32_t), "Material", "textures");
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t channel = read_field<uint32_t>(archive);
        if (channel >= TEXTURE_CHANNEL_COUNT)
            throw std::range_error("[Material] texture channel " + std::to_string(channel) + " of '" + name().s() +
                                   "' is not one of the " + std::to_string(TEXTURE_CHANNEL_COUNT) + " channels in '" +
                                   archive.name() + "'");
        read_reference(archive, references, textures[channel]);
    }
}

void Material::save(Archive &archive, ReferenceMap &references) const
{
    PersistentObject::save(archive, references);
    write_field(archive, ReservedMaterialFields{});
    size_t count = 0;
    for (const Texture *texture : textures)
        count += texture != nullptr;
    write_count(archive, count);
    for (uint32_t channel = 0; channel < TEXTURE_CHANNEL_COUNT; ++channel) {
        if (textures[channel]) {
            write_field(archive, channel);
            write_reference(archive, references, textures[channel]);
        }
    }
}

bool MaterialGroup::is_kind_of(uint32_t type_id) const
{
    return type_id == TYPE_ID || PersistentObject::is_kind_of(type_id);
}

void MaterialGroup::load(Archive &archive, ReferenceMap &references)
{
    read_reference_list(archive, references, materials);
}

void MaterialGroup::save(Archive &archive, ReferenceMap &references) const
{
    write_reference_list(archive, references, materials);
}

} // namespace vko
