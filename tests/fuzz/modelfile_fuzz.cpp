// Model files come from data: any bytes, read with every persistent class
// the engine root registers, must either load or fail with an error and
// nothing left behind. What loads must evaluate its channels, alone and
// through the slots of animatables, update its objects and cameras and
// answer their queries, solve their chains, skin their bones, light and
// blend their ambient cubes, produce their vertices and indices (directly
// and through a geometry accessor), describe their textures, clone, and
// write and read back to the same bytes.
// (Cameras apply their channels once in post_load already, so a file read
// twice gives the same objects.)

#include "tests/support/memoryarchive.h"
#include "tests/support/objectfile.h"
#include "veskox/channels/controller.h"
#include "veskox/device/geometryaccessor.h"
#include "veskox/device/geometryproducer.h"
#include "veskox/device/renderdevice.h"
#include "veskox/device/renderdeviceresourceinterface.h"
#include "veskox/device/texture.h"
#include "veskox/device/vertexstream.h"
#include "veskox/persistent/clonemanager.h"
#include "veskox/persistent/objectdatabase.h"
#include "veskox/profiling/debuglinebuffer.h"
#include "veskox/render/lightsorter.h"
#include "veskox/render/lineobject3d.h"
#include "veskox/render/material.h"
#include "veskox/render/model.h"
#include "veskox/scene/animatable.h"
#include "veskox/scene/bones.h"
#include "veskox/scene/camera.h"
#include "veskox/scene/light.h"
#include "veskox/scene/lightset.h"
#include "veskox/time/playbackclock.h"
#include "veskox/utility/debugstream.h"
#include "veskox/vesko.h"

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <streambuf>
#include <string>
#include <vector>

