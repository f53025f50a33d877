/*
 * Joins a simulated PhysX cloth to a drawn model and to Lua scripts. set_simulated() creates the
 * physics cloth, which writes world positions in metres into buffer set a; update_animation() then
 * feeds it wind and bounds and announces a new shape. When drawing is deferred, sync() copies a
 * into b, and the geometry producers read whichever set is current. Later changes to the cloth go
 * through the physics queue, while creation and release happen directly, after a running step has
 * been fetched. Callers and scripts work in centimetres, so values are converted where they enter
 * or leave the physics.
 */
#include "physics/cloth.h"

#include "physics/body.h"
#include "physics/bodyowner.h"
#include "physics/clothdesc.h"
#include "physics/clothmanagerquellan.h"
#include "physics/physicsscene.h"
#include "physics/physicssettings.h"
#include "physics/wind.h"
#include "physics/physicsqueue.h"
#include "physics/pose.h"
#include "platform/physx/actor.h"
#include "platform/physx/cloth.h"
#include "veskox/device/geometryaccessor.h"
#include "veskox/device/geometryproducer.h"
#include "veskox/device/renderdeviceresourceinterface.h"
#include "veskox/device/vertexstream.h"
#include "veskox/scene/renderstatefreezer.h"
#include "veskox/script/scriptvector3.h"
#include "veskox/render/lineobject3d.h"
#include "veskox/utility/autoptr.h"
#include "veskox/utility/debugstream.h"
#include "veskox/vesko.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "lauxlib.h"
#include "lua.h"

namespace ps3_name_collision {

using vko::ChannelDescriptor;
using vko::Matrix4;
using vko::Vector3;

namespace {

constexpr uint32_t TRIANGLE_LIST = 3;
constexpr uint32_t EXTRA_CHANNELS[] = {vko::SEM_UV0, vko::SEM_UV0 + 1u}; // the two-float channels 7 and 8

// A rigid transform's inverse: the rotation transposed, the translation
// taken back through it.
Matrix4 rigid_inverse(const Matrix4 &w)
{
    // Valid only for a rotation with a translation: with scale in the matrix the transposed part
    // would no longer undo it. The rotation has to be filled in first, because the next step sends
    // the translation through it.
    Matrix4 inverse;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            inverse.m[r][c] = w.m[c][r];
    inverse.set_translation(-inverse.transform_vector(w.translation()));
    return inverse;
}

Vector3 vector_of(const float v[3]) { return {v[0], v[1], v[2]}; }

// Commands given here are carried out when the queue runs, so the cloth's own flags show them only
// afterwards.
vko::PhysicsQueue &queue() { return *vko::PhysicsQueue::instance(); }

constexpr int32_t DIRTY_FRAMES = 10; // how long a change keeps the scene model moving
constexpr float SAME_POINT = 0.0001f; // cm: a ray shorter than this has no direction
constexpr int32_t VELOCITY_CHANGE = 2;
constexpr uint32_t DEBUG_LINES = 0; // the general debug lines

float tweak(const char *name, float default_value)
{
    // Without settings the default applies, so a cloth can be made before or without them.
    vko::PhysicsSettings *settings = vko::PhysicsSettings::instance();
    return settings != nullptr ? settings->tweak(vko::idstring(name), default_value) : default_value;
}

// The physics cloth when the vertex is one it has now.
vko::px::Cloth *with_vertex(vko::px::Cloth *cloth, int32_t vertex, uint32_t count)
{
    // The vertex methods use this as their guard: a negative or too large number gives null and
    // the call does nothing. The sign is tested before the cast. With a count of 0, as
    // empty_shape() leaves it, no vertex passes.
    return cloth != nullptr && vertex >= 0 && uint32_t(vertex) < count ? cloth : nullptr;
}

int32_t attach_flags(bool two_way, bool tearable)
{
    return (two_way ? Cloth::ATTACH_TWOWAY : 0) | (tearable ? Cloth::ATTACH_TEARABLE : 0);
}

void size_buffers(Cloth::MeshBuffers &buffers, const vko::ClothDesc &description)
{
    // A tear splits a vertex in two but adds no triangle, so only the vertex arrays get spare
    // room. A tearable cloth of 100 positions gets 200 slots; its indices keep their number.
    const bool tearable = (description.physx.flags & vko::ClothDesc::TEARABLE) != 0;
    const size_t vertices = description.positions.size() * (tearable ? 2 : 1); // room for torn vertices
    buffers.vertices.assign(vertices, {});
    buffers.parent_indices.assign(vertices, 0);
    buffers.indices.assign(description.indices.size(), 0);
}

// Describes the buffers to the physics, which then writes elements and counts straight into them.
// The result holds bare pointers, so the arrays must not be resized or moved while it is in use.
vko::px::MeshData receiving_into(Cloth::MeshBuffers &a)
{
    vko::px::MeshData data;
    data.positions = a.vertices.data();
    // Positions and normals lie interleaved in one array: the normals start at their offset in the
    // first vertex and both use the whole vertex as stride.
    data.normals = reinterpret_cast<uint8_t *>(a.vertices.data()) + offsetof(Cloth::Vertex, normal);
    data.position_stride = data.normal_stride = sizeof(Cloth::Vertex);
    data.max_vertices = uint32_t(a.vertices.size());
    data.vertex_count = &a.vertex_count;
    data.indices = a.indices.data();
    data.index_stride = sizeof(uint16_t);
    data.max_indices = uint32_t(a.indices.size());
    data.index_count = &a.index_count;
    data.parent_indices = a.parent_indices.data();
    data.parent_index_stride = sizeof(uint32_t);
    data.max_parent_indices = uint32_t(a.parent_indices.size());
    data.parent_index_count = &a.parent_index_count;
    // Matches the uint16_t index array and its stride above.
    data.flags = vko::px::MeshData::SIXTEEN_BIT_INDICES;
    return data;
}

// Copies the counts with the arrays, so the copy is consistent in itself. Both sets were sized
// from the same description, so the arrays already have equal lengths.
void copy_buffers(const Cloth::MeshBuffers &from, Cloth::MeshBuffers &to)
{
    to.vertex_count = from.vertex_count;
    to.vertices = from.vertices;
    to.index_count = from.index_count;
    to.indices = from.indices;
    to.parent_index_count = from.parent_index_count;
    to.parent_indices = from.parent_indices;
}

} // namespace

// ---------------------------------------------------------------- producers

// Positions (cm) and normals in the cloth's own frame.
class Cloth::ClothVertexProducer final : public vko::GeometryProducer {
public:
    // Only stores the reference. It runs while the cloth's State is still being built, so nothing
    // of the cloth may be read yet.
    explicit ClothVertexProducer(Cloth &cloth) : _cloth(cloth) { set_owner(&cloth); }

