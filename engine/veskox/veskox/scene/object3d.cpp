#include "veskox/scene/object3d.h"

#include "veskox/files/archive.h"
#include "veskox/math/nice.h"
#include "veskox/persistent/recordfields.h"
#include "veskox/persistent/referencemap.h"
#include "veskox/script/luadebugger.h"
#include "veskox/script/scriptgquat.h"
#include "veskox/script/scriptoobb.h"
#include "veskox/script/scriptvector3.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"

#include "lauxlib.h"
#include "lua.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <initializer_list>
#include <string>
#include <utility>

namespace vko {

namespace {

// Channel changes at or below these are noise: applying them would bump
// versions and queue render-state changes for objects that hold still.
constexpr float POSITION_STEP = 0.01f;
constexpr float ROTATION_STEP = 0.00001f;

bool moved(const Vector3 &a, const Vector3 &b)
{
    return std::fabs(a.x - b.x) > POSITION_STEP || std::fabs(a.y - b.y) > POSITION_STEP ||
           std::fabs(a.z - b.z) > POSITION_STEP;
}

// q and -q are one rotation: quaternions in opposite hemispheres (or with a
// w of 0) are compared with one of them negated.
bool turned(const GQuat &a, const GQuat &n)
{
    const float s = a.w * n.w > 0.0f ? -1.0f : 1.0f;
    return std::fabs(n.x + s * a.x) > ROTATION_STEP || std::fabs(n.y + s * a.y) > ROTATION_STEP ||
           std::fabs(n.z + s * a.z) > ROTATION_STEP || std::fabs(n.w + s * a.w) > ROTATION_STEP;
}

// Rows 0 to 2 of q's rotation matrix written over those of m; [3][3] = 1.
void set_rotation_rows(Matrix4 &m, const GQuat &q)
{
    Matrix4 r;
    q.to_matrix(r);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 4; ++j)
            m.m[i][j] = r.m[i][j];
    m.m[3][3] = 1.0f;
}

GQuat rotation_of(const Matrix4 &m)
{
    GQuat q;
    q.from_matrix(m);
    return q;
}

const BoundingVolume EMPTY_VOLUME;

} // namespace

Object3D::Object3D()
{
    choose_render_sources();
}

Object3D::Object3D(const Object3D &source)
    : Animatable(source), ScriptReferenceBase(source), ScriptReference<Object3D>(source), RenderStateObject(source),
      _local(source._local), _world(source._world), _applied_rotation(source._applied_rotation),
      _children(source._children), _parent_version_seen(source._parent_version_seen),
      _transform_version(source._transform_version), _dirty(source._dirty), _name_prefix(source._name_prefix)
{
    choose_render_sources();
}

Object3D::~Object3D()
{
    leave_parent();
    for (Object3D *child : _children) {
        child->_parent = nullptr;
        child->_joined = false;
        child->_dirty = true;  // a root now: its world matrix is its local one from the next update
    }
}

void Object3D::choose_render_sources()
{
    if (deferred_rendering()) { // a render thread reads the copy the sync makes
        _render_matrix_source = &_render_world;
        _render_version_source = &_render_version;
    } else {
        _render_matrix_source = &_world;
        _render_version_source = &_transform_version;
    }
}

bool Object3D::is_kind_of(uint32_t type_id) const
{
    return type_id == TYPE_ID || type_id == CanHaveWeakPointer::TYPE_ID || Animatable::is_kind_of(type_id);
}

void Object3D::collect_clone_dependencies(CloneManager::DependencySet &dependencies)
{
    Animatable::collect_clone_dependencies(dependencies);
    for (Object3D *child : _children)
        CloneManager::collect(dependencies, child);
}

void Object3D::remap_clone_references(CloneMapping &mapping)
{
    Animatable::remap_clone_references(mapping);
    for (Object3D *&child : _children) {
        child = mapping.lookup(child);
        child->_parent = this;
        child->_joined = true;
    }
}

void Object3D::load(Archive &archive, ReferenceMap &references)
{
    Animatable::load(archive, references);
    read_fields_of(*this, [&] {
        Matrix4 pivot;
        read_field(archive, pivot.m);
        if (!(pivot == Matrix4::identity()))
            throw ErrorWithCStack("Non-identity pivot in object " + name().s());
        read_field(archive, _local.m);
        Vector3 position;
        read_field(archive, position);
        _local.set_translation(position);
        std::string unused;
        archive.read_cstring(unused);
        read_reference(archive, references, _parent);
    });
    _dirty = true;
}

