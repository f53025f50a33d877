/*
 * Supplies the goals of an IK solve: where the chain's end should go and how it should be turned.
 * The type attribute selects a definition, which reads its settings once and then creates
 * instances for their owners. Instances answer target_position or target_rotation, and false means
 * there is no goal. Script kinds answer from values set on them, lock kinds look up the followed
 * object at each query, and animation kinds repeat what prepare sampled, so for those prepare must
 * run first.
 */
#include "animation/iktargets.h"

#include "animation/animatableset.h"
#include "animation/animatedunit.h"
#include "animation/modifier.h"
#include "veskox/config/node.h"
#include "veskox/scene/object3d.h"
#include "veskox/utility/debugstream.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

namespace animation {

namespace {

constexpr float DEGREES_TO_RADIANS = 0.017453292f;
constexpr float SHORTEST = 0.0001f;
constexpr float PI = 3.1415927f;

// Not a bone necessarily: a relative object only has to be in the model.
constexpr int32_t ANY_OBJECT = 0;

// The chain's end object as the pose places it; none for no chain or no
// links.
const vko::Matrix4 *posed_end(BoneChain *chain, std::span<const BonePose> pose)
{
    if (chain == nullptr || chain->num_links() == 0)
        return nullptr;
    // The links must be loaded from the pose before their world matrices are worked out. The
    // result is borrowed from the chain and holds only until the chain is posed again, so callers
    // copy what they need.
    chain->load_pose(pose);
    chain->to_world();
    return &chain->world(chain->num_links() - 1);
}

// The object as the chain's pose places it, or as it stands when the
// target works without a chain; false for a gone object.
bool followed_matrix(BoneChain *chain, const vko::WeakPointer<vko::Object3D> &object,
                     std::span<const BonePose> pose, vko::Matrix4 &out)
{
    // The chain comes first: for an object that the pose moves, its own world matrix may not show
    // this pose yet.
    if (const vko::Matrix4 *end = posed_end(chain, pose)) {
        out = *end;
        return true;
    }
    const vko::Object3D *o = object.get();
    if (o == nullptr)
        return false;
    out = o->world_matrix();
    return true;
}

// A chain for the object that the pose moves; none when nothing on it is
// animated, so the object's own world matrix is followed.
std::unique_ptr<BoneChain> animated_chain(const IKTargetOwner &owner, vko::Object3D *object)
{
    if (object == nullptr)
        return nullptr;
    auto chain = std::make_unique<BoneChain>(owner.unit, object, owner.modifier.animatable_set());
    return chain->animated() && chain->num_links() > 0 ? std::move(chain) : nullptr;
}

// The object a lock target starts on: none for an empty name.
vko::Object3D *relative_object(const IKTargetOwner &owner, vko::idstring name)
{
    return name == vko::idstring() ? nullptr : modifier_object(owner.modifier, owner.unit, name, ANY_OBJECT);
}

// The chain of an animation target's object; none, logged, when missing.
std::unique_ptr<BoneChain> target_chain(const IKTargetOwner &owner, vko::idstring name)
{
    vko::Object3D *object = modifier_object(owner.modifier, owner.unit, name, ANY_OBJECT);
    if (object == nullptr)
        return nullptr;
    // Kept even when nothing on it is animated, unlike in animated_chain: the animation kinds have
    // no object to fall back on.
    return std::make_unique<BoneChain>(owner.unit, object, owner.modifier.animatable_set());
}

// Both lock kinds follow an object through a weak handle, with a chain
// while the pose moves the object.
struct LockFollower {
    // Kept because each follow builds a new chain from it, whenever set_object is called.
    const IKTargetOwner owner;
    std::unique_ptr<BoneChain> chain;
    vko::WeakPointer<vko::Object3D> object;