    uint32_t usage() const override { return USAGE_DYNAMIC; }
    void declaration(std::vector<ChannelDescriptor> &channels, uint32_t &vertex_count) override
    {
        // Six floats a vertex. fill() writes them in this order, so the two must change together.
        channels.insert(channels.end(), {{vko::CT_FLOAT3, vko::SEM_POSITION}, {vko::CT_FLOAT3, vko::SEM_NORMAL}});
        vertex_count = _cloth.render_buffers().vertex_count;
    }
    void fill(void *destination, uint32_t first_vertex, uint32_t vertex_count) override;
    // A raised version marks the data as new; render() does this before the model draws.
    void changed() { raise_version(); }

private:
    // How far the anchor body is shown from where the physics has it, cm.
    Vector3 anchor_offset() const;

    Cloth &_cloth;
};

// The source model's two-float channels 7 and 8, each vertex taking those of
// the vertex it was torn from.
class Cloth::ClothExtraProducer final : public vko::GeometryProducer {
public:
    explicit ClothExtraProducer(Cloth &cloth) : _cloth(cloth) { set_owner(&cloth); }

    uint32_t usage() const override { return USAGE_DYNAMIC; }
    void declaration(std::vector<ChannelDescriptor> &channels, uint32_t &vertex_count) override;
    void fill(void *destination, uint32_t first_vertex, uint32_t vertex_count) override;
    void changed() { raise_version(); }

private:
    // The accessor of the source model's geometry, or null when it cannot be had.
    vko::GeometryAccessor *source();

    Cloth &_cloth;
    vko::AutoPtr<vko::GeometryAccessor> _source;
    // Set by declaration() and read by fill(), so that fill() writes just the channels that were
    // declared.
    bool _delivers[2] = {false, false};
};

class Cloth::ClothIndexProducer final : public vko::IndexProducer {
public:
    explicit ClothIndexProducer(Cloth &cloth) : _cloth(cloth) {}

    void declaration(uint32_t &primitive_kind, uint32_t &index_count) override
    {
        primitive_kind = TRIANGLE_LIST;
        // The count the physics wrote last, not the size of the array, which is only its upper
        // limit.
        index_count = _cloth.render_buffers().index_count;
    }
    void fill(uint16_t *destination, uint32_t first_index, uint32_t index_count) override
    {
        const MeshBuffers &buffers = _cloth.render_buffers();
        // The end is the least of the requested range, the written count and the array. With 300
        // indices written, a request for 200 from index 200 copies 100.
        const size_t end = std::min<size_t>({size_t(first_index) + index_count, buffers.index_count,
                                             buffers.indices.size()});
        // Tested before the subtraction, which would wrap round for a start past the end.
        if (first_index < end)
            std::memcpy(destination, buffers.indices.data() + first_index, (end - first_index) * sizeof(uint16_t));
    }
    void changed() { raise_version(); }

private:
    Cloth &_cloth;
};

// ---------------------------------------------------------------- state

struct Cloth::State {
    // The producers are given the cloth before its _state pointer is set, so their constructors
    // must not call back into it.
    State(Cloth &cloth, vko::PhysicsScene *scene, const vko::ClothDesc &description, vko::Model &source,
          float radius)
        : scene(scene), description(description), source(source), bounding_radius(radius), vertices(cloth),
          extras(cloth), indices(cloth)
    {
    }