void Object3D::save(Archive &archive, ReferenceMap &references) const
{
    Animatable::save(archive, references);
    write_field(archive, Matrix4::identity().m);
    write_field(archive, _local.m);
    write_field(archive, _local.translation());
    archive.write_cstring("");
    write_reference(archive, references, _parent);
}

void Object3D::post_load()
{
    Animatable::post_load();
    join_parent();
    update_world_transform();
}

bool Object3D::descends_from(const Object3D *object, const Object3D *ancestor)
{
    for (const Object3D *up = object; up; up = up->_parent) {
        if (up == ancestor)
            return true;
    }
    return false;
}

bool Object3D::is_ancestor_of(const Object3D *object) const
{
    // Only joined links count: an object whose parent was patched but that
    // has not run post_load yet is a root of the tree.
    for (const Object3D *up = object; up; up = up->_joined ? up->_parent : nullptr) {
        if (up == this)
            return true;
    }
    return false;
}

void Object3D::join_parent()
{
    if (!_parent || _joined)
        return;
    // A file can make an object its own ancestor; the hierarchy must stay a
    // tree, since walking it has no guard.
    if (is_ancestor_of(_parent))
        throw ErrorWithCStack("Object3D: " + name().s() + " would become its own ancestor");
    _parent->_children.push_back(this);
    _joined = true;
}

void Object3D::leave_parent()
{
    if (_parent && _joined) {
        auto &siblings = _parent->_children;
        const auto at = std::find(siblings.begin(), siblings.end(), this);
        if (at != siblings.end())
            siblings.erase(at);
    }
    _parent = nullptr;
    _joined = false;
}

void Object3D::add_dependencies(std::vector<Animatable *> &list)
{
    Animatable::add_dependencies(list);
    if (_parent) // updated first: the world matrix is built on the parent's
        list.push_back(_parent);
}

const BoundingVolume &Object3D::local_bounding_volume() const
{
    return EMPTY_VOLUME;
}

void Object3D::update_animation()
{
    const uint32_t mask = channel_mask();
    if (mask & 1u) {
        Vector3 p = _local.translation();
        evaluate_vector3(0, p);
        if (moved(p, _local.translation())) {
            _local.set_translation(p);
            _dirty = true;
        }
    }
    if (mask & 2u) {
        GQuat q = _applied_rotation;
        evaluate_rotation(1, q);
        if (turned(_applied_rotation, q)) {
            _applied_rotation = q;
            const Vector3 p = _local.translation();
            q.to_matrix(_local);
            _local.set_translation(p);
            update_world_transform();
            return;
        }
    }
    // Only on a change here or above: an object holding still costs a compare.
    if (_dirty || (_parent && _parent->_transform_version != _parent_version_seen))
        update_world_transform();
}

void Object3D::update_world_transform()
{
    if (!_parent) {
        _world = _local;
    } else {
        const Matrix4 &p = _parent->_world;
        for (int i = 0; i < 4; ++i) {
            for (int j = 0; j < 3; ++j) {
                _world.m[i][j] = _local.m[i][0] * p.m[0][j] + _local.m[i][1] * p.m[1][j] +
                                 _local.m[i][2] * p.m[2][j] + (i == 3 ? p.m[3][j] : 0.0f);
            }
            _world.m[i][3] = i == 3 ? 1.0f : 0.0f; // placements carry no projection
        }
        _parent_version_seen = _parent->_transform_version;
    }
    ++_transform_version; // the children see it and rebuild theirs
    _dirty = false;
    notify_render_state(this, RenderStateFreezer::TRANSFORM);
}

void Object3D::sync(uint32_t flags)
{
    if (flags & RenderStateFreezer::TRANSFORM) {
        _render_world = _world;
        _render_version = _transform_version;
    }
}

void Object3D::update_with_ancestors()
{
    // From the root down, without recursion: chains from files can be long.
    std::vector<Object3D *> chain;
    for (Object3D *o = this; o; o = o->_parent)
        chain.push_back(o);
    for (auto o = chain.rbegin(); o != chain.rend(); ++o)
        (*o)->update_animation();
}

void Object3D::set_world_matrix(const Matrix4 &m)
{
    if (_parent) {
        // local' = m × W⁻¹ × L, so that local' × parent's world = m.
        Matrix4 inverse = _world;
        inverse.invert();
        _local = m * inverse * _local;
    } else {
        _local = m;
    }
    _dirty = true;
}