namespace {

class Silence : public std::streambuf {
protected:
    int_type overflow(int_type c) override { return traits_type::not_eof(c); }
};

void require(bool condition)
{
    if (!condition)
        std::abort();
}

void evaluate(vko::PersistentObject &object, float time)
{
    if (object.is_kind_of(vko::FloatController::VALUE_TAG)) {
        float value = 0;
        dynamic_cast<vko::FloatController &>(object).evaluate(time, value);
    } else if (object.is_kind_of(vko::Vector3Controller::VALUE_TAG)) {
        vko::Vector3 value;
        try {
            dynamic_cast<vko::Vector3Controller &>(object).evaluate(time, value);
        } catch (const vko::ErrorWithCStack &) {
            // a channel built from components that are not finite
        }
    } else if (object.is_kind_of(vko::RotationController::VALUE_TAG)) {
        auto &channel = dynamic_cast<vko::RotationController &>(object);
        vko::GQuat q;
        vko::Matrix4 m;
        try {
            channel.evaluate(time, q);
            channel.evaluate_matrix(time, m);
        } catch (const vko::ErrorWithCStack &) {
            // an IK chain that cannot be solved
        }
    }
}

// Every slot of an animatable, asked as each value kind at the clock's time.
void evaluate_slots(vko::Animatable &animatable, vko::PlaybackClock &clock, float time)
{
    clock.offset = time;
    animatable.set_timer(&clock);
    for (size_t slot = 0; slot <= animatable.slot_count(); ++slot) {
        float f = 0;
        vko::GQuat q;
        vko::Vector3 v;
        animatable.evaluate_float(slot, f);
        try {
            animatable.evaluate_rotation(slot, q);
        } catch (const vko::ErrorWithCStack &) {
            // an IK chain that cannot be solved
        }
        try {
            animatable.evaluate_vector3(slot, v);
        } catch (const vko::ErrorWithCStack &) {
            // a channel built from components that are not finite
        }
    }
}

// What scripts and scene descriptions do to a light.
void light_up(vko::Light &light)
{
    light.set_properties(light.properties() + "|specular|shadowcaster");
    light.set_ambient_cube_side(static_cast<size_t>(light.kind()) % vko::Light::CUBE_SIDES, light.final_color());
    light.set_multiplier_attribute(light.name().s());
    light.update_final_color();
}

// Up to three of the file's lights, and the lights of its sets, lighting
// each object in turn as the ambient lights of a renderable.
void blend_ambient_cubes(const std::vector<vko::PersistentObject *> &objects)
{
    std::vector<vko::Light *> lights;
    for (vko::PersistentObject *object : objects) {
        if (auto *light = dynamic_cast<vko::Light *>(object))
            lights.push_back(light);
        else if (auto *set = dynamic_cast<vko::LightSet *>(object))
            lights.insert(lights.end(), set->render_lights().begin(), set->render_lights().end());
    }
    for (vko::PersistentObject *object : objects) {
        auto *receiver = dynamic_cast<vko::RenderableObject3D *>(object); // sorters serve lit renderables
        if (!receiver)
            continue;
        vko::LightSorter sorter(receiver);
        for (size_t i = 0; i < lights.size() && i < vko::LightSorter::AMBIENT_SLOTS; ++i)
            sorter.ambient_slots()[i].light = lights[i];
        sorter.blend_ambient_cubes();
        sorter.blend_ambient_cubes();
    }
}

// The objects updated in file order, parents from the root down, then
// asked what scripts ask of them.
void update_objects(const std::vector<vko::PersistentObject *> &objects, vko::Vesko &root)
{
    const vko::Vector3 probe(3, 40, -2);
    for (vko::PersistentObject *object : objects) {
        if (auto *skin = dynamic_cast<vko::SkinBones *>(object)) {
            skin->update_skin_matrices();
            skin->set_blend_weight(0.5f);
            skin->update_skin_matrices();
        }
        auto *o = dynamic_cast<vko::Object3D *>(object);
        if (!o)
            continue;
        try {
            o->update_with_ancestors();
        } catch (const vko::ErrorWithCStack &) {
            // a channel built from components that are not finite, or an
            // IK chain that cannot be solved
        }
        o->to_local(o->to_world(probe));
        o->inside_bv(probe);
        o->distance_to_bounding_volume(probe);
        o->print_tree();
        if (auto *camera = dynamic_cast<vko::Camera *>(o)) {
            camera->screen_to_world(camera->world_to_screen(probe));
            camera->is_sphere_in_view(probe, 1.0f);
            camera->debug_draw_frustum(0xFFFFFFFF);
            root.debug_line_buffer().line_object(0)->clear();
        }
        if (auto *light = dynamic_cast<vko::Light *>(o))
            light_up(*light);
    }
    blend_ambient_cubes(objects);
}

// What a device or an accessor asks of the producers. Channels the file
// leaves out or declares too small are errors of the fill.
void produce(const std::vector<vko::PersistentObject *> &objects)
{
    vko::GeometryProducer *last_vertices = nullptr;
    for (vko::PersistentObject *object : objects) {
        if (auto *indices = dynamic_cast<vko::IndexProducer *>(object)) {
            uint32_t kind = 0, count = 0;
            indices->declaration(kind, count);
            std::vector<uint16_t> buffer(count);
            indices->fill(buffer.data(), 0, count);
            indices->fill(buffer.data(), count / 2, count - count / 2);
            vko::GeometryAccessor *accessor =
                vko::RenderDeviceResourceInterface::instance()->create_geometry_accessor(last_vertices, indices);
            accessor->make_own_copy();
            continue;
        }
        auto *vertices = dynamic_cast<vko::GeometryProducer *>(object);
        if (!vertices || !vertices->geometry())
            continue;
        last_vertices = vertices;
        try {
            std::vector<vko::ChannelDescriptor> channels;
            uint32_t count = 0;
            vertices->declaration(channels, count);
            std::vector<uint8_t> buffer(vko::vertex_size(channels) * count);
            vertices->fill(buffer.data(), 0, count);
            vertices->fill(buffer.data(), count / 2, count - count / 2);
            vko::GeometryAccessor *accessor =
                vko::RenderDeviceResourceInterface::instance()->create_geometry_accessor(vertices, nullptr);
            accessor->require_channel(vko::SEM_TANGENT);
        } catch (const vko::ErrorWithCStack &) {
            last_vertices = nullptr;
        }
    }
    vko::DeferredRelease::flush();
}

// Stored textures have no producers the factory could make: each answers
// its own description.
void describe_textures(const std::vector<vko::PersistentObject *> &objects)
{
    for (vko::PersistentObject *object : objects) {
        if (auto *texture = dynamic_cast<vko::Texture *>(object))
            require(texture->info() == vko::ImageInfo());
    }
}

std::string saved(const std::vector<vko::PersistentObject *> &objects)
{
    return vko::testing::saved_object_file(std::vector<const vko::PersistentObject *>(objects.begin(), objects.end()));
}

// The engine's own rule for the default technique.
bool same_material(const vko::RenderAtomRecord &atom, const vko::RenderAtomRecord &other)
{
    vko::Material *a = atom.shader_parameters->material(), *b = other.shader_parameters->material();
    return a && b && a->same_render_setup(*b);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static Silence silence;
    vko::ERR.rdbuf(&silence);
    vko::WRN.rdbuf(&silence);
    vko::INF.rdbuf(&silence);
    static vko::Vesko root;
    static vko::RenderDeviceResourceInterface resources;
    static vko::NilRenderDevice device;
    static const bool mergers = (vko::register_merger_function(vko::idstring("default"), &same_material), true);
    (void)mergers;

    vko::ObjectDatabase database;
    vko::Archive in = vko::testing::file_archive(std::string(reinterpret_cast<const char *>(data), size), "fuzz.vesko");
    try {
        database.load_content(in);
    } catch (const std::exception &) {
        require(database.objects().empty());
        return 0;
    }
    vko::PlaybackClock clock;
    clock.paused = true;
    for (vko::PersistentObject *object : database.objects()) {
        auto *animatable = dynamic_cast<vko::Animatable *>(object);
        for (float time : {-1.0f, 0.0f, 0.5f, 3.0f, 1e6f}) {
            evaluate(*object, time);
            if (animatable)
                evaluate_slots(*animatable, clock, time);
        }
    }
    produce(database.objects());
    describe_textures(database.objects());
    {
        vko::CloneManager clones;
        clones.clone(database.objects());
    }
    const std::string first = saved(database.objects());
    vko::ObjectDatabase again;
    vko::Archive copy = vko::testing::file_archive(first, "again.vesko");
    again.load_content(copy);
    require(saved(again.objects()) == first);
    // Reordered for merging, a model still saves what it reads back.
    for (vko::PersistentObject *object : database.objects()) {
        if (auto *model = dynamic_cast<vko::Model *>(object)) {
            model->optimize_atom_order();
            model->resolve_render_templates();
            model->build_technique_atoms();
        }
    }
    const std::string reordered = saved(database.objects());
    vko::ObjectDatabase third;
    vko::Archive reordered_copy = vko::testing::file_archive(reordered, "reordered.vesko");
    third.load_content(reordered_copy);
    require(saved(third.objects()) == reordered);
    // Last: updates apply the channels, which a file written now would keep.
    update_objects(database.objects(), root);
    return 0;
}
