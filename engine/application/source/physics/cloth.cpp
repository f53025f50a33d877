#include "physics/cloth.h"

#include "physics/body.h"
#include "physics/bodyowner.h"
#include "physics/clothdesc.h"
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
#include "veskox/utility/autoptr.h"

#include <algorithm>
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
    Matrix4 inverse;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            inverse.m[r][c] = w.m[c][r];
    inverse.set_translation(-inverse.transform_vector(w.translation()));
    return inverse;
}

Vector3 vector_of(const float v[3]) { return {v[0], v[1], v[2]}; }

int32_t attach_flags(bool two_way, bool tearable)
{
    return (two_way ? Cloth::ATTACH_TWOWAY : 0) | (tearable ? Cloth::ATTACH_TEARABLE : 0);
}

void size_buffers(Cloth::MeshBuffers &buffers, const vko::ClothDesc &description)
{
    const bool tearable = (description.physx.flags & vko::ClothDesc::TEARABLE) != 0;
    const size_t vertices = description.positions.size() * (tearable ? 2 : 1); // room for torn vertices
    buffers.vertices.assign(vertices, {});
    buffers.parent_indices.assign(vertices, 0);
    buffers.indices.assign(description.indices.size(), 0);
}

vko::px::MeshData receiving_into(Cloth::MeshBuffers &a)
{
    vko::px::MeshData data;
    data.positions = a.vertices.data();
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
    data.flags = vko::px::MeshData::SIXTEEN_BIT_INDICES;
    return data;
}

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
    explicit ClothVertexProducer(Cloth &cloth) : _cloth(cloth) { set_owner(&cloth); }

    uint32_t usage() const override { return USAGE_DYNAMIC; }
    void declaration(std::vector<ChannelDescriptor> &channels, uint32_t &vertex_count) override
    {
        channels.insert(channels.end(), {{vko::CT_FLOAT3, vko::SEM_POSITION}, {vko::CT_FLOAT3, vko::SEM_NORMAL}});
        vertex_count = _cloth.render_buffers().vertex_count;
    }
    void fill(void *destination, uint32_t first_vertex, uint32_t vertex_count) override;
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
    vko::GeometryAccessor *source();

    Cloth &_cloth;
    vko::AutoPtr<vko::GeometryAccessor> _source;
    bool _delivers[2] = {false, false};
};

class Cloth::ClothIndexProducer final : public vko::IndexProducer {
public:
    explicit ClothIndexProducer(Cloth &cloth) : _cloth(cloth) {}

    void declaration(uint32_t &primitive_kind, uint32_t &index_count) override
    {
        primitive_kind = TRIANGLE_LIST;
        index_count = _cloth.render_buffers().index_count;
    }
    void fill(uint16_t *destination, uint32_t first_index, uint32_t index_count) override
    {
        const MeshBuffers &buffers = _cloth.render_buffers();
        const size_t end = std::min<size_t>({size_t(first_index) + index_count, buffers.index_count,
                                             buffers.indices.size()});
        if (first_index < end)
            std::memcpy(destination, buffers.indices.data() + first_index, (end - first_index) * sizeof(uint16_t));
    }
    void changed() { raise_version(); }

private:
    Cloth &_cloth;
};

// ---------------------------------------------------------------- state

struct Cloth::State {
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
    Bounds cached_bounds;
    vko::px::Cloth *physics_cloth = nullptr;
    MeshBuffers a;
    vko::px::MeshData mesh_data; // over a, which is sized once and never moves
    std::unique_ptr<MeshBuffers> b; // only under a threaded renderer
    const MeshBuffers *current = &a;
    int32_t anchor_vertex = -1;
    Body *anchor_body = nullptr;
    float bounding_radius;
    uint32_t rendered_vertex_count = 0;
    ClothVertexProducer vertices;
    ClothExtraProducer extras;
    ClothIndexProducer indices;
};

