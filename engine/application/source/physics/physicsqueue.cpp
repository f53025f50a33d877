/*
 * Records changes to physics objects and applies them later in the order they were made, or at
 * once in direct mode. The typed operations test their vectors, quaternions and poses, then build
 * a compact record for the common kinds or a whole Item for the rest. A run swaps the list out
 * round by round, reads each record's header to find its type, and acts on the target. Targets are
 * held as handles, so a change whose object was released meanwhile is skipped with a warning.
 * Scenes and shape descriptions are held as plain pointers and must outlive the run.
 */
#include "physics/physicsqueue.h"

#include "physics/physics.h"
#include "platform/physx/scene.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <ostream>
#include <sstream>
#include <tuple>
#include <type_traits>
#include <utility>

namespace vko {

namespace {

using Item = PhysicsQueue::Item;
using Q = PhysicsQueue;

// Where the queue's checks have always been reported from, and the lines they
// report: tools that handle these errors match on them, so each is named once.
constexpr const char *QUEUE_SOURCE = "physics";
// Fixed numbers rather than __LINE__, so editing this code does not change what the handlers match
// on.
constexpr int BAD_VALUE_LINE = 27;
constexpr int UNKNOWN_ITEM_LINE = 114;

// Finite means neither NaN nor an infinity; one bad component fails the whole operand, and a pose
// is tested over its three matrix rows and its translation.
bool nice(const px::Vec3 &v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }
bool nice(const px::Quat &q) { return std::isfinite(q.x) && std::isfinite(q.y) && std::isfinite(q.z) && std::isfinite(q.w); }
bool nice(const px::Pose &p) { return nice(p.M.row[0]) && nice(p.M.row[1]) && nice(p.M.row[2]) && nice(p.t); }

// Out of line so that the check every queued change passes stays a few
// instructions.
[[noreturn, gnu::cold, gnu::noinline]] void refuse(const char *operand)
{
    raise_assertion(QUEUE_SOURCE, BAD_VALUE_LINE, "vko::nice(v)", std::string("bad ") + operand);
}

// Called before anything is stored, so a bad operand is raised in the call that supplied it and
// not later in the run, where its source would be hard to find.
template <class V> void check(const V &v, const char *operand)
{
    if (!nice(v)) [[unlikely]]
        refuse(operand);
}

// Also reached when a handle was never set or a needed scene or description pointer is null. The
// run goes on with the next record.
void skipped(int32_t kind)
{
    WRN << "[PhysicsQueue] Item " << kind << " skipped: its object was released" << std::endl;
}

// The list keeps each change as the smallest record its operands fit in (a
// velocity change takes 24 bytes, the caller's Item 80): a busy frame's list
// is written once and read back once, so its size is most of its cost.
// Every record opens with its header and is a multiple of 8 bytes, so they
// lie back to back in one block, each aligned.
enum Layout : uint16_t { WIDE, ACTOR_VECTOR, ACTOR_VALUE, ACTOR_FORCE, ACTOR_POSE, ACTOR_QUAT, SHAPE_VALUE };

// Sits first in each record, so it can be read from a record's address before the record's type is
// known; the layout then tells which type to read the rest as.
struct Header {
    Layout layout;
    int16_t kind; // a wide record keeps the caller's own kind in its item
};

// Velocities, positions and the offset of the mass centre: one actor, one vector.
struct alignas(8) ActorVector {
    Header header;
    px::Handle<px::Actor> target;
    px::Vec3 vector;
};
// Waking reads the number, the flag kinds read the integer, and putting to sleep reads neither;
// the operations fill the unread one with zero.
struct alignas(8) ActorValue {
    Header header;
    px::Handle<px::Actor> target;
    float number;
    int32_t integer;
};
// The position is read for ADD_FORCE_AT_POS and the wake flag for ADD_FORCE; a torque travels in
// the force field.
struct alignas(8) ActorForce {
    Header header;
    px::Handle<px::Actor> target;
    px::Vec3 force;
    px::Vec3 position;
    int32_t mode;
    bool wake;
};
// Serves both setting and moving to a pose; the kind in the header tells them apart.
struct alignas(8) ActorPose {
    Header header;
    px::Handle<px::Actor> target;
    px::Pose pose;
};
struct alignas(8) ActorQuat {
    Header header;
    px::Handle<px::Actor> target;
    px::Quat quaternion;
};
// Wheel torques, the steer angle and the radii use the number; group and material use the integer.
struct alignas(8) ShapeValue {
    Header header;
    px::Handle<px::Shape> target;
    float number;
    int32_t integer;
};
// The rarer kinds, and kinds the queue does not know, keep the whole item.
struct alignas(8) Wide {
    Header header;
    Item item;
};

// In the order of Layout.
using Records = std::tuple<Wide, ActorVector, ActorValue, ActorForce, ActorPose, ActorQuat, ShapeValue>;

// The one table from kind to record type. put() consults it at compile time and State::add() at
// run time, so both store a kind alike. A kind moved to another layout must also move to the act()
// overload of its new record, or to the wide path.
constexpr Layout layout_of(int32_t kind)
{
    switch (kind) {
    case Q::SET_LINEAR_VELOCITY: case Q::SET_ANGULAR_VELOCITY: case Q::SET_GLOBAL_POSITION:
    case Q::MOVE_GLOBAL_POSITION: case Q::SET_CMASS_OFFSET_LOCAL_POSITION:
        return ACTOR_VECTOR;
    case Q::WAKE_UP: case Q::PUT_TO_SLEEP: case Q::RAISE_ACTOR_FLAG: case Q::CLEAR_ACTOR_FLAG: case Q::RAISE_BODY_FLAG:
    case Q::CLEAR_BODY_FLAG:
        return ACTOR_VALUE;
    case Q::ADD_FORCE: case Q::ADD_FORCE_AT_POS: case Q::ADD_TORQUE: return ACTOR_FORCE;
    case Q::MOVE_GLOBAL_POSE: case Q::SET_GLOBAL_POSE: return ACTOR_POSE;
    case Q::SET_GLOBAL_ORIENTATION_QUAT: case Q::MOVE_GLOBAL_ORIENTATION_QUAT: return ACTOR_QUAT;
    case Q::SET_MOTOR_TORQUE: case Q::SET_BRAKE_TORQUE: case Q::SET_STEER_ANGLE: case Q::SET_GROUP:
    case Q::SET_SPHERE_RADIUS: case Q::SET_CAPSULE_RADIUS: case Q::SET_CAPSULE_RADIUS_2: case Q::SET_MATERIAL:
        return SHAPE_VALUE;
    // Unknown kinds are stored too, so that carry_out() can raise the error when their turn comes.
    default: return WIDE;
    }
}

// Searches Records from position L for R and returns the index found as the Layout: ActorForce
// stands at index 3, which is ACTOR_FORCE. A type that is not in the tuple runs past its end and
// fails to compile.
template <class R, size_t L = 0> constexpr Layout layout_for()
{
    if constexpr (std::is_same_v<R, std::tuple_element_t<L, Records>>)
        return Layout(L);
    else
        return layout_for<R, L + 1>();
}

// For example ADD_TORQUE maps to ACTOR_FORCE, index 3, and so to ActorForce.
template <int32_t Kind> using RecordOf = std::tuple_element_t<layout_of(Kind), Records>;

// The caller must have matched R against the header's layout first. The launder is there because
// the pointer is derived from the block's words, not from the record created in them.
template <class R> const R &as(const std::byte *at) { return *std::launder(reinterpret_cast<const R *>(at)); }
const Header &header_at(const std::byte *at) { return *std::launder(reinterpret_cast<const Header *>(at)); }

template <size_t... L> constexpr size_t size_of(Layout layout, std::index_sequence<L...>)
{
    // The fold below tries each index and keeps the size of the one that matches. A layout without
    // an entry in Records would give 0, and a walk over the list would then stand still, so the
    // enum and the tuple must be extended together.
    size_t size = 0;
    ((size = layout == L ? sizeof(std::tuple_element_t<L, Records>) : size), ...);
    return size;
}
size_t size_of(const std::byte *at)
{
    return size_of(header_at(at).layout, std::make_index_sequence<std::tuple_size_v<Records>>());
}

// Records back to back in one block that only grows. Nothing is zeroed on
// the way: each record is written whole before it is read.
class RecordList {
public:
    // The fields initialise R's members in their declared order, header first. Growing moves the
    // block, so a pointer taken from data() does not outlast an append.
    template <class R, class... Fields> void append(Fields &&...fields)
    {
        // The size never exceeds the capacity, so this difference cannot wrap below zero.
        if (_capacity - _size < sizeof(R))
            grow(sizeof(R));
        new (data() + _size) R{std::forward<Fields>(fields)...}; // aligned: every size before it is a multiple of 8
        _size += sizeof(R);
        ++_count;
    }
    // Takes whole records as bytes from another list. Here and in grow() records are moved by
    // memcpy, so a record type must not own anything or point into itself.
    void append(const std::byte *from, size_t size, size_t count)
    {
        if (size == 0) // an empty list may have no block at all
            return;
        if (_capacity - _size < size)
            grow(size);
        std::memcpy(data() + _size, from, size);
        _size += size;
        _count += count;
    }
    // Null until the first record has made a block.
    std::byte *data() { return reinterpret_cast<std::byte *>(_words.get()); }
    size_t size() const { return _size; }
    size_t count() const { return _count; }
    void clear() { _size = _count = 0; } // the block stays for the next frame
    // Exchanges the blocks and their counters without copying a record, so each list keeps a block
    // to reuse.
    void swap(RecordList &other) noexcept
    {
        std::swap(_words, other._words);
        std::swap(_size, other._size);
        std::swap(_capacity, other._capacity);
        std::swap(_count, other._count);
    }

private:
    // The first 24-byte record gets a block of 4096 bytes. With 4080 of those used, the next one
    // needs 4104, and doubling gives 8192. A bulk append larger than the doubled size gets exactly
    // what it needs.
    void grow(size_t more)
    {
        // Doubling, and never given back: the busiest frame grows it a few
        // times, later frames not at all.
        const size_t capacity = std::max(_capacity * 2, std::max<size_t>(_size + more, 4096));
        auto words = std::make_unique_for_overwrite<uint64_t[]>(capacity / 8); // words: the block is 8-aligned
        if (_size > 0)
            std::memcpy(words.get(), _words.get(), _size);
        // Replaced only after the copy, so a failed allocation above leaves the list as it was.
        _words = std::move(words);
        _capacity = capacity;
    }