bool Object3D::link(Object3D *parent)
{
    if (parent == this) // linking to itself reads as unlinking
        parent = nullptr;
    if (parent && is_ancestor_of(parent)) // a ring would hang every walk up the tree
        return false;
    leave_parent();
    if (parent) {
        parent->_children.push_back(this);
        _parent = parent;
        _joined = true;
    }
    _dirty = true;
    return true;
}

void Object3D::unlink()
{
    if (!_parent)
        return;
    leave_parent();
    _dirty = true;
}

void Object3D::take_place_of(Object3D &other)
{
    if (&other == this)
        return;
    VKO_ASSERT(!other.is_ancestor_of(this), "an object cannot take the place of its own ancestor");
    set_name(other.name());
    copy_slots_from(other);
    _transform_version = other._transform_version;
    _parent_version_seen = other._parent_version_seen;
    _dirty = other._dirty;
    _local = other._local;
    _world = other._world;
    link(other._parent);
    other.unlink();
    for (Object3D *child : other._children) {
        child->_parent = this;
        _children.push_back(child);
    }
    other._children.clear();
}

void Object3D::orient_from_target(const Vector3 &target, const Vector3 &up)
{
    const Vector3 z = (_local.translation() - target).normalized();
    Vector3 x = cross(up, z).normalized();
    if (x.length_squared() < 0.5f) {
        // up runs along z: the axis of up's smallest component will do
        const float a[3] = {std::fabs(up.x), std::fabs(up.y), std::fabs(up.z)};
        const int smallest = a[1] < a[0] ? (a[2] < a[1] ? 2 : 1) : (a[2] < a[0] ? 2 : 0);
        x = Vector3(smallest == 0 ? 1.0f : 0.0f, smallest == 1 ? 1.0f : 0.0f, smallest == 2 ? 1.0f : 0.0f);
    }
    _local.set_row(0, x);
    _local.set_row(1, cross(z, x));
    _local.set_row(2, z);
    _dirty = true;
}

void Object3D::set_local_matrix(const Matrix4 &m)
{
    _local = m;
    _dirty = true;
}

Object3D *Object3D::root()
{
    Object3D *o = this;
    while (o->_parent)
        o = o->_parent;
    return o;
}

void Object3D::set_local_position(const Vector3 &v)
{
    _local.set_translation(v);
    _dirty = true;
}

void Object3D::set_position(const Vector3 &v)
{
    if (_dirty) // the world matrix it builds on must be current
        update_world_transform();
    Matrix4 m = _world;
    m.set_translation(v);
    set_world_matrix(m);
}

GQuat Object3D::local_rotation() const
{
    return rotation_of(_local);
}

void Object3D::set_local_rotation(const GQuat &q)
{
    set_rotation_rows(_local, q);
    _dirty = true;
}

GQuat Object3D::rotation() const
{
    return rotation_of(_world);
}

void Object3D::set_rotation(const GQuat &q)
{
    if (_dirty)
        update_world_transform();
    Matrix4 m;
    q.to_matrix(m);
    m.set_translation(_world.translation());
    set_world_matrix(m);
}

GQuat Object3D::to_world(const GQuat &q) const
{
    return rotation() * q;
}

Vector3 Object3D::to_local(const Vector3 &p) const
{
    Matrix4 inverse = _world;
    inverse.invert();
    return inverse.transform_point(p);
}

GQuat Object3D::to_local(const GQuat &q) const
{
    GQuat r = rotation();
    r.invert();
    return r * q;
}

bool Object3D::inside_bv(const Vector3 &p) const
{
    return inside_bs(p) && inside_oobb(p);
}

bool Object3D::inside_oobb(const Vector3 &p) const
{
    const BoundingVolume &v = local_bounding_volume();
    if (!(v.flags & BoundingVolume::BOX_VALID)) // no box to be outside of
        return true;
    const Vector3 l = to_local(p);
    return !(l.x < v.min.x || l.y < v.min.y || l.z < v.min.z || l.x > v.max.x || l.y > v.max.y || l.z > v.max.z);
}

bool Object3D::inside_bs(const Vector3 &p) const
{
    const BoundingVolume &v = local_bounding_volume();
    if (!(v.flags & BoundingVolume::SPHERE_VALID))
        return true;
    return !(to_local(p).length_squared() > v.radius * v.radius);
}

OOBB Object3D::world_oobb() const
{
    const BoundingVolume &v = local_bounding_volume();
    return OOBB::from_box(v.min, v.max, _world);
}

float Object3D::distance_to_bounding_volume(const Vector3 &p) const
{
    return world_oobb().distance_to_point(p);
}

