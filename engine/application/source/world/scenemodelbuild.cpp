// Building one scene model of an object file at a placement: the clones of
// the model-file objects the file mentions, placed so that the orientation
// object stands exactly at the placement, then every part the object data
// describes, in the order the parts depend on each other. The object data
// and the model file stay as they are, except that the first build numbers
// the objects and stores the bounds every later build shares.

#include "world/scenemodelloader.h"

#include "animation/animationmanager.h"
#include "animation/animationset.h"
#include "animation/scenemodelanimator.h"
#include "navigation/scriptsearch.h"
#include "particlesystem/effectspawner.h"
#include "physics/body.h"
#include "physics/bodydatabase.h"
#include "physics/builder.h"
#include "physics/cloth.h"
#include "physics/clothdesc.h"
#include "physics/constraint.h"
#include "physics/physicsdummyanimatable.h"
#include "render/customgeometry.h"
#include "render/decalsurface.h"
#include "render/lodrenderable.h"
#include "render/morphtarget.h"
#include "scene/cullingmanager.h"
#include "scene/effectsurface.h"
#include "scene/materialmanager.h"
#include "scene/rope.h"
#include "scene/scenemodel.h"
#include "scene/watersampler.h"
#include "veskox/math/nice.h"
#include "veskox/math/quaternion.h"
#include "veskox/render/model.h"
#include "veskox/scene/light.h"
#include "veskox/scene/object3d.h"
#include "veskox/scene/renderstatefreezer.h"
#include "veskox/sound/soundinstance.h"
#include "veskox/sound/soundworld.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"
#include "veskox/utility/random.h"
#include "veskox/utility/utility.h"
#include "world/dynamicobjectdata.h"
#include "world/scenemodelvehicle.h"
#include "world/vkodatabase.h"
#include "world/world.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <vector>

namespace vko {

namespace {

using ps3_name_collision::SceneModel;

const char *const SOURCE = "scenemodel"; // the source the build's checks name
// The failure lines as stored logs have them: the first runs into the
// "filename: " that follows it, the second into the file name.
const char *const FAILED_LOADING = "[SceneModelLoader]Failed loading object with";
const char *const FAILED_CREATING = "[SceneModelLoader] Failed creating scene model name";

bool nice_placement(const Vector3 &position, const GQuat &rotation)
{
    return nice(position) && nice(rotation.x) && nice(rotation.y) && nice(rotation.z) && nice(rotation.w);
}

// A rigid transform is undone exactly: its rotation transposed and its
// translation taken back through that, so an orientation object ends at the
// placement to the last bit. Anything else takes the general inverse.
Matrix4 inverse_placement(const Matrix4 &w)
{
    constexpr float TOLERANCE = 1e-5f;
    bool rigid = w.m[0][3] == 0.0f && w.m[1][3] == 0.0f && w.m[2][3] == 0.0f && w.m[3][3] == 1.0f;
    for (int i = 0; i < 3 && rigid; ++i)
        for (int j = 0; j < 3 && rigid; ++j)
            rigid = std::fabs(dot(w.row(i), w.row(j)) - (i == j ? 1.0f : 0.0f)) <= TOLERANCE;
    Matrix4 inverse = w;
    if (!rigid) {
        inverse.invert();
        return inverse;
    }
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            inverse.m[i][j] = w.m[j][i];
    const Vector3 t = w.translation();
    inverse.set_translation(inverse.transform_vector(t) * -1.0f);
    return inverse;
}

// The object file's constraints are made against the model's bodies and objects.
class ModelConstraintScene : public ConstraintScene {
public:
    ModelConstraintScene(const SceneModel &model, idstring name) : _model(model), _name(name) {}
    ConstraintBody *find_body(idstring name) const override
    {
        for (const auto &body : _model.bodies())
            if (body->name() == name)
                return &body->constraint_side();
        return nullptr;
    }
    const Object3D *find_object(idstring name) const override { return _model.object(name); }
    idstring unit_name() const override { return _name; }

private:
    const SceneModel &_model;
    idstring _name;
};

} // namespace

// What the steps of one build share.
struct SceneModelLoader::Build {
    SceneModelLoader &loader;
    DynamicObjectData &data;
    VkoDatabase &file;
    SceneModel &model;
    idstring name;
    Vector3 position;
    GQuat rotation;
    Matrix4 m;
    std::vector<PersistentObject *> clones;
    std::map<idstring, LodRenderable *> lod_renderables;