    std::unique_ptr<uint64_t[]> _words;
    // Counts bytes in use, while _count counts records; the two differ because records vary in
    // size.
    size_t _size = 0;
    size_t _capacity = 0; // a multiple of 8, as every record's size is
    size_t _count = 0;
};

// Copies between a record and the caller's form, one way or the other: one
// list of fields per record keeps the two ways alike.
template <class T> void pass(T &in_record, T &in_item, bool to_item)
{
    // Both sides deduce the same T, so a record field whose type strays from the Item's fails to
    // compile instead of being converted silently.
    if (to_item)
        in_item = in_record;
    else
        in_record = in_item;
}

// Headers are left out of all the fields() overloads: add_as() fills the header and item_of() sets
// the item's kind.
void fields(ActorVector &r, Item &i, bool to_item)
{
    pass(r.target, i.actor, to_item);
    pass(r.vector, i.with.values.vector_a, to_item);
}

void fields(ActorValue &r, Item &i, bool to_item)
{
    pass(r.target, i.actor, to_item);
    pass(r.number, i.with.values.float_a, to_item); // both kept: the kind decides which it reads
    pass(r.integer, i.with.values.integer_a, to_item);
}

// An Item handed to add() must use these same slots: vector_a for the force or torque, vector_b
// for the point, integer_a for the mode.
void fields(ActorForce &r, Item &i, bool to_item)
{
    pass(r.target, i.actor, to_item);
    pass(r.force, i.with.values.vector_a, to_item);
    pass(r.position, i.with.values.vector_b, to_item);
    pass(r.mode, i.with.values.integer_a, to_item);
    pass(r.wake, i.with.values.wake, to_item);
}

void fields(ActorPose &r, Item &i, bool to_item)
{
    pass(r.target, i.actor, to_item);
    pass(r.pose, i.with.pose, to_item);
}

void fields(ActorQuat &r, Item &i, bool to_item)
{
    pass(r.target, i.actor, to_item);
    pass(r.quaternion, i.with.quaternion, to_item);
}

// The target comes from the item's shape handle here, not from its actor.
void fields(ShapeValue &r, Item &i, bool to_item)
{
    pass(r.target, i.shape, to_item);
    pass(r.number, i.with.values.float_a, to_item);
    pass(r.integer, i.with.values.integer_a, to_item);
}

// The item is copied whole, its kind included.
void fields(Wide &r, Item &i, bool to_item) { pass(r.item, i, to_item); }

template <class R> Item item_of(const std::byte *at)
{
    R record = as<R>(at); // a copy: fields() takes both sides writable
    Item item;
    // A wide record's fields() overwrites this with the full kind kept in its item: a kind of
    // 65537 reads as 1 from the 16-bit header and is 65537 again afterwards.
    item.kind = record.header.kind;
    fields(record, item, true);
    return item;
}

Item item_of(const std::byte *at)
{
    // Finds the record type from the header and rebuilds the caller's form, for items() to show;
    // running the queue does not go this way.
    switch (header_at(at).layout) {
    case ACTOR_VECTOR: return item_of<ActorVector>(at);
    case ACTOR_VALUE: return item_of<ActorValue>(at);
    case ACTOR_FORCE: return item_of<ActorForce>(at);
    case ACTOR_POSE: return item_of<ActorPose>(at);
    case ACTOR_QUAT: return item_of<ActorQuat>(at);
    case SHAPE_VALUE: return item_of<ShapeValue>(at);
    case WIDE: break;
    }
    return item_of<Wide>(at);
}

// Whether everything a wide item acts on is still there: an object released
// since the item was made (or never given) skips the item.
bool targets_alive(const Item &item)
{
    // Handles can tell that their object is gone, but the scene and description pointers can only
    // be tested for null. Keeping those objects alive is up to whoever queued the item.
    switch (item.kind) {
    case Q::RELEASE_CONVEX_MESH: case Q::RELEASE_TRIANGLE_MESH: return item.with.mesh.alive();
    case Q::LOAD_D6_DESC: return item.with.d6.joint.alive() && item.with.d6.desc != nullptr;
    case Q::SET_GROUPS_MASK: case Q::SET_LATERAL_TIRE_FUNCTION: case Q::SET_LONGITUDAL_TIRE_FUNCTION:
        return item.shape.alive();
    case Q::CLOTH_ATTACH_TO_SHAPE: case Q::CLOTH_ATTACH_VERTEX_TO_SHAPE: case Q::CLOTH_DETACH_FROM_SHAPE:
        // Both objects are used by these kinds, so losing either one skips the item.
        return item.cloth.alive() && item.shape.alive();
    case Q::RELEASE_SHAPE: return item.actor.alive() && item.shape.alive();
    case Q::RELEASE_ACTOR: return item.actor.alive() && item.with.scene != nullptr;
    case Q::CREATE_SHAPE: return item.actor.alive() && item.with.shape_desc != nullptr;
    default: return item.cloth.alive(); // every other wide kind acts on a cloth
    }
}

// The act() overloads are picked by record type once carry_out() has resolved the target. Each
// handles the kinds that layout_of() sends to its record.
void act(const ActorVector &r, px::Actor &actor)
{
    switch (r.header.kind) {
    case Q::SET_LINEAR_VELOCITY: actor.set_linear_velocity(r.vector); break;
    case Q::SET_ANGULAR_VELOCITY: actor.set_angular_velocity(r.vector); break;
    case Q::SET_GLOBAL_POSITION: actor.set_global_position(r.vector); break;
    case Q::MOVE_GLOBAL_POSITION: actor.move_global_position(r.vector); break;
    case Q::SET_CMASS_OFFSET_LOCAL_POSITION: {
        // Read when the change runs rather than when it was queued, so a mass frame altered by an
        // earlier item is respected.
        px::Pose pose = actor.c_mass_local_pose(); // only the offset changes: the mass frame keeps its turn
        pose.t = r.vector;
        actor.set_c_mass_offset_local_pose(pose);
        break;
    }
    }
}

void act(const ActorValue &r, px::Actor &actor)
{
    switch (r.header.kind) {
    case Q::WAKE_UP: actor.wake_up(r.number); break;
    case Q::PUT_TO_SLEEP: actor.put_to_sleep(); break;
    case Q::RAISE_ACTOR_FLAG: actor.raise_actor_flag(px::ActorFlag(r.integer)); break;
    case Q::CLEAR_ACTOR_FLAG: actor.clear_actor_flag(px::ActorFlag(r.integer)); break;
    case Q::RAISE_BODY_FLAG: actor.raise_body_flag(px::BodyFlag(r.integer)); break;
    case Q::CLEAR_BODY_FLAG: actor.clear_body_flag(px::BodyFlag(r.integer)); break;
    }
}

void act(const ActorForce &r, px::Actor &actor)
{
    // The mode travels as a plain integer and becomes the engine's enumeration only here; the
    // flags in ActorValue are treated the same way.
    const auto mode = px::ForceMode(r.mode);
    switch (r.header.kind) {
    case Q::ADD_FORCE: actor.add_force(r.force, mode, r.wake); break;
    case Q::ADD_FORCE_AT_POS: actor.add_force_at_pos(r.force, r.position, mode, true); break; // these two always wake
    case Q::ADD_TORQUE: actor.add_torque(r.force, mode, true); break;
    }
}

// Two kinds share this record, so one comparison is enough: whatever is not the move is the set.
void act(const ActorPose &r, px::Actor &actor)
{
    if (r.header.kind == Q::MOVE_GLOBAL_POSE)
        actor.move_global_pose(r.pose);
    else
        actor.set_global_pose(r.pose);
}

void act(const ActorQuat &r, px::Actor &actor)
{
    if (r.header.kind == Q::MOVE_GLOBAL_ORIENTATION_QUAT)
        actor.move_global_orientation_quat(r.quaternion);
    else
        actor.set_global_orientation_quat(r.quaternion);
}

void act(const ShapeValue &r, px::Shape &shape)
{
    px::WheelShapeDesc *wheel = shape.wheel(); // null on any other shape: its wheel values are ignored
    switch (r.header.kind) {
    case Q::SET_MOTOR_TORQUE: if (wheel) wheel->motor_torque = r.number; break;
    case Q::SET_BRAKE_TORQUE: if (wheel) wheel->brake_torque = r.number; break;
    case Q::SET_STEER_ANGLE: if (wheel) wheel->steer_angle = r.number; break;
    // The shape takes a 16-bit group, so 65539 would arrive as 3; the material index below is
    // narrowed likewise.
    case Q::SET_GROUP: shape.set_group(uint16_t(r.integer)); break;
    // The three radius kinds end in the same call, so the last one run decides the radius.
    case Q::SET_SPHERE_RADIUS:
    case Q::SET_CAPSULE_RADIUS:
    case Q::SET_CAPSULE_RADIUS_2: shape.set_radius(r.number); break;
    case Q::SET_MATERIAL: shape.set_material_index(uint16_t(r.integer)); break;
    }
}

// Reads the slots of values that the operation of the same kind filled, so the two must change
// together. Shapes are dereferenced without a test because targets_alive() has already checked
// them for the kinds that use one.
void run_on_cloth(const Item &item, px::Cloth &cloth)
{
    const Q::Values &v = item.with.values;
    const auto vertex = uint32_t(v.integer_a); // a negative one names no vertex
    switch (item.kind) {
    case Q::CLOTH_ATTACH_VERTEX_TO_GLOBAL_POSITION: cloth.attach_vertex_to_global_position(vertex, v.vector_a); break;
    case Q::CLOTH_ATTACH_TO_SHAPE: cloth.attach_to_shape(*item.shape.get(), uint32_t(v.integer_a)); break;
    case Q::CLOTH_ATTACH_TO_COLLIDING_SHAPES: cloth.attach_to_colliding_shapes(uint32_t(v.integer_a)); break;
    // The vertex takes integer_a here, so the attachment flags sit in integer_b, unlike in the two
    // attachments above.
    case Q::CLOTH_ATTACH_VERTEX_TO_SHAPE:
        cloth.attach_vertex_to_shape(vertex, *item.shape.get(), v.vector_a, uint32_t(v.integer_b));
        break;
    case Q::CLOTH_FREE_VERTEX: cloth.free_vertex(vertex); break;
    case Q::CLOTH_DETACH_FROM_SHAPE: cloth.detach_from_shape(*item.shape.get()); break;
    case Q::CLOTH_SET_EXTERNAL_ACCELERATION: cloth.set_external_acceleration(v.vector_a); break;
    case Q::CLOTH_ADD_FORCE_AT_VERTEX: cloth.add_force_at_vertex(v.vector_a, vertex, v.integer_b); break;
    case Q::CLOTH_ADD_FORCE_AT_POS: cloth.add_force_at_pos(v.vector_a, v.float_a, v.float_b, v.integer_a); break;
    // A refused tear is reported as a warning and not raised, so the items after it still run.
    case Q::CLOTH_TEAR_VERTEX:
        if (!cloth.tear_vertex(vertex, v.vector_a))
            WRN << "[PhysicsQueue] Cloth vertex " << v.integer_a << " not torn: the cloth has no room for more vertices"
                << std::endl;
        break;
    // The current flags are read when the item runs, so earlier items count: raising 2 on flags 5
    // gives 7, and clearing 2 then gives 5 again.
    case Q::CLOTH_RAISE_FLAGS: cloth.set_flags(cloth.flags() | uint32_t(v.integer_a)); break;
    case Q::CLOTH_CLEAR_FLAGS: cloth.set_flags(cloth.flags() & ~uint32_t(v.integer_a)); break;
    case Q::CLOTH_WAKE_UP: cloth.wake_up(v.float_a); break;
    case Q::CLOTH_SET_VALID_BOUNDS: cloth.set_valid_bounds(item.with.bounds); break;
    }
}

// Goes through the physics object while there is one, and releases the mesh directly otherwise.
// The casts rely on the kind alone, so an item's kind must agree with the type of mesh its handle
// names.
void release_mesh(const Item &item)
{
    // Cannot be null here: targets_alive() tested this handle just before.
    px::Mesh *mesh = item.with.mesh.get();
    Physics *physics = Physics::instance();
    if (physics == nullptr) // no scene can simulate without it
        px::Mesh::release(mesh);
    else if (item.kind == Q::RELEASE_CONVEX_MESH)
        physics->release_convex_mesh(*static_cast<px::ConvexMesh *>(mesh));
    else
        physics->release_triangle_mesh(*static_cast<px::TriangleMesh *>(mesh));
}

// Carries out a wide item in three steps: reject kinds outside 1 to 49, skip the item if something
// it needs is gone, then act. The order matters, since targets_alive() takes any kind it does not
// list for a cloth operation.
void carry_out(const Item &item)
{
    if (item.kind < 1 || item.kind > 49) { // raised when carried out, so a deferred one fails in the run, in order
        std::ostringstream text;
        text << "Unknown item in physics queue " << item.kind;
        raise_assertion(QUEUE_SOURCE, UNKNOWN_ITEM_LINE, "false", text.str());
    }
    if (!targets_alive(item))
        return skipped(item.kind);
    // Either may be null, as a mesh or joint item sets neither; a case may use only what
    // targets_alive() tested for its kind.
    px::Actor *actor = item.actor.get();
    px::Shape *shape = item.shape.get();
    switch (item.kind) {
    case Q::RELEASE_SHAPE: actor->release_shape(*shape); break;
    case Q::SET_GROUPS_MASK: shape->set_groups_mask(item.with.groups_mask); break;
    case Q::RELEASE_ACTOR: item.with.scene->release_actor(*actor); break;
    case Q::RELEASE_CONVEX_MESH:
    case Q::RELEASE_TRIANGLE_MESH: release_mesh(item); break;
    case Q::SET_LATERAL_TIRE_FUNCTION:
        // A shape that is not a wheel is left alone without a warning, as with the wheel values in
        // ShapeValue.
        if (auto *w = shape->wheel())
            w->lateral_tire_force_function = item.with.tire_function;
        break;
    case Q::SET_LONGITUDAL_TIRE_FUNCTION:
        if (auto *w = shape->wheel())
            w->longitudal_tire_force_function = item.with.tire_function;
        break;
    case Q::CREATE_SHAPE: actor->create_shape(*item.with.shape_desc); break;
    case Q::LOAD_D6_DESC: item.with.d6.joint.get()->load_from_desc(*item.with.d6.desc); break;
    // The cloth may be dereferenced because the default case of targets_alive() tested it.
    default: run_on_cloth(item, *item.cloth.get()); break;
    }
}

// Preferred over the template below for wide records, which have no single target member for it to
// resolve.
void carry_out(const Wide &r) { carry_out(r.item); }

// A compact record names one object: released since, the record is skipped.
template <class R> void carry_out(const R &r)
{
    auto *target = r.target.get(); // the handle's generation tells a released object from a new one in its slot
    if (target == nullptr)
        return skipped(r.header.kind);
    act(r, *target);
}

// Turns the stored layout back into a type. The record is read in place, which works because items
// added meanwhile go to the other list and cannot move this block.
void carry_out_at(const std::byte *at)
{
    switch (header_at(at).layout) {
    case ACTOR_VECTOR: return carry_out(as<ActorVector>(at));
    case ACTOR_VALUE: return carry_out(as<ActorValue>(at));
    case ACTOR_FORCE: return carry_out(as<ActorForce>(at));
    case ACTOR_POSE: return carry_out(as<ActorPose>(at));
    case ACTOR_QUAT: return carry_out(as<ActorQuat>(at));
    case SHAPE_VALUE: return carry_out(as<ShapeValue>(at));
    case WIDE: return carry_out(as<Wide>(at));
    }
}

} // namespace

// Splits the queue into the list being collected and the round being run, so that an item may
// queue further ones while the run is reading its own record.
struct PhysicsQueue::State {
    // While set, operations act immediately and nothing is added to items.
    bool direct = false;
    // Marks a run in progress, so that a run() called from within an item returns at once.
    bool running_now = false;
    RecordList items;
    RecordList running; // the round being run; kept for its capacity
    // Copies of joint descriptions that queued items point to. They are dropped only when a run
    // has finished without an error.
    std::vector<std::unique_ptr<px::D6JointDesc>> owned;
    std::vector<Item> shown; // what items() last copied out