void Object3D::print_tree() const
{
    // Depth first in children order, with a stack of our own: trees from
    // files can be deeper than the call stack.
    std::vector<std::pair<const Object3D *, size_t>> pending{{this, 0}};
    while (!pending.empty()) {
        const auto [object, depth] = pending.back();
        pending.pop_back();
        std::string line;
        for (size_t i = 0; i < depth; ++i)
            line += "|  ";
        INF << line << "+ " << object->name().c_str() << std::endl;
        for (auto child = object->_children.rbegin(); child != object->_children.rend(); ++child) // reversed: popped in order
            pending.emplace_back(*child, depth + 1);
    }
}

void note_unless_finite(lua_State *L, const char *component, const char *method, idstring name,
                        std::initializer_list<float> value)
{
    const std::string note = not_finite_text(value);
    if (note.empty())
        return;
    WRN << component << " " << method << " of '" << name.c_str() << "' stores " << note << "\n"
        << script_call_stack_text(L) << std::endl;
}

Vector3 script_position_at(lua_State *L, int index, const Object3D &object, const char *method)
{
    const Vector3 v = script::vector3_at(L, index);
    note_unless_finite(L, "[Object3D]", method, object.name(), {v.x, v.y, v.z});
    return v;
}

GQuat script_rotation_at(lua_State *L, int index, const Object3D &object, const char *method)
{
    const GQuat q = script::rotation_at(L, index);
    note_unless_finite(L, "[Object3D]", method, object.name(), {q.x, q.y, q.z, q.w});
    return q;
}

namespace {

using script::vector3_at;

constexpr auto push_bool = &script::Result<bool>::push;
constexpr auto push_number = &script::Result<float>::push;

constexpr auto push_vector = &script::return_vector3;

constexpr auto push_rotation = &script::return_rotation;

int local_position(lua_State *L, Object3D &self) { return push_vector(L, self.local_position()); }

int set_local_position(lua_State *L, Object3D &self)
{
    self.set_local_position(script_position_at(L, 2, self, "Object3D:set_local_position"));
    return 0;
}

int position(lua_State *L, Object3D &self) { return push_vector(L, self.position()); }

int set_position(lua_State *L, Object3D &self)
{
    self.set_position(script_position_at(L, 2, self, "Object3D:set_position"));
    return 0;
}

int local_rotation(lua_State *L, Object3D &self) { return push_rotation(L, self.local_rotation()); }

int set_local_rotation(lua_State *L, Object3D &self)
{
    self.set_local_rotation(script_rotation_at(L, 2, self, "Object3D:set_local_rotation"));
    return 0;
}

int rotation(lua_State *L, Object3D &self) { return push_rotation(L, self.rotation()); }

int set_rotation(lua_State *L, Object3D &self)
{
    self.set_rotation(script_rotation_at(L, 2, self, "Object3D:set_rotation"));
    return 0;
}

// link(parent or nil)
int link(lua_State *L, Object3D &self)
{
    Object3D *parent = script::resolve<Object3D>(L, 2);
    if (!self.link(parent)) {
        luaL_error(L, "Object3D:link: '%s' lies below '%s', which would become its own ancestor",
                   parent->name().c_str(), self.name().c_str());
    }
    return 0;
}

int print_tree(lua_State *, Object3D &self)
{
    self.print_tree();
    return 0;
}

// children() -> {child 1, ..., child n}
int children(lua_State *L, Object3D &self)
{
    const std::vector<Object3D *> &list = self.children();
    lua_createtable(L, static_cast<int>(list.size()), 0);
    for (size_t i = 0; i < list.size(); ++i) {
        list[i]->push(L);
        lua_rawseti(L, -2, static_cast<int>(i + 1));
    }
    return 1;
}

int inside_bv(lua_State *L, Object3D &self) { return push_bool(L, self.inside_bv(vector3_at(L, 2))); }
int inside_oobb(lua_State *L, Object3D &self) { return push_bool(L, self.inside_oobb(vector3_at(L, 2))); }
int inside_bs(lua_State *L, Object3D &self) { return push_bool(L, self.inside_bs(vector3_at(L, 2))); }

// Renderables answer for themselves; a plain object is never drawn.
int visibility(lua_State *L, Object3D &) { return push_bool(L, false); }
int set_visibility(lua_State *, Object3D &) { return 0; }

// to_local(Vector3 or Rotation), to_world(Vector3 or Rotation); nothing for
// any other value.
int to_local(lua_State *L, Object3D &self)
{
    if (script::is_vector3(L, 2))
        return push_vector(L, self.to_local(vector3_at(L, 2)));
    if (script::is_rotation(L, 2))
        return push_rotation(L, self.to_local(script::rotation_at(L, 2)));
    return 0;
}

int to_world(lua_State *L, Object3D &self)
{
    if (script::is_vector3(L, 2))
        return push_vector(L, self.to_world(vector3_at(L, 2)));
    if (script::is_rotation(L, 2))
        return push_rotation(L, self.to_world(script::rotation_at(L, 2)));
    return 0;
}

int oobb(lua_State *L, Object3D &self)
{
    ScriptOOBB::push_new(L, self.world_oobb());
    return 1;
}

int distance_to_bounding_volume(lua_State *L, Object3D &self)
{
    return push_number(L, self.distance_to_bounding_volume(vector3_at(L, 2)));
}

// bounding_quad_on_plane(Vector3 normal) -> {four Vector3 corners}
int bounding_quad_on_plane(lua_State *L, Object3D &self)
{
    std::array<Vector3, 4> quad;
    self.world_oobb().quad_on_plane(vector3_at(L, 2), quad);
    lua_createtable(L, 4, 0);
    for (int i = 0; i < 4; ++i) {
        script::push_vector3(L, quad[static_cast<size_t>(i)]);
        lua_rawseti(L, -2, i + 1);
    }
    return 1;
}

} // namespace