    vko::PhysicsScene *scene;
    const vko::ClothDesc &description;
    vko::Model &source;
    BodyOwner *unit = nullptr;
    // Keeps the last bounds after the physics cloth is released; world_bounds() hands out a
    // reference to it.
    Bounds cached_bounds;
    vko::px::Cloth *physics_cloth = nullptr;
    MeshBuffers a;
    vko::px::MeshData mesh_data; // over a, which is sized once and never moves
    std::unique_ptr<MeshBuffers> b; // only under a threaded renderer
    // Points into this same State, at a or at *b, so a State must not be copied or moved.
    const MeshBuffers *current = &a;
    // -1 means no anchor. Detaching resets only this number and leaves anchor_body as it was, so
    // the vertex has to be tested first.
    int32_t anchor_vertex = -1;
    // Not owned; set together with the vertex by attach_vertex_to_body().
    Body *anchor_body = nullptr;
    float bounding_radius;
    Vector3 external_acceleration; // cm/s2
    bool warned_at_pos = false;
    // The vertex count at the last render, by which render() notices that the extra channels need
    // a refill.
    uint32_t rendered_vertex_count = 0;
    ClothVertexProducer vertices;
    ClothExtraProducer extras;
    ClothIndexProducer indices;
};

// Sizes the buffers once for the cloth's whole life and builds the render atom. No physics cloth
// exists until set_simulated(true). The description and the source model are held by reference and
// must outlive the cloth.
Cloth::Cloth(vko::PhysicsScene *scene, const vko::ClothDesc &description, vko::Model &source, float bounding_radius)
    : _state(std::make_unique<State>(*this, scene, description, source, bounding_radius))
{
    State &s = *_state;
    set_name(description.name);
    size_buffers(s.a, description);
    // After size_buffers(), because the pointers it takes must be those of the final arrays.
    s.mesh_data = receiving_into(s.a);
    if (vko::deferred_rendering()) {
        s.b = std::make_unique<MeshBuffers>();
        size_buffers(*s.b, description);
        s.current = s.b.get();
    }
    set_bounding_volume(source.local_bounding_volume());
    std::vector<vko::RenderAtomRecord> atoms;
    // Takes over the source's first atom but replaces its geometry with the cloth's own producers.
    // A source without atoms leaves the cloth with none.
    if (!source.atoms().empty()) {
        atoms.push_back(source.atoms().front());
        atoms.back().geometry_producers = {&s.vertices, &s.extras};
        atoms.back().index_producer = &s.indices;
    }
    assign_materials(atoms, source.materials()); // the source has one material: the reader refuses others
    flags = source.flags;
    set_local_position(source.position());
    // Comes after the position is set, so the world matrix starts out at the source's place.
    update_world_transform();
}

// Releases while _state still exists, so the physics stops writing into the buffers before they
// are freed.
Cloth::~Cloth() { release_physics(); }

const vko::ClothDesc &Cloth::description() const { return _state->description; }
vko::Model &Cloth::source_model() const { return _state->source; }
float Cloth::bounding_radius() const { return _state->bounding_radius; }
BodyOwner *Cloth::unit() const { return _state->unit; }
void Cloth::set_unit(BodyOwner *unit) { _state->unit = unit; }
vko::px::Cloth *Cloth::physics_cloth() const { return _state->physics_cloth; }
void Cloth::set_physics_cloth(vko::px::Cloth *cloth) { _state->physics_cloth = cloth; }
int32_t Cloth::anchor_vertex() const { return _state->anchor_vertex; }
Body *Cloth::anchor_body() const { return _state->anchor_body; }
const vko::px::MeshData &Cloth::mesh_data() const { return _state->mesh_data; }
Cloth::MeshBuffers &Cloth::buffers() { return _state->a; }
// The set the producers read: b when drawing is deferred, otherwise a itself.
const Cloth::MeshBuffers &Cloth::render_buffers() const { return *_state->current; }
bool Cloth::has_render_copy() const { return _state->b != nullptr; }
vko::GeometryProducer &Cloth::vertex_producer() { return _state->vertices; }
vko::GeometryProducer &Cloth::extra_producer() { return _state->extras; }
vko::IndexProducer &Cloth::cloth_index_producer() { return _state->indices; }

bool Cloth::active() const
{
    // False without a physics cloth as well as for a frozen one, so this is not simply the
    // opposite of is_static().
    return _state->physics_cloth != nullptr && (_state->physics_cloth->flags() & STATIC_FLAG) == 0;
}

// Refreshes the cached box from the physics and returns a reference to it, which the next call
// overwrites. Without a physics cloth the last box is returned unchanged.
const Cloth::Bounds &Cloth::world_bounds()
{
    State &s = *_state;
    if (s.physics_cloth == nullptr)
        return s.cached_bounds;
    const vko::px::Bounds3 bounds = s.physics_cloth->world_bounds();
    // One axis with extent is enough: a flat cloth lying in a plane has none along its normal and
    // still counts.
    if (bounds.max.x > bounds.min.x || bounds.max.y > bounds.min.y || bounds.max.z > bounds.min.z) { // not yet empty
        s.cached_bounds.max = vko::to_vector3(bounds.max) * vko::M_TO_CM;
        s.cached_bounds.min = vko::to_vector3(bounds.min) * vko::M_TO_CM;
    } else { // the 20 cm cube around the cloth
        const Vector3 at = position();
        s.cached_bounds.max = at + Vector3(10.0f, 10.0f, 10.0f);
        s.cached_bounds.min = at - Vector3(10.0f, 10.0f, 10.0f);
    }
    return s.cached_bounds;
}

// Searches the unit's model bodies by name. The result is null without a unit, without bodies or
// for an unknown name; the unit keeps ownership.
Body *Cloth::model_body(vko::idstring name) const
{
    const auto *bodies = _state->unit != nullptr ? _state->unit->model_bodies() : nullptr;
    if (bodies == nullptr)
        return nullptr;
    const auto found = std::find_if(bodies->begin(), bodies->end(), [name](const auto &b) { return b->name() == name; });
    return found != bodies->end() ? found->get() : nullptr;
}

// ---------------------------------------------------------------- attachments

void Cloth::attach_vertex_to_position(int32_t vertex, const Vector3 &position)
{
    if (vko::px::Cloth *cloth = with_vertex(_state->physics_cloth, vertex, _state->a.vertex_count))
        queue().cloth_attach_vertex_to_global_position(*cloth, vertex, vko::to_nx_vector(position * vko::CM_TO_M));
}

void Cloth::attach_to_body(Body &body, bool two_way, bool tearable)
{
    vko::px::Actor *actor = body.actor();
    if (_state->physics_cloth == nullptr || actor == nullptr)
        return;
    // One command for each shape of the body, since the physics attaches cloth to shapes and not
    // to whole actors.
    for (uint32_t i = 0; i < actor->shape_count(); ++i)
        vko::PhysicsQueue::instance()->cloth_attach_to_shape(*_state->physics_cloth, *actor->shapes()[i],
                                                             attach_flags(two_way, tearable));
}

void Cloth::attach_vertex_to_body(int32_t vertex, Body &body, const Vector3 &position, bool two_way, bool tearable,
                                  bool transform)
{
    vko::px::Actor *actor = body.actor();
    // An actor without shapes is turned away here, because the first shape is used below without a
    // further check.
    if (with_vertex(_state->physics_cloth, vertex, _state->a.vertex_count) == nullptr || actor == nullptr ||
        actor->shape_count() == 0)
        return;
    vko::px::Shape &shape = *actor->shapes()[0]; // the body's first shape carries the attachment
    // The pose is in metres, so the position goes into metres before it meets the pose.
    const vko::px::Vec3 local = shape.global_pose().inverse_rt() * vko::to_nx_vector(position * vko::CM_TO_M);
    vko::PhysicsQueue::instance()->cloth_attach_vertex_to_shape(*_state->physics_cloth, vertex, shape, local,
                                                                attach_flags(two_way, tearable));
    // Only one anchor is kept, so a later call with transform replaces the earlier one.
    // anchor_offset() reads the pair while the vertices are filled.
    if (transform) { // this vertex and body then place the whole cloth
        _state->anchor_vertex = vertex;
        _state->anchor_body = &body;
    }
}

// ---------------------------------------------------------------- life

uint32_t Cloth::solver_iterations(uint32_t iterations, float multiplier)
{
    // Five iterations times 1.5 give 8.0 after the half is added, so 8; times 1.25 give 6.75, so
    // 6; times 0.05 give 0.75, which drops to 0 and is raised to 1.
    const float scaled = std::trunc(float(iterations) * multiplier + 0.5f); // rounded half up
    // Written as a negation so that a NaN from the multiplier also ends up at 1.
    if (!(scaled >= 1.0f))
        return 1u; // the layer needs one iteration at least
    // A large multiplier tweak buys no more than a file may ask for.
    return uint32_t(std::min(scaled, float(vko::ClothDesc::MAX_SOLVER_ITERATIONS)));
}

// Switches the physics cloth on or off. On creates it frozen, attaches it and registers it with
// the manager; off releases it and empties the shape. The Cloth itself and its buffers remain in
// both cases, so it can be switched again.
void Cloth::set_simulated(bool simulated)
{
    State &s = *_state;
    // Nothing to do when the state already fits. A cloth that has left its scene cannot be
    // switched on again.
    if (simulated == (s.physics_cloth != nullptr) || (simulated && s.scene == nullptr))
        return;
    if (!simulated) {
        empty_shape();
        // After the release, so that active() is already false for this cloth when the unit looks
        // again.
        if (s.unit != nullptr)
            s.unit->refresh_model_active();
        return;
    }
    if (s.scene->simulating()) // the physics cloth is made between steps only
        s.scene->fetch_results();
    // A copy, because the description is shared and const while the fields below belong to this
    // one cloth.
    vko::px::ClothDesc desc = s.description.physx;
    if (!s.description.in_master_scene) // simulated apart from the rigid bodies, in the scene's cloth compartment
        desc.compartment = s.scene->cloth_compartment();
    desc.global_pose = vko::to_nx_pose(s.source.world_matrix());
    // The receiving buffers go in with the descriptor, so the physics knows from the start where
    // to write.
    desc.mesh_data = s.mesh_data;
    desc.solver_iterations = solver_iterations(desc.solver_iterations, tweak("cloth_iterations_multiplier", 1.0f));
    // Lets code that holds only the physics cloth find its way back to this object.
    desc.user_data = this;
    // A new cloth waits frozen for its unit to be woken. The model is kept
    // moving before the cloth exists, so a wake that this causes is not
    // taken for that; a unit awake at spawn thaws its cloths itself.
    if (s.unit != nullptr)
        s.unit->mark_model_dirty(DIRTY_FRAMES);
    // Made frozen, not frozen through the queue: a thaw queued before the
    // queue runs would find it not yet static and leave it so.
    desc.flags |= STATIC_FLAG;
    s.physics_cloth = s.scene->scene().create_cloth(desc);
    // Needs physics_cloth to be set, since the attach methods do nothing without it.
    s.description.apply_attachments(*this, s.source.world_matrix());
    // Undone by release_physics(), which takes the cloth out of the manager again.
    vko::ClothManagerQuellan::instance()->add(*this);
}

// Called for a scene that is going away; a cloth of another scene ignores it. The physics is
// released while the scene pointer still stands, because the release may have to fetch a running
// step. After that set_simulated(true) has no effect.
void Cloth::leave_scene(const vko::PhysicsScene &scene)
{
    if (_state->scene != &scene)
        return;
    empty_shape();
    _state->scene = nullptr;
}

// Sets the counts to zero but leaves the arrays allocated, so the pointers in mesh_data stay good
// for the next physics cloth.
void Cloth::empty_shape()
{
    State &s = *_state;
    release_physics();
    s.a.vertex_count = s.a.index_count = s.a.parent_index_count = 0;
    // Announces the empty shape too, otherwise a render copy would go on showing the last cloth.
    vko::notify_render_state(this, SHAPE_CHANGED);
}

// Safe to repeat: without a physics cloth it returns at once. It leaves the counts alone, which
// empty_shape() clears afterwards.
void Cloth::release_physics()
{
    State &s = *_state;
    if (s.physics_cloth == nullptr)
        return;
    // A running step must be finished first, as it may still be using the cloth and writing into
    // its buffers.
    if (s.scene != nullptr && s.scene->simulating())
        s.scene->fetch_results();
    s.physics_cloth->scene().release_cloth(*s.physics_cloth);
    s.physics_cloth = nullptr;
    // Asks only for a manager that exists, since the destructor can come here when there is none.
    if (vko::ClothManagerQuellan *manager = vko::ClothManagerQuellan::existing_instance())
        manager->remove(*this);
}

bool Cloth::has_mesh() const { return _state->physics_cloth != nullptr; }

bool Cloth::is_static() const
{
    // Reads the flag as the physics has it now. A freeze or thaw still waiting in the queue does
    // not show yet.
    return _state->physics_cloth != nullptr && (_state->physics_cloth->flags() & STATIC_FLAG) != 0;
}

void Cloth::freeze()
{
    // Skips a cloth that is already static, which saves a needless command.
    if (_state->physics_cloth != nullptr && !is_static())
        queue().cloth_raise_flags(*_state->physics_cloth, int32_t(STATIC_FLAG));
}

void Cloth::unfreeze()
{
    if (is_static())
        queue().cloth_clear_flags(*_state->physics_cloth, int32_t(STATIC_FLAG));
    // Done even if the cloth was not static, so the unit keeps its model moving for the next
    // DIRTY_FRAMES frames in either case.
    if (_state->unit != nullptr)
        _state->unit->mark_model_dirty(DIRTY_FRAMES);
}

void Cloth::wake_up(float wake_counter)
{
    if (_state->physics_cloth != nullptr)
        queue().cloth_wake_up(*_state->physics_cloth, wake_counter);
}

void Cloth::add_dependencies(std::vector<vko::Animatable *> &list)
{
    // The source is added after the base class's own dependencies; update_animation() reads the
    // source's position and wants it up to date.
    vko::Model::add_dependencies(list);
    list.push_back(&_state->source); // its place is the source's
}

// The cloth's share of each frame. The position is taken from the source before the base class
// updates, because the world matrix used for the bounds below comes from that update. Without a
// physics cloth only this placing happens.
void Cloth::update_animation()
{
    State &s = *_state;
    set_local_position(s.source.position());
    vko::Model::update_animation();
    if (s.physics_cloth == nullptr)
        return;
    const Bounds &bounds = world_bounds();
    const Matrix4 to_local = rigid_inverse(world_matrix()); // a model keeps its bounds in its own frame
    vko::BoundingVolume volume;
    const Vector3 a = to_local.transform_point(bounds.min), b = to_local.transform_point(bounds.max);
    volume.min = Vector3(std::min(a.x, b.x), std::min(a.y, b.y), std::min(a.z, b.z));
    volume.max = Vector3(std::max(a.x, b.x), std::max(a.y, b.y), std::max(a.z, b.z));
    volume.radius = std::max(a.length(), b.length());
    volume.flags = vko::BoundingVolume::BOX_VALID | vko::BoundingVolume::SPHERE_VALID;
    set_bounding_volume(volume);
    // Only for a cloth made with this flag: a cube of the bounding radius around the cloth moves
    // along with it. A radius of 200 cm at the origin gives limits of -2 and 2 m.
    if (s.physics_cloth->flags() & vko::ClothDesc::VALIDBOUNDS) {
        const Vector3 at = position();
        const Vector3 r(s.bounding_radius, s.bounding_radius, s.bounding_radius);
        queue().cloth_set_valid_bounds(*s.physics_cloth, {vko::to_nx_vector((at - r) * vko::CM_TO_M),
                                                          vko::to_nx_vector((at + r) * vko::CM_TO_M)});
    }
    // The wind is sampled once, at the middle of the bounds, and acts on the whole cloth.
    const Vector3 blow = vko::Wind::instance()->wind_at((bounds.min + bounds.max) * 0.5f); // 0 while disabled
    // Added in centimetres and converted once. Wind of 300 along an axis with a coefficient of 0.5
    // and an external 50 make 200 cm/s2, which is 2 m/s2.
    const Vector3 acceleration = (blow * s.description.wind_coefficient + s.external_acceleration) * vko::CM_TO_M;
    queue().cloth_set_external_acceleration(*s.physics_cloth, vko::to_nx_vector(acceleration));
    // Sent on every update of a simulated cloth; sync() copies the buffers when it sees this flag.
    vko::notify_render_state(this, SHAPE_CHANGED);
}

// The two points give only a start and a direction, so a hit may lie beyond `to`; callers who mind
// compare hit.distance. The hit is written only on success.
bool Cloth::raycast(const Vector3 &from, const Vector3 &to, Hit &hit)
{
    if (_state->physics_cloth == nullptr)
        return false;
    const Vector3 along = to - from;
    const float length = along.length();
    vko::px::Ray ray{vko::to_nx_vector(from * vko::CM_TO_M), {}};
    if (!(length < SAME_POINT)) // points too close for a direction: the ray keeps a zero one
        ray.dir = vko::to_nx_vector(along / length);
    vko::px::Vec3 point;
    uint32_t vertex = 0;
    if (!_state->physics_cloth->raycast(ray, point, vertex))
        return false;
    hit.cloth = this;
    hit.position = vko::to_vector3(point) * vko::M_TO_CM;
    hit.vertex = int32_t(vertex);
    // Measured again in centimetres from the start to the converted hit point.
    hit.distance = (hit.position - from).length();
    return true;
}

// Leaves one table on the Lua stack. Each value is pushed on top of the table and taken off by
// lua_setfield, which is why the table is at -2 each time.
void Cloth::push_hit(lua_State *L, const Hit &hit)
{
    lua_createtable(L, 0, 4);
    vko::script::push_vector3(L, hit.position);
    lua_setfield(L, -2, "position");
    lua_pushinteger(L, lua_Integer(hit.vertex));
    lua_setfield(L, -2, "vertex");
    hit.cloth->push(L);
    lua_setfield(L, -2, "cloth");
    lua_pushnumber(L, lua_Number(hit.distance));
    lua_setfield(L, -2, "distance");
}

// Only stored here; update_animation() adds it to the wind and sends the sum to the physics.
void Cloth::set_external_acceleration(const Vector3 &acceleration) { _state->external_acceleration = acceleration; }
const Vector3 &Cloth::external_acceleration() const { return _state->external_acceleration; }
// Counts the set the physics writes, which also bounds the vertex methods; the render copy may lag
// behind it.
uint32_t Cloth::vertex_count() const { return _state->a.vertex_count; }

// ---------------------------------------------------------------- scripts' changes

void Cloth::attach_to_colliding_bodies(bool two_way, bool tearable)
{
    if (_state->physics_cloth != nullptr)
        queue().cloth_attach_to_colliding_shapes(*_state->physics_cloth, attach_flags(two_way, tearable));
}

// Pins the vertex to the place where the physics last wrote it. The buffer is in metres and the
// method called takes centimetres, hence the conversion here and back again there.
void Cloth::attach_vertex(int32_t vertex)
{
    const MeshBuffers &a = _state->a;
    if (with_vertex(_state->physics_cloth, vertex, a.vertex_count) == nullptr)
        return;
    const float *p = a.vertices[size_t(vertex)].position;
    attach_vertex_to_position(vertex, Vector3(p[0], p[1], p[2]) * vko::M_TO_CM);
}

// Gives up the anchor as well if this vertex was it. That happens before the range check, so an
// anchor outside the present vertices is dropped too.
void Cloth::detach_vertex(int32_t vertex)
{
    State &s = *_state;
    if (s.physics_cloth == nullptr)
        return;
    if (vertex == s.anchor_vertex) // a free vertex places nothing
        s.anchor_vertex = -1;
    if (with_vertex(s.physics_cloth, vertex, s.a.vertex_count) != nullptr)
        queue().cloth_free_vertex(*s.physics_cloth, vertex);
}

void Cloth::detach_from_body(Body &body)
{
    State &s = *_state;
    vko::px::Actor *actor = body.actor();
    if (s.physics_cloth == nullptr || actor == nullptr)
        return;
    // The anchor goes with its body, otherwise the cloth would still be shifted to follow a body
    // it no longer hangs on.
    if (&body == s.anchor_body)
        s.anchor_vertex = -1;
    for (uint32_t i = 0; i < actor->shape_count(); ++i)
        queue().cloth_detach_from_shape(*s.physics_cloth, *actor->shapes()[i]);
}

// Centimetres per second become metres per second. The mode makes it a change of velocity, so the
// vertex's mass plays no part.
void Cloth::add_velocity_change_at_vertex(int32_t vertex, const Vector3 &velocity)
{
    if (vko::px::Cloth *cloth = with_vertex(_state->physics_cloth, vertex, _state->a.vertex_count))
        queue().cloth_add_force_at_vertex(*cloth, vko::to_nx_vector(velocity * vko::CM_TO_M), vertex, VELOCITY_CHANGE);
}

void Cloth::add_velocity_change_at_pos()
{
    if (_state->warned_at_pos) // one warning per cloth, however often it is called
        return;
    _state->warned_at_pos = true;
    vko::WRN << "add_velocity_change_at_pos() does not work in 2.7.0 -- use add_velocity_change_at_vertex instead"
        << std::endl;
}

void Cloth::add_radial_velocity_change(const Vector3 &position, float magnitude, float radius)
{
    // All three lengths are converted, the magnitude too, since it is a velocity in centimetres
    // per second.
    if (_state->physics_cloth != nullptr)
        queue().cloth_add_force_at_pos(*_state->physics_cloth, vko::to_nx_vector(position * vko::CM_TO_M),
                                       magnitude * vko::CM_TO_M, radius * vko::CM_TO_M, VELOCITY_CHANGE);
}

void Cloth::tear_vertex(int32_t vertex, const Vector3 &normal)
{
    if (vko::px::Cloth *cloth = with_vertex(_state->physics_cloth, vertex, _state->a.vertex_count))
        queue().cloth_tear_vertex(*cloth, vertex, vko::to_nx_vector(normal));
}

// Packs opaque alpha, red, green and blue from the top byte down. Components are clamped first so
// that none can spill into its neighbour; 1, 0.5, 0 gives 0xFFFF7F00, as 127.5 is cut to 127.
uint32_t Cloth::debug_color(float red, float green, float blue)
{
    const auto component = [](float c) { return uint32_t(std::clamp(c, 0.0f, 1.0f) * 255.0f); };
    return 0xFF000000u | component(red) << 16 | component(green) << 8 | component(blue);
}

// Draws straight from the physics buffers in world space, so it shows where the physics has the
// cloth and not the shift by the anchor body.
void Cloth::debug_draw(float red, float green, float blue)
{
    State &s = *_state;
    vko::Vesko *root = vko::Vesko::instance();
    if (s.physics_cloth == nullptr || root == nullptr)
        return;
    const uint32_t color = debug_color(red, green, blue);
    vko::LineObject3D &lines = root->debug_line_object(DEBUG_LINES);
    // Goes through the index array to the vertex and turns metres into centimetres.
    const auto corner = [&s](uint32_t i) {
        const float *p = s.a.vertices[s.a.indices[i]].position;
        return Vector3(p[0], p[1], p[2]) * vko::M_TO_CM;
    };
    // Steps by whole triangles; an incomplete triple at the end would be left out, and a count of
    // 0 draws nothing.
    for (uint32_t t = 0; t + 2 < s.a.index_count; t += 3) {
        lines.add_line(corner(t), corner(t + 1), color);
        lines.add_line(corner(t + 1), corner(t + 2), color);
        lines.add_line(corner(t + 2), corner(t), color);
    }
    if (s.physics_cloth->flags() & vko::ClothDesc::VALIDBOUNDS) {
        const vko::px::Bounds3 valid = s.physics_cloth->valid_bounds();
        lines.add_box(vko::to_vector3(valid.min) * vko::M_TO_CM, vko::to_vector3(valid.max) * vko::M_TO_CM, color);
    }
}

// ---------------------------------------------------------------- render side

void Cloth::render(vko::RenderDevice *device)
{
    State &s = *_state;
    // Three indices make a triangle, and the atom counts primitives.
    set_atom_counts(s.a.vertex_count, s.a.index_count / 3);
    // Positions move with the simulation, so these are marked as new on every render, before the
    // base class draws from them.
    s.vertices.changed();
    s.indices.changed();
    if (s.a.vertex_count != s.rendered_vertex_count) // the extra channels move only when tearing adds vertices
        s.extras.changed();
    s.rendered_vertex_count = s.a.vertex_count;
    vko::Model::render(device);
}

void Cloth::sync(uint32_t flags)
{
    vko::Model::sync(flags);
    // Copies only when the shape was announced as changed and a second set exists; otherwise the
    // producers read a directly.
    if ((flags & SHAPE_CHANGED) != 0 && _state->b != nullptr) // the render thread reads b while physics writes a
        copy_buffers(_state->a, *_state->b);
}

// Finds where the anchor vertex would be if it hung on the drawn body. With the physics body at x
// = 100, the drawn one at 103 and the vertex at 120, the vertex sits at 20 in the body; drawn,
// that is 123, so the offset is 3. It is zero whenever an anchor, an actor or a drawn object is
// absent.
Vector3 Cloth::ClothVertexProducer::anchor_offset() const
{
    const State &s = *_cloth._state;
    const MeshBuffers &buffers = _cloth.render_buffers();
    // The anchor is checked against the set being drawn, whose count can differ from that of the
    // physics set.
    if (s.anchor_vertex < 0 || s.anchor_body == nullptr || uint32_t(s.anchor_vertex) >= buffers.vertex_count ||
        uint32_t(s.anchor_vertex) >= buffers.vertices.size())
        return {};
    const vko::px::Actor *actor = s.anchor_body->actor();
    const vko::Object3D *shown = s.anchor_body->root_object();
    if (actor == nullptr || shown == nullptr)
        return {};
    const Vector3 at = vector_of(buffers.vertices[size_t(s.anchor_vertex)].position) * vko::M_TO_CM;
    const Vector3 local = rigid_inverse(vko::to_matrix4(actor->global_pose())).transform_point(at);
    return shown->world_matrix().transform_point(local) - at; // where the body is drawn, less where physics has it
}

// Writes six floats for each vertex, in the order declaration() gives. The world matrix is the
// render side's, so it belongs to the same frame as the buffers.
void Cloth::ClothVertexProducer::fill(void *destination, uint32_t first_vertex, uint32_t vertex_count)
{
    const MeshBuffers &buffers = _cloth.render_buffers();
    const Matrix4 m = rigid_inverse(_cloth.render_world_matrix()); // physics writes world positions, we draw local
    // Worked out once for the whole fill, as it is the same for each vertex.
    const Vector3 offset = anchor_offset();
    // Limits the range to the array; a start past the end writes nothing.
    const size_t end = std::min<size_t>(size_t(first_vertex) + vertex_count, buffers.vertices.size());
    float *out = static_cast<float *>(destination);
    for (size_t i = first_vertex; i < end; ++i) {
        const Vector3 p = m.transform_point(vector_of(buffers.vertices[i].position) * vko::M_TO_CM) + offset;
        // As a direction the normal is only rotated; the translation and the offset do not apply
        // to it.
        const Vector3 n = m.transform_vector(vector_of(buffers.vertices[i].normal));
        for (float f : {p.x, p.y, p.z, n.x, n.y, n.z})
            *out++ = f;
    }
}

// Created on first use and kept. When the source has no geometry yet or there is no device,
// nothing is kept, so a later call tries again.
vko::GeometryAccessor *Cloth::ClothExtraProducer::source()
{
    if (!_source) {
        const vko::Model &model = _cloth.source_model();
        vko::RenderDeviceResourceInterface *resources = vko::RenderDeviceResourceInterface::instance();
        if (model.atoms().empty() || model.atoms().front().geometry_producers.empty() || resources == nullptr)
            return nullptr;
        const vko::RenderAtomRecord &atom = model.atoms().front();
        _source = vko::AutoPtr<vko::GeometryAccessor>(
            resources->create_geometry_accessor(atom.geometry_producers.front(), atom.index_producer));
    }
    return _source && _source->has_vertices() ? _source.get() : nullptr;
}

void Cloth::ClothExtraProducer::declaration(std::vector<ChannelDescriptor> &channels, uint32_t &vertex_count)
{
    vko::GeometryAccessor *accessor = source();
    for (size_t k = 0; k < 2; ++k) {
        // Asked anew at each declaration and remembered, since the source may have both channels,
        // one or neither.
        _delivers[k] = accessor != nullptr && accessor->vertices()->has(EXTRA_CHANNELS[k]);
        if (_delivers[k])
            channels.push_back({vko::CT_FLOAT2, EXTRA_CHANNELS[k]});
    }
    vertex_count = _cloth.render_buffers().vertex_count;
}

void Cloth::ClothExtraProducer::fill(void *destination, uint32_t first_vertex, uint32_t vertex_count)
{
    vko::GeometryAccessor *accessor = source();
    // With nothing declared there is nothing to write.
    if (accessor == nullptr || !(_delivers[0] || _delivers[1]))
        return;
    std::vector<vko::ChannelView> views;
    for (size_t k = 0; k < 2; ++k) {
        if (!_delivers[k])
            continue;
        views.push_back(accessor->vertices()->channel(EXTRA_CHANNELS[k]));
        // The elements are read as two floats below, so a channel of another size has to be caught
        // before that.
        vko::check_element_size(views.back(), sizeof(vko::Vector2)); // the file chose the type
    }
    const MeshBuffers &buffers = _cloth.render_buffers();
    float *out = static_cast<float *>(destination);
    const size_t end = std::min<size_t>(size_t(first_vertex) + vertex_count, buffers.parent_indices.size());
    for (size_t i = first_vertex; i < end; ++i) {
        // A vertex born from a tear has no texture coordinates of its own. If vertex 100 was torn
        // from vertex 7, its entry here is 7 and it takes the pair of vertex 7.
        const uint32_t parent = buffers.parent_indices[i];
        // With both channels present the pairs alternate, four floats a vertex, in the order they
        // were declared.
        for (const vko::ChannelView &view : views) {
            const vko::Vector2 uv = parent < view.count ? vko::load_element<vko::Vector2>(view.element(parent))
                                                        : vko::Vector2(0.0f, 0.0f); // a parent the source lacks
            *out++ = uv.x;
            *out++ = uv.y;
        }
    }
}

} // namespace ps3_name_collision