    void follow(vko::Object3D *o)
    {
        // Object and chain change together. A null object clears the chain too, after which
        // followed_matrix answers false.
        object.assign(o);
        chain = animated_chain(owner, o);
    }
};

class ScriptPositionerInstance : public IKPositionerInstance {
public:
    bool target_position(vko::Vector3 &out, std::span<const BonePose>, const vko::Vector3 &) override
    {
        out = _position;
        return true;
    }
    void set_position(const vko::Vector3 &position) override { _position = position; }

private:
    vko::Vector3 _position;
};

class LockPositionerInstance : public IKPositionerInstance {
public:
    LockPositionerInstance(const LockPositioner &definition, const IKTargetOwner &owner)
        : _follower{owner, nullptr, {}}, _offset(definition.offset())
    {
        if (vko::Object3D *o = relative_object(owner, definition.relative()))
            set_object(o);
    }
    // The matrix rows are the object's axes, brought to length 1 here. With a z row of (0, 0, 2),
    // an offset of 0 0 10 lands 10 away, not 20; an axis shrunk to nothing adds nothing.
    bool target_position(vko::Vector3 &out, std::span<const BonePose> pose, const vko::Vector3 &) override
    {
        vko::Matrix4 m;
        if (!followed_matrix(_follower.chain.get(), _follower.object, pose, m))
            return false;
        // Scale of the object does not stretch the offset.
        out = m.translation() + normalized_or_zero(m.row(0)) * _offset.x + normalized_or_zero(m.row(1)) * _offset.y +
              normalized_or_zero(m.row(2)) * _offset.z;
        return true;
    }
    // For a lock this replaces the offset along the object's axes; it is not a place in the world.
    void set_position(const vko::Vector3 &offset) override { _offset = offset; }
    void set_object(vko::Object3D *object) override { _follower.follow(object); }

private:
    LockFollower _follower;
    vko::Vector3 _offset;
};

class AnimationPositionerInstance : public IKPositionerInstance {
public:
    explicit AnimationPositionerInstance(std::unique_ptr<BoneChain> chain) : _chain(std::move(chain)) {}
    void prepare(std::span<const BonePose> pose) override
    {
        if (const vko::Matrix4 *end = posed_end(_chain.get(), pose))
            _position = end->translation();
    }
    // The pose argument is ignored, so the goal stays where prepare found it even if the pose has
    // changed since. out is written even when the answer is false.
    bool target_position(vko::Vector3 &out, std::span<const BonePose>, const vko::Vector3 &) override
    {
        out = _position;
        return _chain != nullptr;
    }

private:
    std::unique_ptr<BoneChain> _chain;
    vko::Vector3 _position;
};

class ScriptRotatorInstance : public IKRotatorInstance {
public:
    enum Mode : int32_t { ROTATION = 0, AXIS = 1, LOOK_AT = 2 };