Cloth::Cloth(vko::PhysicsScene *scene, const vko::ClothDesc &description, vko::Model &source, float bounding_radius)
    : _state(std::make_unique<State>(*this, scene, description, source, bounding_radius))
{
    State &s = *_state;
    set_name(description.name);
    size_buffers(s.a, description);
    s.mesh_data = receiving_into(s.a);
    if (vko::deferred_rendering()) {
        s.b = std::make_unique<MeshBuffers>();
        size_buffers(*s.b, description);
        s.current = s.b.get();
    }
    set_bounding_volume(source.local_bounding_volume());
    std::vector<vko::RenderAtomRecord> atoms;
    if (!source.atoms().empty()) {
        atoms.push_back(source.atoms().front());
        atoms.back().geometry_producers = {&s.vertices, &s.extras};
        atoms.back().index_producer = &s.indices;
    }
    assign_materials(atoms, source.materials()); // the source has one material: the reader refuses others
    flags = source.flags;
    set_local_position(source.position());
    update_world_transform();
}

Cloth::~Cloth() = default;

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
const Cloth::MeshBuffers &Cloth::render_buffers() const { return *_state->current; }
bool Cloth::has_render_copy() const { return _state->b != nullptr; }
vko::GeometryProducer &Cloth::vertex_producer() { return _state->vertices; }
vko::GeometryProducer &Cloth::extra_producer() { return _state->extras; }
vko::IndexProducer &Cloth::cloth_index_producer() { return _state->indices; }

bool Cloth::active() const
{
    return _state->physics_cloth != nullptr && (_state->physics_cloth->flags() & STATIC_FLAG) == 0;
}

const Cloth::Bounds &Cloth::world_bounds()
{
    State &s = *_state;
    if (s.physics_cloth == nullptr)
        return s.cached_bounds;
    const vko::px::Bounds3 bounds = s.physics_cloth->world_bounds();
    if (bounds.max.x > bounds.min.x || bounds.max.y > bounds.min.y || bounds.max.z > bounds.min.z) {
        s.cached_bounds.max = vko::to_vector3(bounds.max) * vko::M_TO_CM;
        s.cached_bounds.min = vko::to_vector3(bounds.min) * vko::M_TO_CM;
    } else { // the 20 cm cube around the cloth
        const Vector3 at = position();
        s.cached_bounds.max = at + Vector3(10.0f, 10.0f, 10.0f);
        s.cached_bounds.min = at - Vector3(10.0f, 10.0f, 10.0f);
    }
    return s.cached_bounds;
}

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
    if (_state->physics_cloth != nullptr)
        vko::PhysicsQueue::instance()->cloth_attach_vertex_to_global_position(
            *_state->physics_cloth, vertex, vko::to_nx_vector(position * vko::CM_TO_M));
}

void Cloth::attach_to_body(Body &body, bool two_way, bool tearable)
{
    vko::px::Actor *actor = body.actor();
    if (_state->physics_cloth == nullptr || actor == nullptr)
        return;
    for (uint32_t i = 0; i < actor->shape_count(); ++i)
        vko::PhysicsQueue::instance()->cloth_attach_to_shape(*_state->physics_cloth, *actor->shapes()[i],
                                                             attach_flags(two_way, tearable));
}

void Cloth::attach_vertex_to_body(int32_t vertex, Body &body, const Vector3 &position, bool two_way, bool tearable,
                                  bool transform)
{
    vko::px::Actor *actor = body.actor();
    if (_state->physics_cloth == nullptr || actor == nullptr || actor->shape_count() == 0)
        return;
    vko::px::Shape &shape = *actor->shapes()[0];
    // The pose is in metres, so the position goes into metres before it meets the pose.
    const vko::px::Vec3 local = shape.global_pose().inverse_rt() * vko::to_nx_vector(position * vko::CM_TO_M);
    vko::PhysicsQueue::instance()->cloth_attach_vertex_to_shape(*_state->physics_cloth, vertex, shape, local,
                                                                attach_flags(two_way, tearable));
    if (transform) {
        _state->anchor_vertex = vertex;
        _state->anchor_body = &body;
    }
}

// ---------------------------------------------------------------- render side

void Cloth::render(vko::RenderDevice *device)
{
    State &s = *_state;
    set_atom_counts(s.a.vertex_count, s.a.index_count / 3);
    s.vertices.changed();
    s.indices.changed();
    if (s.a.vertex_count != s.rendered_vertex_count)
        s.extras.changed();
    s.rendered_vertex_count = s.a.vertex_count;
    vko::Model::render(device);
}