namespace vko {

namespace {

using ps3_name_collision::Cloth;

int script_unit(lua_State *L, Cloth &self)
{
    if (self.unit() != nullptr)
        self.unit()->push(L);
    else
        lua_pushnil(L);
    return 1;
}

int script_min(lua_State *L, Cloth &self)
{
    // world_bounds() is asked on each call, so scripts see the box as the physics has it at that
    // moment.
    script::push_vector3(L, self.world_bounds().min);
    return 1;
}

int script_max(lua_State *L, Cloth &self)
{
    script::push_vector3(L, self.world_bounds().max);
    return 1;
}

int script_center(lua_State *L, Cloth &self)
{
    // One reference serves both corners, so the centre is taken from a single refresh of the
    // bounds.
    const Cloth::Bounds &bounds = self.world_bounds();
    script::push_vector3(L, (bounds.min + bounds.max) * 0.5f);
    return 1;
}

int group_num_vertices(lua_State *L, Cloth &self)
{
    lua_pushinteger(L, lua_Integer(self.description().vertex_group(idstring(luaL_checkstring(L, 2))).size()));
    return 1;
}

// Turns a position within a named group into the vertex number that the other methods take.
int group_vertex(lua_State *L, Cloth &self)
{
    const char *name = luaL_checkstring(L, 2);
    const std::vector<uint32_t> &group = self.description().vertex_group(idstring(name));
    // Kept as a Lua number until it is checked, so a negative or huge value is refused before any
    // conversion. A fraction is cut: 1.7 reads entry 1.
    const lua_Number index = luaL_checknumber(L, 3);
    // Negated so that NaN, which fails both comparisons, also raises the error.
    if (!(index >= 0 && index < lua_Number(group.size())))
        return luaL_error(L, "group_vertex: index %f outside the %d vertices of group %s", double(index),
                          int(group.size()), name);
    lua_pushinteger(L, lua_Integer(group[size_t(index)]));
    return 1;
}

int cloth_name(lua_State *L, Cloth &self)
{
    lua_pushstring(L, self.description().name.c_str());
    return 1;
}

float number_at(lua_State *L, int index) { return float(luaL_checknumber(L, index)); }
// Accepts any integer, negative ones included; the cloth's own methods ignore a vertex they do not
// have.
int32_t vertex_at(lua_State *L, int index) { return int32_t(luaL_checkinteger(L, index)); }
Vector3 vector_at(lua_State *L, int index) { return script::vector3_at(L, index); }
// An argument left out counts as false. By Lua's rules the number 0 is true.
bool flag_at(lua_State *L, int index) { return lua_toboolean(L, index) != 0; }

// A missing body does nothing, as the cloth's own attachments do.
ps3_name_collision::Body *body_at(lua_State *L, int index) { return script::resolve<ps3_name_collision::Body>(L, index); }

int raycast(lua_State *L, Cloth &self)
{
    Cloth::Hit hit;
    // A miss gives nil and not an empty table, so scripts can test the result directly.
    if (self.raycast(vector_at(L, 2), vector_at(L, 3), hit))
        Cloth::push_hit(L, hit);
    else
        lua_pushnil(L);
    return 1;
}

int set_external_acceleration(lua_State *L, Cloth &self)
{
    self.set_external_acceleration(vector_at(L, 2));
    return 0;
}

int attach_vertex_to_position(lua_State *L, Cloth &self)
{
    self.attach_vertex_to_position(vertex_at(L, 2), vector_at(L, 3));
    return 0;
}

int attach_to_body(lua_State *L, Cloth &self)
{
    if (ps3_name_collision::Body *body = body_at(L, 2))
        self.attach_to_body(*body, flag_at(L, 3), flag_at(L, 4));
    return 0;
}

int attach_to_colliding_bodies(lua_State *L, Cloth &self)
{
    self.attach_to_colliding_bodies(flag_at(L, 2), flag_at(L, 3));
    return 0;
}

int attach_vertex(lua_State *L, Cloth &self)
{
    self.attach_vertex(vertex_at(L, 2));
    return 0;
}

int attach_vertex_to_body(lua_State *L, Cloth &self)
{
    // The vertex comes before the body on the script side, the body at 3. The remaining arguments
    // are read only when the body exists.
    if (ps3_name_collision::Body *body = body_at(L, 3))
        self.attach_vertex_to_body(vertex_at(L, 2), *body, vector_at(L, 4), flag_at(L, 5), flag_at(L, 6),
                                   flag_at(L, 7));
    return 0;
}

int detach_vertex(lua_State *L, Cloth &self)
{
    self.detach_vertex(vertex_at(L, 2));
    return 0;
}

int detach_from_body(lua_State *L, Cloth &self)
{
    if (ps3_name_collision::Body *body = body_at(L, 2))
        self.detach_from_body(*body);
    return 0;
}

int add_velocity_change_at_vertex(lua_State *L, Cloth &self)
{
    self.add_velocity_change_at_vertex(vertex_at(L, 2), vector_at(L, 3));
    return 0;
}

int add_velocity_change_at_pos(lua_State *, Cloth &self)
{
    // The script's arguments are not looked at, so old calls pass with any arguments.
    self.add_velocity_change_at_pos();
    return 0;
}

int add_radial_velocity_change(lua_State *L, Cloth &self)
{
    self.add_radial_velocity_change(vector_at(L, 2), number_at(L, 3), number_at(L, 4));
    return 0;
}

int tear_vertex(lua_State *L, Cloth &self)
{
    self.tear_vertex(vertex_at(L, 2), vector_at(L, 3));
    return 0;
}

int debug_draw(lua_State *L, Cloth &self)
{
    self.debug_draw(number_at(L, 2), number_at(L, 3), number_at(L, 4));
    return 0;
}

// The group's vertices one by one through a single-vertex method.
template <void (*each)(lua_State *, Cloth &, int32_t)> int for_group(lua_State *L, Cloth &self)
{
    // The group is looked up once and each member handed on in the stored order. An empty group
    // runs no step, and then the arguments after the name are not checked either.
    for (uint32_t vertex : self.description().vertex_group(idstring(luaL_checkstring(L, 2))))
        each(L, self, int32_t(vertex));
    return 0;
}

// These four give the cloth's methods the one signature for_group() takes. The last two read the
// vector again from stack index 3 for each vertex, which works because nothing is pushed or popped
// in between.
void attach_one(lua_State *, Cloth &self, int32_t vertex) { self.attach_vertex(vertex); }
void detach_one(lua_State *, Cloth &self, int32_t vertex) { self.detach_vertex(vertex); }
void push_one(lua_State *L, Cloth &self, int32_t vertex) { self.add_velocity_change_at_vertex(vertex, vector_at(L, 3)); }
void tear_one(lua_State *L, Cloth &self, int32_t vertex) { self.tear_vertex(vertex, vector_at(L, 3)); }

} // namespace

// Ties the names scripts call to the functions above. In those functions the cloth is `self` and
// the script's own arguments start at stack index 2; renaming a string here breaks the scripts
// that use it.
void ScriptBinding<Cloth>::methods(ScriptMethods<Cloth> &m)
{
    // name() -> string, the description's
    m.custom<&cloth_name>("name");
    // unit() -> Unit or nil
    m.custom<&script_unit>("unit");
    // min(), max(), center() -> Vector3: the world bounds in cm, empty (min 1 1 1, max -1 -1 -1) before simulation
    m.custom<&script_min>("min");
    m.custom<&script_max>("max");
    m.custom<&script_center>("center");
    // group_num_vertices(group name) -> number, 0 for an unknown group
    m.custom<&group_num_vertices>("group_num_vertices");
    // group_vertex(group name, index from 0) -> vertex; an index outside the group is a script error
    m.custom<&group_vertex>("group_vertex");
    // raycast(from, to) -> {position, vertex, cloth, distance} or nil; the ray goes on past `to`
    m.custom<&raycast>("raycast");
    // set_external_acceleration(Vector3 cm/s2)
    m.custom<&set_external_acceleration>("set_external_acceleration");
    // attach_vertex_to_position(vertex, position)
    m.custom<&attach_vertex_to_position>("attach_vertex_to_position");
    // attach_to_body(body, two_way, tearable)
    m.custom<&attach_to_body>("attach_to_body");
    // attach_to_colliding_bodies(two_way, tearable)
    m.custom<&attach_to_colliding_bodies>("attach_to_colliding_bodies");
    // attach_vertex(vertex): pinned where it is
    m.custom<&attach_vertex>("attach_vertex");
    // attach_vertex_to_body(vertex, body, position, two_way, tearable, transform)
    m.custom<&attach_vertex_to_body>("attach_vertex_to_body");
    // detach_vertex(vertex)
    m.custom<&detach_vertex>("detach_vertex");
    // detach_from_body(body)
    m.custom<&detach_from_body>("detach_from_body");
    // add_velocity_change_at_vertex(vertex, velocity cm/s)
    m.custom<&add_velocity_change_at_vertex>("add_velocity_change_at_vertex");
    // add_velocity_change_at_pos(position, velocity, number): a warning, nothing else
    m.custom<&add_velocity_change_at_pos>("add_velocity_change_at_pos");
    // add_radial_velocity_change(position, magnitude, radius)
    m.custom<&add_radial_velocity_change>("add_radial_velocity_change");
    // tear_vertex(vertex, normal)
    m.custom<&tear_vertex>("tear_vertex");
    // debug_draw(red, green, blue), components 0 to 1
    m.custom<&debug_draw>("debug_draw");
    // attach_group(group), detach_group(group), add_velocity_change_to_group(group, velocity), tear_group(group, normal)
    m.custom<&for_group<&attach_one>>("attach_group");
    m.custom<&for_group<&detach_one>>("detach_group");
    m.custom<&for_group<&push_one>>("add_velocity_change_to_group");
    m.custom<&for_group<&tear_one>>("tear_group");
}

} // namespace vko