void ScriptBinding<Object3D>::methods(ScriptMethods<Object3D> &m)
{
    // name() -> string
    m.property<&Object3D::name>("name");
    // parent() -> Object3D or nil
    m.property<&Object3D::parent>("parent");
    // The Vector3 and Rotation setters store what they are given; a value
    // that is not finite is noted on WRN (it spreads to every descendant's
    // world matrix, where it is hard to trace back).
    // local_position() -> Vector3
    m.custom_property<&local_position>("local_position");
    // set_local_position(Vector3)
    m.custom_writer<&set_local_position>("set_local_position");
    // position() -> Vector3, in the world
    m.custom_property<&position>("position");
    // set_position(Vector3), in the world
    m.custom_writer<&set_position>("set_position");
    // local_rotation() -> Rotation
    m.custom_property<&local_rotation>("local_rotation");
    // set_local_rotation(Rotation)
    m.custom_writer<&set_local_rotation>("set_local_rotation");
    // rotation() -> Rotation, in the world
    m.custom_property<&rotation>("rotation");
    // set_rotation(Rotation), in the world
    m.custom_writer<&set_rotation>("set_rotation");
    // new_local_rotation() -> Rotation, as local_rotation
    m.custom_property<&local_rotation>("new_local_rotation");
    // new_set_local_rotation(Rotation), as set_local_rotation
    m.custom_writer<&set_local_rotation>("new_set_local_rotation");
    // new_rotation() -> Rotation, as rotation
    m.custom_property<&rotation>("new_rotation");
    // new_set_rotation(Rotation), as set_rotation
    m.custom_writer<&set_rotation>("new_set_rotation");
    // link(Object3D parent or nil); a parent below this object is an error
    m.custom<&link>("link");
    // unlink()
    m.method<&Object3D::unlink>("unlink");
    // print_tree(): the tree below, one INF line an object
    m.custom<&print_tree>("print_tree");
    // root() -> Object3D, the top of the tree
    m.method<&Object3D::root>("root");
    // children() -> {Object3D, ...}
    m.custom<&children>("children");
    // inside_bv(Vector3) -> boolean; p in the world, true without a bounding volume
    m.custom<&inside_bv>("inside_bv");
    // inside_oobb(Vector3) -> boolean
    m.custom<&inside_oobb>("inside_oobb");
    // inside_bs(Vector3) -> boolean
    m.custom<&inside_bs>("inside_bs");
    // visibility() -> false: a plain object is never drawn
    m.custom_property<&visibility>("visibility");
    // set_visibility(boolean): ignored
    m.custom_writer<&set_visibility>("set_visibility");
    // to_local(Vector3 or Rotation) -> the same kind, nothing for other values
    m.custom<&to_local>("to_local");
    // to_world(Vector3 or Rotation) -> the same kind, nothing for other values
    m.custom<&to_world>("to_world");
    // oobb() -> OOBB, the local bounding volume in the world
    m.custom<&oobb>("oobb");
    // distance_to_bounding_volume(Vector3) -> number
    m.custom<&distance_to_bounding_volume>("distance_to_bounding_volume");
    // bounding_quad_on_plane(Vector3 normal) -> {four Vector3 corners}
    m.custom<&bounding_quad_on_plane>("bounding_quad_on_plane");
}

} // namespace vko