void Cloth::sync(uint32_t flags)
{
    vko::Model::sync(flags);
    if ((flags & SHAPE_CHANGED) != 0 && _state->b != nullptr)
        copy_buffers(_state->a, *_state->b);
}

Vector3 Cloth::ClothVertexProducer::anchor_offset() const
{
    const State &s = *_cloth._state;
    const MeshBuffers &buffers = _cloth.render_buffers();
    if (s.anchor_vertex < 0 || s.anchor_body == nullptr || uint32_t(s.anchor_vertex) >= buffers.vertex_count ||
        uint32_t(s.anchor_vertex) >= buffers.vertices.size())
        return {};
    const vko::px::Actor *actor = s.anchor_body->actor();
    const vko::Object3D *shown = s.anchor_body->root_object();
    if (actor == nullptr || shown == nullptr)
        return {};
    const Vector3 at = vector_of(buffers.vertices[size_t(s.anchor_vertex)].position) * vko::M_TO_CM;
    const Vector3 local = rigid_inverse(vko::to_matrix4(actor->global_pose())).transform_point(at);
    return shown->world_matrix().transform_point(local) - at;
}

void Cloth::ClothVertexProducer::fill(void *destination, uint32_t first_vertex, uint32_t vertex_count)
{
    const MeshBuffers &buffers = _cloth.render_buffers();
    const Matrix4 m = rigid_inverse(_cloth.render_world_matrix());
    const Vector3 offset = anchor_offset();
    const size_t end = std::min<size_t>(size_t(first_vertex) + vertex_count, buffers.vertices.size());
    float *out = static_cast<float *>(destination);
    for (size_t i = first_vertex; i < end; ++i) {
        const Vector3 p = m.transform_point(vector_of(buffers.vertices[i].position) * vko::M_TO_CM) + offset;
        const Vector3 n = m.transform_vector(vector_of(buffers.vertices[i].normal));
        for (float f : {p.x, p.y, p.z, n.x, n.y, n.z})
            *out++ = f;
    }
}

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
        _delivers[k] = accessor != nullptr && accessor->vertices()->has(EXTRA_CHANNELS[k]);
        if (_delivers[k])
            channels.push_back({vko::CT_FLOAT2, EXTRA_CHANNELS[k]});
    }
    vertex_count = _cloth.render_buffers().vertex_count;
}

void Cloth::ClothExtraProducer::fill(void *destination, uint32_t first_vertex, uint32_t vertex_count)
{
    vko::GeometryAccessor *accessor = source();
    if (accessor == nullptr || !(_delivers[0] || _delivers[1]))
        return;
    std::vector<vko::ChannelView> views;
    for (size_t k = 0; k < 2; ++k) {
        if (!_delivers[k])
            continue;
        views.push_back(accessor->vertices()->channel(EXTRA_CHANNELS[k]));
        vko::check_element_size(views.back(), sizeof(vko::Vector2)); // the file chose the type
    }
    const MeshBuffers &buffers = _cloth.render_buffers();
    float *out = static_cast<float *>(destination);
    const size_t end = std::min<size_t>(size_t(first_vertex) + vertex_count, buffers.parent_indices.size());
    for (size_t i = first_vertex; i < end; ++i) {
        const uint32_t parent = buffers.parent_indices[i];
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
    const Cloth::Bounds &bounds = self.world_bounds();
    script::push_vector3(L, (bounds.min + bounds.max) * 0.5f);
    return 1;
}

int group_num_vertices(lua_State *L, Cloth &self)
{
    lua_pushinteger(L, lua_Integer(self.description().vertex_group(idstring(luaL_checkstring(L, 2))).size()));
    return 1;
}

int group_vertex(lua_State *L, Cloth &self)
{
    const char *name = luaL_checkstring(L, 2);
    const std::vector<uint32_t> &group = self.description().vertex_group(idstring(name));
    const lua_Number index = luaL_checknumber(L, 3);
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

} // namespace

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
}

} // namespace vko