    // Each operation checks its operands, then makes its record in place:
    // at the end of the list, or, when items act at once, on the stack
    // (what it sets off may put more items at once).
    template <int32_t Kind, class... Fields> void put(Fields &&...fields)
    {
        using R = RecordOf<Kind>; // chosen at compile time: no kind can be written into another's record
        const Header header{layout_for<R>(), int16_t(Kind)};
        // The same record type serves both ways, so an immediate change and a deferred one go
        // through the same carry_out() and the same released-object test.
        if (direct)
            return carry_out(R{header, std::forward<Fields>(fields)...});
        items.append<R>(header, std::forward<Fields>(fields)...);
    }
    // Builds the caller's form and lets fill set the operands its kind needs. It is called before
    // this returns, so a fill may capture its operands by reference.
    template <class Fill> void put_wide(int32_t kind, Fill &&fill)
    {
        Item item;
        item.kind = kind;
        fill(item);
        add(item);
    }
    template <class R> void add_as(const Item &item);
    void add(const Item &item);
    void run_rounds();
};

// The run-time counterpart of put(): copies an Item's operands into record type R, then acts or
// appends.
template <class R> void PhysicsQueue::State::add_as(const Item &item)
{
    R record{};
    // Narrowing the kind loses nothing that matters: one too large for 16 bits gets the wide
    // layout, whose item keeps it in full.
    record.header = {layout_for<R>(), int16_t(item.kind)};
    Item copy = item; // fields() copies either way, so it takes an item it may write
    fields(record, copy, false);
    if (direct)
        return carry_out(record);
    items.append<R>(record);
}

// Stores an Item in the same record as the matching typed operation would: one of kind SET_GROUP
// becomes a ShapeValue, just as set_group() makes it.
void PhysicsQueue::State::add(const Item &item)
{
    switch (layout_of(item.kind)) {
    case ACTOR_VECTOR: return add_as<ActorVector>(item);
    case ACTOR_VALUE: return add_as<ActorValue>(item);
    case ACTOR_FORCE: return add_as<ActorForce>(item);
    case ACTOR_POSE: return add_as<ActorPose>(item);
    case ACTOR_QUAT: return add_as<ActorQuat>(item);
    case SHAPE_VALUE: return add_as<ShapeValue>(item);
    case WIDE: return add_as<Wide>(item);
    }
}

// Runs rounds until nothing is left. With A and B queued and A adding C, the first round runs A
// and B and the second runs C. An item that adds another one whenever it runs would keep this
// going without end.
void PhysicsQueue::State::run_rounds()
{
    while (items.count() > 0) {
        running.swap(items); // what a round adds lands in items and runs in the next round, in order
        // A byte offset into the round, while done counts records; the catch block needs both to
        // tell what is left.
        size_t at = 0;
        size_t done = 0;
        try {
            while (at < running.size()) {
                const std::byte *record = running.data() + at;
                at += size_of(record); // past it before it runs: a record that fails is dropped, not run again
                ++done;
                carry_out_at(record);
            }
        } catch (...) {
            // The failed item is dropped; those after it stay queued, ahead of any added meanwhile.
            RecordList rest;
            // If the third of five records fails, at already points to the fourth and done is 3,
            // so two records are kept, followed by what the first three added.
            rest.append(running.data() + at, running.size() - at, running.count() - done);
            rest.append(items.data(), items.size(), items.count());
            items.swap(rest);
            running.clear();
            throw;
        }
        // Has to be empty before the next swap, which makes it the list that collects additions;
        // leftovers would be run a second time.
        running.clear();
    }
}

PhysicsQueue::PhysicsQueue() : _state(std::make_unique<State>()) {}
// Defined here because destroying the unique_ptr needs the complete State, which the header does
// not have.
PhysicsQueue::~PhysicsQueue() = default;

bool PhysicsQueue::direct() const { return _state->direct; }
// Changes only what happens to later operations. Items already queued stay until run(), so a
// direct change can take effect ahead of older ones.
void PhysicsQueue::set_direct(bool direct) { _state->direct = direct; }
// During a run this counts what waits for the next round, not the rest of the current one.
size_t PhysicsQueue::size() const { return _state->items.count(); }
// Includes the descriptions of joint changes that were carried out at once, as those too are kept
// until a run completes.
size_t PhysicsQueue::owned_count() const { return _state->owned.size(); }

// Rebuilds the list in the caller's form on each call. The reference stays valid, but the next
// call overwrites its contents, and later additions do not show up in it.
const std::vector<PhysicsQueue::Item> &PhysicsQueue::items() const
{
    State &s = *_state;
    s.shown.clear();
    for (size_t at = 0; at < s.items.size(); at += size_of(s.items.data() + at))
        s.shown.push_back(item_of(s.items.data() + at));
    return s.shown;
}

void PhysicsQueue::add(const Item &item) { _state->add(item); }

void PhysicsQueue::run()
{
    State &s = *_state;
    if (s.running_now) // an item fetched a scene: this run goes on with the rest
        return;
    s.running_now = true;
    try {
        s.run_rounds();
    } catch (...) {
        // Reset so that a later run() can take up the items that were kept. The owned descriptions
        // stay, since those items may still point to them.
        s.running_now = false;
        throw;
    }
    s.running_now = false;
    // The list is empty by now, so no item points to a description any more.
    s.owned.clear();
}

namespace {

// Stores a handle instead of an address, which is how a release between queuing and running gets
// noticed.
void aim(Item &item, px::Actor &actor) { item.actor = actor.handle(); }
void aim(Item &item, px::Cloth &cloth) { item.cloth = cloth.handle(); }

// The fills of the cloth operations with at most one value.
auto with_float(px::Cloth &cloth, float value)
{
    // Holds the cloth by reference, which is fine because put_wide() calls the closure before the
    // operation returns; it must not be kept for later.
    return [&cloth, value](Item &item) {
        aim(item, cloth);
        item.with.values.float_a = value;
    };
}

// Serves flags and vertex numbers alike, since run_on_cloth() reads both from integer_a when they
// are the only value.
auto with_int(px::Cloth &cloth, int32_t value)
{
    return [&cloth, value](Item &item) {
        aim(item, cloth);
        item.with.values.integer_a = value;
    };
}

} // namespace

// The pattern of the compact operations: the check comes first, so a refused value leaves the
// queue untouched, and the fields follow in the order of the record's members.
void PhysicsQueue::move_global_pose(px::Actor &actor, const px::Pose &pose)
{
    check(pose, "pose");
    _state->put<MOVE_GLOBAL_POSE>(actor.handle(), pose);
}

// The one force operation whose wake choice is honoured; the other two wake the actor whatever is
// stored.
void PhysicsQueue::add_force(px::Actor &actor, const px::Vec3 &force, int32_t mode, bool wake)
{
    check(force, "force");
    _state->put<ADD_FORCE>(actor.handle(), force, px::Vec3{}, mode, wake); // no point: applied at the centre of mass
}

void PhysicsQueue::add_force_at_pos(px::Actor &actor, const px::Vec3 &force, const px::Vec3 &position, int32_t mode)
{
    check(force, "force");
    check(position, "position");
    _state->put<ADD_FORCE_AT_POS>(actor.handle(), force, position, mode, false); // the wake flag is not read
}

void PhysicsQueue::add_torque(px::Actor &actor, const px::Vec3 &torque, int32_t mode)
{
    check(torque, "torque");
    // The torque goes into the force field; act() reads neither the zero position nor the wake
    // flag.
    _state->put<ADD_TORQUE>(actor.handle(), torque, px::Vec3{}, mode, false);
}

void PhysicsQueue::wake_up(px::Actor &actor, float wake_counter)
{
    _state->put<WAKE_UP>(actor.handle(), wake_counter, 0);
}

// Any shape is accepted here. Whether it is a wheel is found out when the change runs, and on
// other shapes it has no effect.
void PhysicsQueue::set_motor_torque(px::Shape &wheel, float torque)
{
    _state->put<SET_MOTOR_TORQUE>(wheel.handle(), torque, 0);
}

void PhysicsQueue::set_brake_torque(px::Shape &wheel, float torque)
{
    _state->put<SET_BRAKE_TORQUE>(wheel.handle(), torque, 0);
}

void PhysicsQueue::set_steer_angle(px::Shape &wheel, float angle)
{
    _state->put<SET_STEER_ANGLE>(wheel.handle(), angle, 0);
}

// Repeated changes to one actor are not merged: both records are kept and run in order, so the
// last velocity stands.
void PhysicsQueue::set_linear_velocity(px::Actor &actor, const px::Vec3 &velocity)
{
    check(velocity, "velocity");
    _state->put<SET_LINEAR_VELOCITY>(actor.handle(), velocity);
}

void PhysicsQueue::set_angular_velocity(px::Actor &actor, const px::Vec3 &velocity)
{
    check(velocity, "angular velocity");
    _state->put<SET_ANGULAR_VELOCITY>(actor.handle(), velocity);
}

void PhysicsQueue::set_global_position(px::Actor &actor, const px::Vec3 &position)
{
    check(position, "position");
    _state->put<SET_GLOBAL_POSITION>(actor.handle(), position);
}

// The check covers finite components only; the quaternion's length is passed on as given.
void PhysicsQueue::set_global_orientation_quat(px::Actor &actor, const px::Quat &orientation)
{
    check(orientation, "orientation");
    _state->put<SET_GLOBAL_ORIENTATION_QUAT>(actor.handle(), orientation);
}

void PhysicsQueue::set_global_pose(px::Actor &actor, const px::Pose &pose)
{
    check(pose, "pose");
    _state->put<SET_GLOBAL_POSE>(actor.handle(), pose);
}

// Replaces the translation of the mass frame alone; the rotation is fetched when the change runs.
void PhysicsQueue::set_cmass_offset_local_position(px::Actor &actor, const px::Vec3 &position)
{
    check(position, "position");
    _state->put<SET_CMASS_OFFSET_LOCAL_POSITION>(actor.handle(), position);
}

// Changes queued for the shape before this still reach it. Those queued after it are skipped once
// the handle no longer finds the shape.
void PhysicsQueue::release_shape(px::Actor &actor, px::Shape &shape)
{
    _state->put_wide(RELEASE_SHAPE, [&](Item &item) {
        aim(item, actor);
        item.shape = shape.handle();
    });
}

// The 0.0f fills the record's unread number, as in the other operations that carry an integer.
void PhysicsQueue::set_group(px::Shape &shape, int32_t group) { _state->put<SET_GROUP>(shape.handle(), 0.0f, group); }

void PhysicsQueue::set_groups_mask(px::Shape &shape, const px::GroupsMask &mask)
{
    _state->put_wide(SET_GROUPS_MASK, [&](Item &item) {
        item.shape = shape.handle();
        item.with.groups_mask = mask;
    });
}

// The scene is kept as a plain pointer, so it must still exist when the item runs; the actor may
// already be gone, and then the item is skipped.
void PhysicsQueue::release_actor(px::Scene &scene, px::Actor &actor)
{
    _state->put_wide(RELEASE_ACTOR, [&](Item &item) {
        aim(item, actor);
        item.with.scene = &scene;
    });
}

// The handle does not say which sort of mesh it names; the kind stored with it decides the cast in
// release_mesh().
void PhysicsQueue::release_convex_mesh(px::ConvexMesh &mesh)
{
    _state->put_wide(RELEASE_CONVEX_MESH, [&](Item &item) { item.with.mesh = mesh.handle(); });
}

void PhysicsQueue::release_triangle_mesh(px::TriangleMesh &mesh)
{
    _state->put_wide(RELEASE_TRIANGLE_MESH, [&](Item &item) { item.with.mesh = mesh.handle(); });
}

void PhysicsQueue::set_sphere_radius(px::Shape &shape, float radius)
{
    _state->put<SET_SPHERE_RADIUS>(shape.handle(), radius, 0);
}

void PhysicsQueue::set_capsule_radius(px::Shape &shape, float radius)
{
    _state->put<SET_CAPSULE_RADIUS>(shape.handle(), radius, 0);
}

// The vertex is not tested here: a negative number is queued as it is and becomes a large unsigned
// one when the item runs.
void PhysicsQueue::cloth_attach_vertex_to_global_position(px::Cloth &cloth, int32_t vertex, const px::Vec3 &position)
{
    check(position, "position");
    _state->put_wide(CLOTH_ATTACH_VERTEX_TO_GLOBAL_POSITION, [&](Item &item) {
        aim(item, cloth);
        item.with.values.vector_a = position;
        item.with.values.integer_a = vertex;
    });
}

void PhysicsQueue::cloth_attach_to_shape(px::Cloth &cloth, px::Shape &shape, int32_t flags)
{
    _state->put_wide(CLOTH_ATTACH_TO_SHAPE, [&](Item &item) {
        aim(item, cloth);
        item.with.values.integer_a = flags;
        item.shape = shape.handle();
    });
}

void PhysicsQueue::cloth_attach_to_colliding_shapes(px::Cloth &cloth, int32_t flags)
{
    _state->put_wide(CLOTH_ATTACH_TO_COLLIDING_SHAPES, with_int(cloth, flags));
}

// Needs two integers, so the vertex goes to integer_a and the flags to integer_b, where
// run_on_cloth() looks for them.
void PhysicsQueue::cloth_attach_vertex_to_shape(px::Cloth &cloth, int32_t vertex, px::Shape &shape,
                                                const px::Vec3 &local_position, int32_t flags)
{
    check(local_position, "position");
    _state->put_wide(CLOTH_ATTACH_VERTEX_TO_SHAPE, [&](Item &item) {
        aim(item, cloth);
        item.with.values.vector_a = local_position;
        item.with.values.integer_a = vertex;
        item.shape = shape.handle();
        item.with.values.integer_b = flags;
    });
}

void PhysicsQueue::cloth_free_vertex(px::Cloth &cloth, int32_t vertex)
{
    _state->put_wide(CLOTH_FREE_VERTEX, with_int(cloth, vertex));
}

// Names two objects, so the item is skipped when either the cloth or the shape has been released
// by then.
void PhysicsQueue::cloth_detach_from_shape(px::Cloth &cloth, px::Shape &shape)
{
    _state->put_wide(CLOTH_DETACH_FROM_SHAPE, [&](Item &item) {
        aim(item, cloth);
        item.shape = shape.handle();
    });
}

void PhysicsQueue::cloth_set_external_acceleration(px::Cloth &cloth, const px::Vec3 &acceleration)
{
    check(acceleration, "acceleration");
    _state->put_wide(CLOTH_SET_EXTERNAL_ACCELERATION, [&](Item &item) {
        aim(item, cloth);
        item.with.values.vector_a = acceleration;
    });
}

// The vertex takes integer_a and the mode integer_b; in cloth_add_force_at_pos() the mode has
// integer_a to itself.
void PhysicsQueue::cloth_add_force_at_vertex(px::Cloth &cloth, const px::Vec3 &force, int32_t vertex, int32_t mode)
{
    check(force, "force");
    _state->put_wide(CLOTH_ADD_FORCE_AT_VERTEX, [&](Item &item) {
        aim(item, cloth);
        item.with.values.vector_a = force;
        item.with.values.integer_a = vertex;
        item.with.values.integer_b = mode;
    });
}

void PhysicsQueue::cloth_add_force_at_pos(px::Cloth &cloth, const px::Vec3 &position, float magnitude, float radius,
                                          int32_t mode)
{
    check(position, "position");
    _state->put_wide(CLOTH_ADD_FORCE_AT_POS, [&](Item &item) {
        aim(item, cloth);
        // The vector is the point here, not a force: the strength is the plain number in float_a
        // and the radius is in float_b.
        item.with.values.vector_a = position;
        item.with.values.integer_a = mode;
        item.with.values.float_a = magnitude;
        item.with.values.float_b = radius;
    });
}

// Gives the caller no result, since the tear may happen later; a cloth that cannot be torn shows
// up as a warning in the run.
void PhysicsQueue::cloth_tear_vertex(px::Cloth &cloth, int32_t vertex, const px::Vec3 &normal)
{
    check(normal, "normal");
    _state->put_wide(CLOTH_TEAR_VERTEX, [&](Item &item) {
        aim(item, cloth);
        item.with.values.vector_a = normal;
        item.with.values.integer_a = vertex;
    });
}

void PhysicsQueue::set_lateral_tire_function(px::Shape &wheel, const px::TireFunctionDesc &function)
{
    _state->put_wide(SET_LATERAL_TIRE_FUNCTION, [&](Item &item) {
        item.shape = wheel.handle();
        // Copied into the item, so the caller's function description need not outlive this call.
        item.with.tire_function = function;
    });
}

void PhysicsQueue::set_longitudal_tire_function(px::Shape &wheel, const px::TireFunctionDesc &function)
{
    _state->put_wide(SET_LONGITUDAL_TIRE_FUNCTION, [&](Item &item) {
        item.shape = wheel.handle();
        item.with.tire_function = function;
    });
}

// The kind says it all; the two zeros only fill the record's value fields.
void PhysicsQueue::put_to_sleep(px::Actor &actor) { _state->put<PUT_TO_SLEEP>(actor.handle(), 0.0f, 0); }

void PhysicsQueue::raise_actor_flag(px::Actor &actor, int32_t flag)
{
    _state->put<RAISE_ACTOR_FLAG>(actor.handle(), 0.0f, flag);
}

void PhysicsQueue::clear_actor_flag(px::Actor &actor, int32_t flag)
{
    _state->put<CLEAR_ACTOR_FLAG>(actor.handle(), 0.0f, flag);
}

void PhysicsQueue::cloth_raise_flags(px::Cloth &cloth, int32_t flags)
{
    _state->put_wide(CLOTH_RAISE_FLAGS, with_int(cloth, flags));
}

// Removes just the bits given and leaves the cloth's other flags as they are when the item runs.
void PhysicsQueue::cloth_clear_flags(px::Cloth &cloth, int32_t flags)
{
    _state->put_wide(CLOTH_CLEAR_FLAGS, with_int(cloth, flags));
}

void PhysicsQueue::cloth_wake_up(px::Cloth &cloth, float wake_counter)
{
    _state->put_wide(CLOTH_WAKE_UP, with_float(cloth, wake_counter));
}

// Keeps the address of the caller's description and makes no copy, unlike load_d6_desc(): the
// description must stay in place until the item has run, and changes made to it before then take
// effect.
void PhysicsQueue::create_shape(px::Actor &actor, const px::ShapeDesc &desc)
{
    _state->put_wide(CREATE_SHAPE, [&](Item &item) {
        aim(item, actor);
        item.with.shape_desc = &desc;
    });
}

void PhysicsQueue::raise_body_flag(px::Actor &actor, int32_t flag)
{
    _state->put<RAISE_BODY_FLAG>(actor.handle(), 0.0f, flag);
}

void PhysicsQueue::clear_body_flag(px::Actor &actor, int32_t flag)
{
    _state->put<CLEAR_BODY_FLAG>(actor.handle(), 0.0f, flag);
}

// The index is narrowed to 16 bits when applied, so it should lie between 0 and 65535.
void PhysicsQueue::set_material(px::Shape &shape, int32_t material_index)
{
    _state->put<SET_MATERIAL>(shape.handle(), 0.0f, material_index);
}

void PhysicsQueue::load_d6_desc(px::Joint &joint, const px::D6JointDesc &desc)
{
    _state->owned.push_back(std::make_unique<px::D6JointDesc>(desc)); // lives until the next run, also when run at once
    _state->put_wide(LOAD_D6_DESC, [&](Item &item) {
        item.with.d6.joint = joint.handle();
        // Stays valid while owned grows: the vector moves its unique_ptrs, not the descriptions
        // they point to.
        item.with.d6.desc = _state->owned.back().get();
    });
}

// Both corners are checked before the item is made, so bounds with one bad corner are not queued
// at all.
void PhysicsQueue::cloth_set_valid_bounds(px::Cloth &cloth, const px::Bounds3 &bounds)
{
    check(bounds.min, "bounds");
    check(bounds.max, "bounds");
    _state->put_wide(CLOTH_SET_VALID_BOUNDS, [&](Item &item) {
        aim(item, cloth);
        item.with.bounds = bounds;
    });
}

} // namespace vko