    // rotation comes in as the end's current one. ROTATION discards it, while the other two modes
    // turn it just enough to bring one axis into line and so keep the twist about that axis.
    bool target_rotation(std::span<const BonePose>, const vko::Vector3 &end, vko::GQuat &rotation) override
    {
        if (_mode == ROTATION)
            rotation = _rotation;
        else if (_mode == AXIS)
            rotation = align_axis(rotation, _axis_index, _axis);
        else if (_mode == LOOK_AT)
            rotation = align_axis(rotation, _axis_index, normalized_or_zero(_look_at - end));
        return true;
    }
    void set_rotation(const vko::GQuat &rotation) override
    {
        _mode = ROTATION;
        _rotation = rotation;
    }
    void set_axis(int32_t index, const vko::Vector3 &direction) override
    {
        _mode = AXIS;
        _axis_index = index;
        _axis = normalized_or_zero(direction);
    }
    void set_look_at(int32_t index, const vko::Vector3 &point) override
    {
        _mode = LOOK_AT;
        _axis_index = index;
        // Kept as a point because the direction to it depends on end and has to be worked out at
        // each query.
        _look_at = point;
    }

private:
    int32_t _mode = ROTATION;
    vko::GQuat _rotation = vko::GQuat::identity();
    vko::Vector3 _axis;
    vko::Vector3 _look_at;
    int32_t _axis_index = 0;
};

class LockRotatorInstance : public IKRotatorInstance {
public:
    LockRotatorInstance(const LockRotator &definition, const IKTargetOwner &owner)
        : _follower{owner, nullptr, {}}, _rotation(definition.rotation())
    {
        if (vko::Object3D *o = relative_object(owner, definition.relative()))
            set_object(o);
    }
    bool target_rotation(std::span<const BonePose> pose, const vko::Vector3 &, vko::GQuat &rotation) override
    {
        vko::Matrix4 m;
        if (!followed_matrix(_follower.chain.get(), _follower.object, pose, m))
            return false;
        vko::GQuat r;
        r.from_matrix(m);
        // With the offset on the right it turns in the object's own axes; the other order would
        // apply it in world axes.
        rotation = r * _rotation;
        return true;
    }
    void set_rotation(const vko::GQuat &rotation) override { _rotation = rotation; }
    void set_object(vko::Object3D *object) override { _follower.follow(object); }

private:
    LockFollower _follower;
    vko::GQuat _rotation;
};

class AnimationRotatorInstance : public IKRotatorInstance {
public:
    AnimationRotatorInstance(std::unique_ptr<BoneChain> chain, int32_t axis) : _chain(std::move(chain)), _axis(axis)
    {
    }
    void prepare(std::span<const BonePose> pose) override
    {
        if (const vko::Matrix4 *end = posed_end(_chain.get(), pose))
            _rotation.from_matrix(*end);
    }
    bool target_rotation(std::span<const BonePose>, const vko::Vector3 &, vko::GQuat &rotation) override
    {
        // Unlike the positioner, this leaves the output untouched when it has no chain.
        if (_chain == nullptr)
            return false;
        if (_axis == AnimationRotator::NONE) {
            rotation = _rotation;
            return true;
        }
        vko::Matrix4 m;
        _rotation.to_matrix(m);
        rotation = align_axis(rotation, _axis, m.row(_axis));
        return true;
    }

private:
    std::unique_ptr<BoneChain> _chain;
    int32_t _axis;
    vko::GQuat _rotation = vko::GQuat::identity();
};

// "x y z degrees" as a rotation; false when the attribute is absent or short.
bool read_axis_degrees(const vko::Node &node, const char *key, vko::GQuat &out)
{
    std::string text;
    if (!node.read_string(text, vko::idstring(key)))
        return false;
    float x = 0, y = 0, z = 0, degrees = 0;
    // All four numbers are needed: "0 0 1" yields 3 and leaves out unchanged, while "0 0 1 90"
    // becomes a turn of 1.5708 about z.
    if (std::sscanf(text.c_str(), "%f %f %f %f", &x, &y, &z, &degrees) != 4)
        return false;
    out.set_axis_angle({x, y, z}, degrees * DEGREES_TO_RADIANS);
    return true;
}

int32_t axis_of(const std::string &text)
{
    if (text == "x")
        return AnimationRotator::X;
    if (text == "y")
        return AnimationRotator::Y;
    if (text == "z")
        return AnimationRotator::Z;
    return AnimationRotator::NONE;
}

template <class Base, class Script, class Lock, class Animation>
std::unique_ptr<Base> create_target(const AnimatableSet &set, const vko::Node &node)
{
    std::string type;
    node.read_string(type, vko::idstring("type"));
    std::unique_ptr<Base> target;
    if (type == "script")
        target = std::make_unique<Script>(set);
    else if (type == "lock")
        target = std::make_unique<Lock>(set);
    else if (type == "animation")
        target = std::make_unique<Animation>(set);
    else {
        vko::ERR << "Unknown modifier type " << type << std::endl;
        return nullptr;
    }
    target->load(node);
    return target;
}

} // namespace

vko::Vector3 normalized_or_zero(const vko::Vector3 &v)
{
    // Dividing by a length near zero would blow up rounding errors, so such a vector becomes zero,
    // which align_axis takes as no turn.
    const float length = v.length();
    return length < SHORTEST ? vko::Vector3{} : v * (1.0f / length);
}

// direction must have length 1, or be zero for no turn, because the angle comes from the length of
// the cross product. For an identity rotation, axis 2 and direction (1, 0, 0), a is (0, 0, 1), the
// cross product is (0, 1, 0), and z is turned 90 degrees about y onto x.
vko::GQuat align_axis(const vko::GQuat &rotation, int32_t axis, const vko::Vector3 &direction)
{
    vko::Matrix4 m;
    rotation.to_matrix(m);
    // An index outside 0 to 2 is pulled to the nearest axis row.
    const vko::Vector3 a = m.row(std::clamp(axis, 0, 2));
    const vko::Vector3 gap = a - direction;
    if (std::fabs(gap.x) <= 1e-5f && std::fabs(gap.y) <= 1e-5f && std::fabs(gap.z) <= 1e-5f)
        return rotation;
    const vko::Vector3 c = vko::cross(a, direction);
    // Rounding can push the length just over 1, for which asin would give NaN.
    float angle = std::asin(std::clamp(c.length(), -1.0f, 1.0f));
    // asin gives at most 90 degrees. For 120 degrees the cross product has length 0.866, asin
    // returns 60, and the negative dot product makes that 180 - 60.
    if (vko::dot(direction, a) < 0)
        angle = PI - angle;
    vko::GQuat r;
    r.set_axis_angle(normalized_or_zero(c), angle);
    // r goes on the left because its axis is given in the same space as direction, not in the
    // rotated axes.
    return r * rotation;
}

void LockPositioner::load(const vko::Node &node)
{
    node.read_idstring(_relative, vko::idstring("relative"));
    std::string text;
    // sscanf fills in what it can read, so "5" sets x and leaves y and z as they were.
    if (node.read_string(text, vko::idstring("offset")))
        std::sscanf(text.c_str(), "%f %f %f", &_offset.x, &_offset.y, &_offset.z);
}

void LockRotator::load(const vko::Node &node)
{
    node.read_idstring(_relative, vko::idstring("relative"));
    for (const char *key : {"rot1", "rot2", "rot3"}) {
        vko::GQuat r;
        // An absent or short key is skipped and the others still count. Multiplying on the right
        // gives rot1 * rot2 * rot3, so the last one acts on a vector first.
        if (read_axis_degrees(node, key, r))
            _rotation = _rotation * r;
    }
}

void AnimationPositioner::load(const vko::Node &node) { node.read_idstring(_target, vko::idstring("target")); }

void AnimationRotator::load(const vko::Node &node)
{
    node.read_idstring(_target, vko::idstring("target"));
    std::string axis;
    if (node.read_string(axis, vko::idstring("axis")))
        _axis = axis_of(axis);
}

std::unique_ptr<IKPositionerInstance> ScriptPositioner::create_instance(const IKTargetOwner &) const
{
    return std::make_unique<ScriptPositionerInstance>();
}

std::unique_ptr<IKPositionerInstance> LockPositioner::create_instance(const IKTargetOwner &owner) const
{
    return std::make_unique<LockPositionerInstance>(*this, owner);
}

std::unique_ptr<IKPositionerInstance> AnimationPositioner::create_instance(const IKTargetOwner &owner) const
{
    // The chain is null when the object is missing; the instance is still made and answers false.
    return std::make_unique<AnimationPositionerInstance>(target_chain(owner, _target));
}

std::unique_ptr<IKRotatorInstance> ScriptRotator::create_instance(const IKTargetOwner &) const
{
    return std::make_unique<ScriptRotatorInstance>();
}

std::unique_ptr<IKRotatorInstance> LockRotator::create_instance(const IKTargetOwner &owner) const
{
    return std::make_unique<LockRotatorInstance>(*this, owner);
}

std::unique_ptr<IKRotatorInstance> AnimationRotator::create_instance(const IKTargetOwner &owner) const
{
    return std::make_unique<AnimationRotatorInstance>(target_chain(owner, _target), _axis);
}

std::unique_ptr<IKPositioner> create_positioner(const AnimatableSet &set, const vko::Node &node)
{
    // Null for an unknown type, so callers must allow for having no positioner.
    return create_target<IKPositioner, ScriptPositioner, LockPositioner, AnimationPositioner>(set, node);
}

std::unique_ptr<IKRotator> create_rotator(const AnimatableSet &set, const vko::Node &node)
{
    return create_target<IKRotator, ScriptRotator, LockRotator, AnimationRotator>(set, node);
}

} // namespace animation