    Object3D *clone_named(idstring object) const { return object != idstring() ? model.object(object) : nullptr; }
    // A part the model makes takes the index its name has, else the next;
    // one added after the animator is animated under its name too.
    void register_part(idstring part, Object3D &object) const
    {
        model.add_object(part, &object);
        if (model.animator() != nullptr)
            model.animator()->enable_object(part);
    }

    // Every step in order; false when the vehicle cannot be had.
    bool make(PhysicsScene *scene);
    void clone();
    void number_objects();
    void show_mentioned();
    void place();
    void add_effects();
    // The material of the name in the file's material configuration; none
    // without one.
    Material *configured_material(idstring material) const;
    void add_custom_geometry();
    void add_ropes();
    void register_ropes();
    void add_cloths(PhysicsScene *scene);
    void add_morph_targets();
    void add_lod_objects();
    void add_lod_steps(const LodObjectDesc &description, LodRenderable &lod);
    void add_animator();
    void add_roots_and_constraints();
    void add_animations();
    void start_random_groups();
    void store_bounds();
    void add_decals_and_occluders();
    void add_search_entries();
    void add_ambient_sounds();
    void add_water_samplers();
    void add_graphic_groups();
    void add_group_member(CullingGroup &group, idstring member, std::set<Renderable *> &ungrouped);
};

// Collected in the settings' key order; a shadow caster brings its shadow
// object along. Only what was cloned belongs to the model.
void SceneModelLoader::Build::clone()
{
    std::vector<PersistentObject *> roots;
    for (const auto &[object, settings] : data.object_settings) {
        const auto found = file.object_map.find(object);
        if (found == file.object_map.end())
            continue;
        roots.push_back(found->second);
        const auto shadow = file.object_map.find(idstring(object.s() + ".ShadowCaster"));
        if (settings.shadow_caster && shadow != file.object_map.end())
            roots.push_back(shadow->second);
    }
    const uint32_t handle = loader._clone_manager.clone(roots);
    model.set_registry_handle(int32_t(handle));
    for (const CloneManager::ClonedObject &cloned : *loader._clone_manager.find_set(handle))
        if (cloned.owned)
            clones.push_back(cloned.object);
    World *world = World::instance();
    for (PersistentObject *clone : clones) {
        if (auto *renderable = dynamic_cast<RenderableObject3D *>(clone))
            model.add_renderable(renderable);
        if (auto *light = dynamic_cast<Light *>(clone)) {
            model.add_light(light);
            if (world != nullptr)
                world->add_model_light(*light);
        }
    }
}

// The first build numbers the names in clone order; every build puts its
// clones at those indices, so models of one file agree on them.
void SceneModelLoader::Build::number_objects()
{
    const bool first = data.object_index.empty();
    std::map<idstring, Object3D *> named; // the first clone of each name
    for (PersistentObject *clone : clones) {
        auto *object = dynamic_cast<Object3D *>(clone);
        if (object == nullptr || object->name() == idstring())
            continue;
        if (!named.emplace(object->name(), object).second) {
            if (first) // told once, by the first build; later ones would repeat it
                ERR << "[SceneModel] Duplicate object name " << object->name().s() << " in model "
                    << data.model_file << std::endl;
            continue;
        }
        if (first)
            data.object_index.emplace(object->name(), int32_t(data.object_index.size()));
    }
    std::vector<std::pair<int32_t, idstring>> by_index;
    for (const auto &[object, index] : data.object_index)
        by_index.emplace_back(index, object);
    std::sort(by_index.begin(), by_index.end());
    for (const auto &[index, object] : by_index) {
        const auto found = named.find(object);
        model.add_object(object, found != named.end() ? found->second : nullptr);
    }
}

// Clones of hidden originals stay hidden; the rest show at once.
void SceneModelLoader::Build::show_mentioned()
{
    ImmediateRenderState immediate;
    for (const auto &[object, settings] : data.object_settings)
        if (auto *renderable = dynamic_cast<RenderableObject3D *>(model.object(object)))
            renderable->set_visibility(!settings.hidden);
}

// The orientation object's world matrix undone, then the placement: the
// orientation object ends exactly where the unit is placed.
void SceneModelLoader::Build::place()
{
    m.set_rotation_translation(rotation, position);
    Object3D *root = clone_named(data.orientation_object);
    model.set_root(root);
    if (root == nullptr) {
        WRN << "[Application:Objectloader]Failed finding orientation node in scene_model: " << data.object_file
            << std::endl;
    } else {
        root->update_with_ancestors();
        m = inverse_placement(root->world_matrix()) * m;
    }
    std::vector<Animatable *> list;
    for (PersistentObject *clone : clones) {
        auto *animatable = dynamic_cast<Animatable *>(clone);
        if (animatable == nullptr)
            continue;
        auto *object = dynamic_cast<Object3D *>(clone);
        if (object != nullptr && object->parent() == nullptr) // children follow their roots
            object->set_local_matrix(object->local_matrix() * m);
        list.push_back(animatable);
    }
    sort_by_dependencies(list.begin(), list.end()); // parents first: each transform reads an updated parent
    for (Animatable *animatable : list)
        if (auto *object = dynamic_cast<Object3D *>(animatable))
            object->update_world_transform();
    model.set_update_list(std::move(list));
}

void SceneModelLoader::Build::add_effects()
{
    for (size_t i = 0; i < data.effect_surfaces.size(); ++i)
        model.add_effect_surface(std::make_unique<EffectSurface>());
    for (const auto &[object, description] : data.effect_spawners) {
        Object3D *found = clone_named(object);
        if (found == nullptr)
            raise_assertion(SOURCE, __LINE__, "obj", "Invalid object for effect spawner " + object.s());
        model.add_effect_spawner(std::make_shared<effects_tng::EffectSpawner>(*description, *found));
    }
}

Material *SceneModelLoader::Build::configured_material(idstring material) const
{
    const MaterialManager *configuration = model.material_manager();
    return configuration != nullptr ? configuration->find(material) : nullptr;
}

void SceneModelLoader::Build::add_custom_geometry()
{
    for (const CustomGeometryDesc &description : data.custom_geometry) {
        auto geometry = std::make_shared<CustomGeometry>(description.name, configured_material(description.material));
        if (model.root() != nullptr)
            geometry->link(model.root());
        geometry->update_world_transform();
        model.add_to_update_list(*geometry);
        model.add_renderable(geometry.get());
        register_part(description.name, *geometry);
        model.own(std::move(geometry));
    }
}

// One cloth per description, shown by a copy of its object's clone, drawn
// with the model and found under its name; the reader refused descriptions
// whose object is no model.
void SceneModelLoader::Build::add_cloths(PhysicsScene *scene)
{
    for (const auto &description : data.cloths) {
        auto *source = dynamic_cast<Model *>(clone_named(description->mesh_object));
        if (source == nullptr)
            raise_assertion(SOURCE, __LINE__, "source", "Cloth " + description->name.s() + " has no object to show it");
        model.add_cloth(description->create_cloth(scene, *source));
        model.add_renderable(model.cloths().back().get());
    }
    for (const auto &cloth : model.cloths()) {
        cloth->update_world_transform();
        register_part(cloth->name(), *cloth);
    }
}

// Each under its orientation object (a root without one), updated and
// drawn with the model.
void SceneModelLoader::Build::add_ropes()
{
    for (const auto &description : data.ropes) {
        Rope &rope = model.add_rope(std::make_unique<Rope>(*description, clone_named(description->orientation_object),
                                                           configured_material(description->material), &model));
        rope.update_world_transform();
        model.add_to_update_list(rope);
        model.add_renderable(&rope);
    }
}

void SceneModelLoader::Build::register_ropes()
{
    for (Rope *rope : model.ropes()) {
        rope->update_world_transform();
        register_part(rope->rope_name(), *rope);
    }
}

void SceneModelLoader::Build::add_morph_targets()
{
    for (const auto &description : data.morph_targets)
        model.add_morph_target(description->base, std::make_unique<MorphTarget>(*description, model));
}

void SceneModelLoader::Build::add_lod_objects()
{
    for (const auto &[object, description] : data.lod_objects) {
        auto lod = std::make_shared<LodRenderable>(&model);
        if (Object3D *orientation = clone_named(description.orientation_object))
            lod->set_orientation_object(orientation);
        add_lod_steps(description, *lod);
        lod->update_world_transform();
        model.add_to_update_list(*lod);
        model.add_renderable(lod.get());
        lod_renderables[object] = lod.get();
        model.own(std::move(lod));
    }
}

void SceneModelLoader::Build::add_lod_steps(const LodObjectDesc &description, LodRenderable &lod)
{
    std::vector<Renderable *> &renderables = model.renderables();
    for (idstring step : description.steps) {
        const auto settings = data.object_settings.find(step);
        Object3D *object = model.object(step);
        if (settings == data.object_settings.end()) {
            ERR << "Could not find object: " << step.s() << " in object map. Failed adding it to lod object. File: "
                << data.object_file << std::endl;
        } else if (object == nullptr) {
            ERR << "Could not find object named " << step.s() << " in model " << name.s()
                << ". Failed adding it to lod object. File: " << data.object_file << std::endl;
        } else if (auto *renderable = dynamic_cast<RenderableObject3D *>(object)) {
            const ObjectSettings &s = settings->second;
            lod.add_step(renderable, s.max_distance, s.min_draw_lod, s.max_draw_lod, s.skin_start_fadeout);
            // Drawn through the level-of-detail renderable only, not on its own as well.
            renderables.erase(std::remove(renderables.begin(), renderables.end(), renderable), renderables.end());
        }
    }
}

// A model whose object file names a known animation set gets its animator,
// enabled at once and rooted at the placement; the parts made after it are
// enabled as they come.
void SceneModelLoader::Build::add_animator()
{
    if (data.animation_set == idstring())
        return;
    animation::AnimationManager *animations = animation::AnimationManager::instance();
    animation::AnimationSet *set = animations ? animations->animation_set(data.animation_set) : nullptr;
    if (set == nullptr || set->animatable_set() == nullptr) // nothing it could animate
        return;
    auto animator = std::make_unique<animation::SceneModelAnimator>(*set, model);
    animator->enable();
    animator->set_root_transform(rotation, position); // the placement itself: no orientation object undone
    model.set_animator(std::move(animator));
}

void SceneModelLoader::Build::add_roots_and_constraints()
{
    for (Animatable *animatable : model.update_list())
        if (auto *object = dynamic_cast<Object3D *>(animatable); object != nullptr && object->parent() == nullptr)
            model.add_root_object(object);
    if (data.constraints != nullptr) {
        const ModelConstraintScene scene(model, name);
        data.constraints->instantiate(&scene, m, model.constraints());
    }
}

// Each takes the shared generator's next draw as a share of its length.
void SceneModelLoader::Build::start_random_groups()
{
    for (const AnimationGroupDesc &group : data.animation_groups)
        if (group.random_start)
            // Over 2^32: the draw as a fraction below 1.
            model.anim_set_time(group.name, float(random_next_state()) / 4294967296.0f * model.anim_length(group.name));
}

void SceneModelLoader::Build::add_animations()
{
    model.add_animation(idstring(), true, 0.0f); // the unnamed group: every object no group claims
    for (const AnimationGroupDesc &group : data.animation_groups)
        model.add_animation(group.name, group.playing, group.start_time);
    const Animatable *separator = PhysicsDummyAnimatable::instance();
    for (Animatable *animatable : model.update_list()) {
        if (animatable == separator) // shared by every model: no model's clock is its own
            continue;
        const auto group = data.object_animation_groups.find(animatable->name());
        model.attach_to_animation(group != data.object_animation_groups.end() ? group->second : idstring(),
                                  *animatable);
    }
}

void SceneModelLoader::Build::store_bounds()
{
    if (!data.bounding_volume_known) { // the first build measures; the clones of later ones are alike
        data.bounding_volume = model.bounding_volume();
        data.bounding_volume_known = true;
    }
    model.set_local_bounding_volume(data.bounding_volume);
    model.set_bounding_radius(data.bounding_volume.radius);
}

void SceneModelLoader::Build::add_decals_and_occluders()
{
    if (data.decal_mesh_table != nullptr) {
        auto surface = std::make_shared<DecalSurface>(&model, nullptr);
        for (idstring mesh : data.decal_mesh_table->mesh_objects)
            surface->add_mesh(mesh);
        model.add_decal_surface(std::move(surface));
    }
    for (idstring occluder : data.occluders) {
        if (Object3D *object = model.object(occluder))
            model.add_occluder_object(object);
        else
            ERR << "[SceneModel] Could not find occluder " << occluder.s() << " in scene model: " << data.object_file
                << std::endl;
    }
}

void SceneModelLoader::Build::add_search_entries()
{
    ScriptSearch *search = ScriptSearch::instance();
    if (search == nullptr)
        return;
    for (const SearchMapDesc &description : data.search_maps) {
        SearchMap &map = search->map(description.name);
        for (idstring object : description.objects)
            model.add_search_entry(map, model.object(object));
    }
}

// Switched on by finish_loading, with the model enabled.
void SceneModelLoader::Build::add_ambient_sounds()
{
    SoundWorld *sounds = SoundWorld::instance();
    for (const AmbientSoundDesc &description : data.ambient_sounds) {
        SoundInstance *sound = sounds != nullptr ? sounds->make_bank(description.bank, description.cue) : nullptr;
        if (sound == nullptr) {
            ERR << "[SceneModel] Could not make ambient sound " << description.cue.s() << " " << description.bank.s()
                << std::endl;
            continue;
        }
        model.add_ambient_sound(description.bank, description.cue, std::unique_ptr<SoundInstance>(sound));
    }
}

void SceneModelLoader::Build::add_water_samplers()
{
    for (const auto &description : data.water_samplers) {
        auto sampler = std::make_shared<WaterSampler>(model, *description);
        model.add_to_update_list(*sampler);
        register_part(description->name, *sampler);
        model.own(std::move(sampler));
    }
}

// Members leave the set of ungrouped renderables; what is left joins the
// default group.
void SceneModelLoader::Build::add_graphic_groups()
{
    std::vector<Renderable *> &renderables = model.renderables();
    std::set<Renderable *> ungrouped(renderables.begin(), renderables.end());
    World *world = World::instance();
    if (world == nullptr)
        return;
    CullingManager &culling = world->culling_manager();
    for (const GraphicGroupDesc &description : data.graphic_groups) {
        auto *owner = dynamic_cast<RenderableObject3D *>(clone_named(description.culling_object));
        auto group = culling.create_group(owner, uint32_t(data.viewport_mask),
                                          description.start_active, nullptr, nullptr);
        for (idstring member : description.members)
            add_group_member(*group, member, ungrouped);
        model.add_graphic_group(description.name, std::move(group), description.start_active);
    }
    std::vector<CullingGroup *> groups;
    model.groups(groups);
    if (groups.empty()) // without groups every renderable is drawn by itself
        return;
    for (Renderable *renderable : renderables) { // the ungrouped join the first group
        if (ungrouped.count(renderable) == 0 || groups.front()->add(renderable))
            continue;
        if (auto *object = dynamic_cast<RenderableObject3D *>(renderable))
            ERR << "[SceneModelLoader::get_model] " << object->name().s()
                << " already in graphics group. File: " << data.object_file << std::endl;
    }
}

// A member with settings is a model clone of that name (a missing clone is
// skipped with the unknown member's line); one without is a level-of-detail
// renderable.
void SceneModelLoader::Build::add_group_member(CullingGroup &group, idstring member, std::set<Renderable *> &ungrouped)
{
    RenderableObject3D *found = nullptr;
    if (data.object_settings.count(member) != 0) {
        found = dynamic_cast<Model *>(model.object(member));
    } else if (const auto lod = lod_renderables.find(member); lod != lod_renderables.end()) {
        found = lod->second;
    }
    if (found == nullptr) {
        ERR << "[SceneModelLoader] Could not find object: " << member.s() << " in model: " << data.object_file
            << std::endl;
        return;
    }
    if (!group.add(found))
        ERR << "[SceneModelLoader::get_model]" << found->name().s() << " already in graphics group. File: "
            << data.object_file << std::endl;
    ungrouped.erase(found);
}

void SceneModelLoader::create_physics(PhysicsScene *scene, SceneModel &model, const Matrix4 &m)
{
    const BodyDatabase *database = model.body_database();
    if (database != nullptr && !database->descriptions().empty()) { // get_model saw to the scene
        for (const auto &builder : database->descriptions()) {
            Object3D *root = builder->root() != nullptr ? model.object(builder->root()->name()) : nullptr;
            std::unique_ptr<ps3_name_collision::Body> body = builder->create_body(*scene, root);
            // The root's clone stands placed already; a body without one stands at the placement.
            body->set_base_transform(root != nullptr ? root->world_matrix() : m);
            model.add_to_update_list(model.add_body(std::move(body)));
        }
    }
    // The separator: what the list holds after it is updated after the physics step.
    model.add_to_update_list(*PhysicsDummyAnimatable::instance());
}

SceneModelLoader::DynamicObjectData *SceneModelLoader::hold_object_data(const std::string &object_file, idstring owner,
                                                                        VkoDatabase *&file)
{
    DynamicObjectData *data = cached(object_file);
    if (data == nullptr)
        data = read_object_file(object_file, true, owner);
    if (data == nullptr) {
        ERR << FAILED_LOADING << "filename: " << object_file << std::endl;
        return nullptr;
    }
    ++data->reference_count;
    file = open_model_file(*data, true, idstring());
    if (file == nullptr) {
        --data->reference_count; // nothing holds the data: the count goes back down
        ERR << FAILED_CREATING << object_file << std::endl;
        return nullptr;
    }
    data->author_tag = file->author_tag;
    data->author_text = file->author_text;
    data->memory_estimate = file->memory_estimate;
    return data;
}

std::unique_ptr<SceneModel> SceneModelLoader::get_model(PhysicsScene *scene, const std::string &object_file,
                                                        const Vector3 &position, const GQuat &rotation,
                                                        idstring name, idstring owner)
{
    if (!nice_placement(position, rotation)) // the caller's placement, not the file's
        raise_argument_error(SOURCE, __LINE__, "nice(wanted_pos) && nice(wanted_rot)", "Invalid placement");
    VkoDatabase *file = nullptr;
    DynamicObjectData *data = hold_object_data(object_file, owner, file);
    if (data == nullptr)
        return nullptr;
    // From here on the model gives back the count and the clones when it goes.
    auto model = std::make_unique<SceneModel>(*this, *data, name);
    if (scene == nullptr && !data->body_database->descriptions().empty()) // spawned before any level: the call's fault
        raise_argument_error(SOURCE, __LINE__, "scene", "Physics scene is null");
    Build build{*this, *data, *file, *model, name, position, rotation, Matrix4::identity(), {}, {}};
    // What the build finds missing or unusable in the data is the object file's error.
    if (!read_data_file(data->data_tree_path, [&] { return build.make(scene); }))
        return nullptr;
    return model;
}

bool SceneModelLoader::Build::make(PhysicsScene *scene)
{
    clone();
    number_objects();
    show_mentioned();
    place();
    add_effects();
    create_physics(scene, model, m);
    if (!add_vehicle(model, data.vehicle.get(), data.object_file))
        return false; // the reason is logged; the model goes with its bodies
    add_cloths(scene);
    add_custom_geometry();
    add_ropes();
    add_morph_targets();
    register_ropes();
    model.rebuild_update_order();
    add_lod_objects();
    add_animator();
    add_roots_and_constraints();
    add_animations();
    store_bounds();
    start_random_groups();
    add_decals_and_occluders();
    add_search_entries();
    add_ambient_sounds();
    if (MaterialManager *configuration = model.material_manager())
        configuration->apply_to_scene_model(model, false);
    add_water_samplers();
    add_graphic_groups();
    model.finish_loading(data.object_settings);
    return true;
}

} // namespace vko
