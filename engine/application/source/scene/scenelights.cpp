#include "scene/scenemanager.h"

#include "scene/retainedtextures.h"

#include "veskox/files/archive.h"
#include "veskox/files/compiledpath.h"
#include "veskox/files/virtualfilesystem.h"
#include "veskox/math/matrix4.h"
#include "veskox/scene/camera.h"
#include "veskox/scene/light.h"
#include "veskox/script/garbagecollector.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"
#include "veskox/utility/text.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace ps3_name_collision {

namespace {

// The texture kinds of projections, and the cache's flag that has their
// device copies made at once.
constexpr int32_t SIMPLE = 0, CUBIC = 1, PREPARED = 1;

// One cube of an ambient-cube file, little-endian as the machine is: far
// range, world position, six colours in the light's side order.
struct AmbientCubeRecord {
    float far_range;
    float position[3];
    vko::DIColor sides[vko::Light::CUBE_SIDES];

    static AmbientCubeRecord of(const vko::Light &cube)
    {
        const vko::Vector3 at = cube.world_matrix().translation();
        AmbientCubeRecord record{cube.far_range(), {at.x, at.y, at.z}, {}};
        std::copy(cube.ambient_cube().begin(), cube.ambient_cube().end(), record.sides);
        return record;
    }
};
static_assert(sizeof(AmbientCubeRecord) == 112 && std::endian::native == std::endian::little);

} // namespace

vko::Camera *SceneManager::create_camera()
{
    auto camera = std::make_unique<vko::Camera>();
    camera->set_local_matrix(vko::Matrix4::identity());
    camera->update_animation();
    vko::Camera *made = camera.get();
    _animatables.push_back(made);
    _created_objects.push_back(std::move(camera));
    return made;
}

vko::Light *SceneManager::create_light(const std::string &type, const std::string &texture)
{
    auto light = std::make_unique<vko::Light>();
    apply_light_type(*light, type, texture);
    if (light->kind() == vko::Light::AMBIENT_CUBE) { // a fresh cube reaches 10 m until a script says otherwise
        light->set_far_range(1000.0f);
        light->update_final_color();
    }
    light->set_local_matrix(vko::Matrix4::identity());
    light->update_animation();
    vko::Light *made = light.get();
    _created_objects.push_back(std::move(light));
    _animatables.push_back(made);
    light_set_of(*made).add_light(made);
    return made;
}

vko::LightSet &SceneManager::light_set_of(const vko::Light &light)
{
    return light.kind() == vko::Light::AMBIENT_CUBE ? _ambient_cubes : _lights;
}

// Scripts (Light:set_properties) and descriptions re-type lights that are
// already in a set; leaving the set of the new kind would leave the light
// behind in the old one after it is deleted.
void SceneManager::leave_light_set(vko::Light &light)
{
    const auto holds = [&light](const vko::LightSet &set) {
        return std::find(set.lights().begin(), set.lights().end(), &light) != set.lights().end();
    };
    vko::LightSet &own = light_set_of(light);
    vko::LightSet &other = &own == &_lights ? _ambient_cubes : _lights;
    (holds(own) || !holds(other) ? own : other).remove_light(&light); // wherever it still stands
}

bool SceneManager::created_here(const vko::Object3D *object, const char *method) const
{
    const bool created = object != nullptr && std::any_of(_created_objects.begin(), _created_objects.end(),
                                                          [object](const auto &owned) { return owned.get() == object; });
    if (!created)
        vko::WRN << "[SceneManager] " << method << ": the object was not created by this scene" << std::endl;
    return created;
}

void SceneManager::release_created(vko::Object3D *object)
{
    // Released to the collector, not deleted: a renderer or a script handle may still reach it this frame.
    std::erase_if(_created_objects, [object](auto &owned) { return owned.get() == object && owned.release(); });
    std::erase(_animatables, static_cast<vko::Animatable *>(object));
    vko::GarbageCollector::collect(object);
}

void SceneManager::delete_camera(vko::Camera *camera)
{
    if (created_here(camera, "delete_camera"))
        release_created(camera);
}

void SceneManager::delete_light(vko::Light *light)
{
    if (!created_here(light, "delete_light"))
        return;
    leave_light_set(*light);
    release_created(light);
}

void SceneManager::apply_light_type(vko::Light &light, const std::string &type, const std::string &texture)
{
    light.set_properties(type);
    std::vector<std::string> words;
    vko::split_string(words, type, "|", false);
    for (const std::string &word : words) {
        if (word == "cube_projection")
            light.set_projection_texture(_projection_textures->retrieve(vko::idstring(texture), PREPARED, CUBIC));
        else if (word == "plane_projection")
            light.set_projection_texture(_projection_textures->retrieve(vko::idstring(texture), PREPARED, SIMPLE));
    }
}

void SceneManager::save_ambient_cubes(const std::vector<vko::Light *> &cubes, const std::string &path)
{
    for (size_t i = 0; i < cubes.size(); ++i) {
        if (cubes[i] == nullptr)
            throw vko::ErrorWithCStack("[SceneManager] save_ambient_cubes: element " + std::to_string(i + 1) +
                                       " is no light");
    }
    vko::VirtualFileSystem *files = vko::VirtualFileSystem::instance();
    VKO_ASSERT(files, "[VirtualFileSystem] none exists");
    // Under a temporary name moved into place: no reader meets half a file.
    const bool written = vko::write_compiled_file(*files, path, "[SceneManager]", [&](vko::Archive &out) {
        vko::INF << "[SceneManager] Saving " << cubes.size() << " ambient cubes to " << path << std::endl;
        const uint32_t count = static_cast<uint32_t>(cubes.size());
        out.checked_write(&count, sizeof(count));
        for (const vko::Light *cube : cubes) {
            const AmbientCubeRecord record = AmbientCubeRecord::of(*cube);
            out.checked_write(&record, sizeof(record));
        }
    });
    if (!written)
        throw vko::ErrorWithCStack("[SceneManager] Cannot write ambient cubes to " + path);
}

// The count is checked against the file before any light is made, so a
// short file makes none.
void SceneManager::load_ambient_cubes(const std::string &path, const vko::Vector3 &offset)
{
    vko::Archive in;
    vko::VirtualFileSystem::open(in, path, "r", std::string(), 0);
    if (!vko::Archive::valid(in))
        throw vko::ErrorWithCStack("[SceneManager] Cannot open ambient cubes " + path);
    uint32_t count = 0;
    in.checked_read(&count, sizeof(count));
    if (uint64_t(count) * sizeof(AmbientCubeRecord) > in.size() - in.position())
        in.raise_past_end("checked_read", "read");
    for (uint32_t i = 0; i < count; ++i) {
        AmbientCubeRecord record;
        in.checked_read(&record, sizeof(record));
        vko::Light *cube = create_light("ambient_cube");
        cube->set_far_range(record.far_range);
        cube->update_final_color();
        cube->set_local_position(vko::Vector3(record.position[0], record.position[1], record.position[2]) + offset);
        for (size_t side = 0; side < vko::Light::CUBE_SIDES; ++side)
            cube->set_ambient_cube_side(side, record.sides[side]);
        freeze(*cube);
    }
}

} // namespace ps3_name_collision
