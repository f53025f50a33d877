/*
 * Bends a chain of bones towards a position target, a rotation target or both. The definition
 * reads its settings from a node; an instance finds the chain in a unit's model, matches the bone
 * records to its links and gets its own target objects, which scripts may change. On apply the
 * pose goes into the chain and the chain into world space, where the solver moves and turns links,
 * for the position first and then for the rotation. The result returns to local space and from
 * there into the pose.
 */
#include "animation/ikmodifier.h"

#include "animation/animatableset.h"
#include "animation/animatedunit.h"
#include "utility/databound.h"
#include "veskox/config/node.h"
#include "veskox/script/scriptgquat.h"
#include "veskox/script/scriptvector3.h"
#include "veskox/scene/object3d.h"
#include "veskox/utility/error.h"
#include "veskox/utility/text.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

namespace animation {

namespace {

constexpr float NEAR_ZERO = 1e-5f;
// Every pass walks the whole chain, on every unit that plays the modifier,
// every frame; a chain settles within tens of passes, far below this.
constexpr int32_t MAX_ITERATIONS = 256;

// Tests each component by itself, so the tolerance is a small box around zero and no square root
// is needed.
bool is_zero(const vko::Vector3 &v)
{
    return std::fabs(v.x) <= NEAR_ZERO && std::fabs(v.y) <= NEAR_ZERO && std::fabs(v.z) <= NEAR_ZERO;
}

vko::GQuat inverse(const vko::GQuat &q)
{
    // Dividing by the squared length makes this right for quaternions that are not of unit length:
    // for one of length 2 the conjugate also has length 2, and a quarter of it has the 1/2 that is
    // needed. A zero quaternion has no inverse and must not come here.
    return q.conjugate() * (1.0f / q.length_squared());
}

vko::GQuat axis_angle(const vko::Vector3 &axis, float angle)
{
    vko::GQuat q;
    q.set_axis_angle(axis, angle);
    return q;
}

// The solver's view of a chain in WORLD mode: every step reads and turns
// world matrices, and later links see the moves of earlier ones.
struct Solver {
    BoneChain &chain;
    const std::vector<IKBone> &bones;
    float weight;
    int32_t iterations;

    // Needs at least one link, since the subtraction is unsigned and would wrap; apply returns
    // early on an empty chain.
    size_t end() const { return chain.num_links() - 1; }
    vko::Vector3 p(size_t i) { return chain.world(i).translation(); }
    vko::GQuat end_rotation()
    {
        vko::GQuat q;
        q.from_matrix(chain.world(end()));
        return q;
    }
    // The bone's hinge axis in world space, scaled as the link is.
    vko::Vector3 hinge(size_t i)
    {
        const vko::Matrix4 &w = chain.world(i);
        const vko::Vector3 &a = bones[i].axis;
        return w.row(0) * a.x + w.row(1) * a.y + w.row(2) * a.z;
    }

    // Shifts the link and the rest of the chain below it by the same offset; links nearer the root
    // stay where they are.
    void move(size_t from, const vko::Vector3 &d)
    {
        for (size_t k = from; k <= end(); ++k)
            chain.world(k).set_translation(chain.world(k).translation() + d);
    }
    void turn(size_t from, const vko::GQuat &q)
    {
        vko::Matrix4 r;
        q.to_matrix(r);
        // Copied before the loop, because the first round already rewrites the translation of this
        // link. Each matrix is shifted so that the pivot is the origin, turned, and shifted back,
        // so link from keeps its place and those below swing around it.
        const vko::Vector3 pivot = p(from);
        for (size_t k = from; k <= end(); ++k) {
            vko::Matrix4 &w = chain.world(k);
            w.set_translation(w.translation() - pivot);
            w = w * r;
            w.set_translation(w.translation() + pivot);
            clean_fourth_column(w);
        }
    }

    // The rotation nearest T that the hinge h allows from C.
    vko::GQuat hinged(const vko::Vector3 &h, const vko::GQuat &target, const vko::GQuat &current) const
    {
        // The turn that takes current to target, applied on the left, as the result is built
        // below.
        const vko::GQuat delta = target * inverse(current);
        const float ax = std::fabs(h.x), ay = std::fabs(h.y), az = std::fabs(h.z);
        vko::Vector3 v;
        // Builds a vector v at right angles to h by dropping the smallest component of h, so that
        // v cannot come out near zero for a usable axis. For h = (0, 0, 1) the first branch gives
        // (0, 1, 0). The sign chosen in the last branch does not matter, since v and its turned
        // copy flip together.
        if (ax <= ay && ax <= az)
            v = {0, h.z, -h.y};
        else if (ay <= az)
            v = {h.z, 0, -h.x};
        else
            v = ax <= ay ? vko::Vector3{-h.y, h.x, 0} : vko::Vector3{h.y, -h.x, 0};
        v = normalized_or_zero(v);
        const vko::Vector3 turned = delta.rotate(v);
        // Flattens the turned v back into the plane across the hinge; the angle from v to it is
        // the part of the turn the hinge can make. With h = (0, 0, 1) and a quarter turn about h,
        // v = (0, 1, 0) becomes (-1, 0, 0), and the cross product gives h again with an angle of
        // 90 degrees.
        const vko::Vector3 flat = normalized_or_zero(turned - h * vko::dot(h, turned));
        const vko::Vector3 axis = normalized_or_zero(vko::cross(v, flat));
        const float angle = std::acos(std::clamp(vko::dot(flat, v), -1.0f, 1.0f));
        return axis_angle(axis, angle) * current;
    }

    void translate_step(size_t i, const vko::Vector3 &t)
    {
        const IKBone &bone = bones[i];
        // The division cannot be by zero, since steps run only inside the passes, which need
        // iterations of at least 1. The gap is measured afresh each time: translate 1 over 4
        // iterations closes a quarter of what is left per pass, so a lone bone at full weight
        // covers 1 - 0.75^4, about 68 percent.
        const float share = std::clamp(bone.translate / float(iterations), 0.0f, 1.0f);
        vko::Vector3 d = (t - p(end())) * share;
        // The limit applies to the shared step and before the weight: a gap of 8 with a share of
        // 0.25 asks for 2, a limit of 1 cuts that to 1, and a weight of 0.5 then moves the links
        // by 0.5.
        if (d.length_squared() > bone.max_translate * bone.max_translate)
            d = normalized_or_zero(d) * bone.max_translate;
        move(i, d * weight);
    }

    void rotate_step(size_t i, const vko::Vector3 &t)
    {
        const IKBone &bone = bones[i];
        const float share = std::clamp(bone.rotate / float(iterations), 0.0f, 1.0f);
        // From this link, a points to where the end is and b to where it should be. At the end
        // link a has no length, so the check below returns and that link is never turned for a
        // position.
        const vko::Vector3 a = normalized_or_zero(p(end()) - p(i));
        vko::Vector3 b = normalized_or_zero(t - p(i));
        if (bone.has_axis) {
            const vko::Vector3 h = hinge(i);
            // Shifts b along the hinge to bring its component there in line with that of a,
            // leaving the difference the hinge can act on.
            b = b + h * (vko::dot(h, a) - vko::dot(h, b));
        }
        if (is_zero(a - b) || is_zero(a) || is_zero(b))
            return;
        const vko::Vector3 axis = normalized_or_zero(vko::cross(a, b));
        // Rounding can push the dot product just past 1, where acos gives NaN, hence the inner
        // clamp.
        const float angle =
            std::clamp(std::acos(std::clamp(vko::dot(a, b), -1.0f, 1.0f)), -bone.max_rotate, bone.max_rotate);
        vko::GQuat q;
        // Here the limit comes before the share, unlike in translate_step: 90 degrees limited to
        // 30, with a share of 0.25 at full weight, turns the chain by 7.5 degrees in this pass.
        q.slerp(vko::GQuat::identity(), axis_angle(axis, angle), weight * share);
        turn(i, q);
    }

    void solve_position(const vko::Vector3 &t)
    {
        // Links are visited from the root down, and each step measures the end again, so it sees
        // what earlier links did. Within one link the move precedes the turn. Zero or negative
        // iterations leave the chain alone.
        for (int32_t n = 0; n < iterations; ++n)
            for (size_t i = 0; i <= end(); ++i) {
                if (bones[i].index == -1)
                    continue;
                if (bones[i].translate > 0.0f)
                    translate_step(i, t);
                if (bones[i].rotate > 0.0f)
                    rotate_step(i, t);
            }
    }

    void rotation_step(size_t i, const vko::GQuat &t)
    {
        const IKBone &bone = bones[i];
        // Read anew for each link, because the turns before it have already changed the end's
        // rotation.
        const vko::GQuat c = end_rotation();
        const vko::GQuat d = bone.has_axis ? hinged(hinge(i), t, c) : t;
        const float f = std::clamp(bone.rotate / float(iterations), 0.0f, 1.0f) * weight;
        vko::GQuat s = d;
        if (f != 1.0f)
            s.slerp(c, d, f);
        const vko::GQuat delta = s * inverse(c);
        const vko::Vector3 xyz = delta.vector_part();
        // The angle comes from the ratio of vector part to w, so it does not depend on the
        // quaternion's length. Share and weight are already in s, so max_rotate limits the final
        // step here.
        const float angle = std::clamp(2.0f * std::atan2(xyz.length(), delta.w), -bone.max_rotate, bone.max_rotate);
        // Without a turn the vector part is zero and is passed on as it is, since normalizing it
        // would divide by zero.
        const vko::Vector3 axis = xyz.length() == 0.0f ? xyz : xyz.normalized();
        turn(i, axis_angle(axis, angle));
    }

    void solve_rotation(const vko::GQuat &t)
    {
        for (int32_t n = 0; n < iterations; ++n)
            for (size_t i = 0; i <= end(); ++i)
                if (bones[i].index != -1 && bones[i].rotate > 0.0f)
                    rotation_step(i, t);
    }

    // Once, at the deepest link with a bone, whole and unlimited.
    void orient_end(const vko::GQuat &t)
    {
        // One past the end stands for no bone found; the loop then keeps the last match. The
        // bone's rotate share plays no part in the choice.
        size_t b = end() + 1;
        for (size_t i = 0; i <= end(); ++i)
            if (bones[i].index != -1)
                b = i;
        if (b > end())
            return;
        const vko::GQuat c = end_rotation();
        const vko::GQuat d = bones[b].has_axis ? hinged(hinge(b), t, c) : t;
        vko::GQuat s = d;
        if (weight != 1.0f)
            s.slerp(c, d, weight);
        turn(b, s * inverse(c));
    }
};

} // namespace

IKModifier::IKModifier(const AnimatableSet &set) : Modifier(set) {}

IKModifier::~IKModifier() = default;

IKBone IKModifier::read_bone(const vko::Node &node) const
{
    IKBone bone;
    if (node.read_idstring(bone.name, vko::idstring("name")))
        bone.index = animatable_set().bone_index(bone.name);
    node.read_float(bone.translate, vko::idstring("translate"));
    node.read_float(bone.rotate, vko::idstring("rotate"));
    // Only a value that was read is converted, so NO_LIMIT stays whole. The file gives degrees for
    // the full solve: 90 with 10 iterations becomes about 0.157 radians per pass. With zero
    // iterations the quotient is not used, as no pass runs.
    if (node.read_float(bone.max_rotate, vko::idstring("max_rotate")))
        bone.max_rotate = bone.max_rotate * DEGREES_TO_RADIANS / float(_iterations);
    if (node.read_float(bone.max_translate, vko::idstring("max_translate")))
        bone.max_translate /= float(_iterations);
    std::string axis;
    if (node.read_string(axis, vko::idstring("axis"))) {
        bone.has_axis = true;
        if (axis == "x")
            bone.axis = {1, 0, 0};
        else if (axis == "y")
            bone.axis = {0, 1, 0};
        else if (axis == "z")
            bone.axis = {0, 0, 1};
    }
    return bone;
}

void IKModifier::load(const vko::Node &node)
{
    // The base goes first because the message for iterations uses the name it reads. Iterations in
    // turn must be known before the children, since read_bone divides the limits by them.
    Modifier::load(node);
    std::string text;
    if (node.read_string(text, vko::idstring("iterations"))) // none or fewer: the solves do nothing
        _iterations = vko::bounded(vko::DataNumber{"[IKModifier]", "iterations of " + name().s(),
                                                   vko::data_file_in_reading()},
                                   vko::text_to_int(text.c_str()), std::numeric_limits<int32_t>::lowest(),
                                   MAX_ITERATIONS, MAX_ITERATIONS);
    if (node.read_string(text, vko::idstring("delayed")))
        _delayed = text == "true";
    // Bones add up in document order, while a later target, position or rotation replaces an
    // earlier one. Other children are ignored.
    for (const vko::Node &child : node.children()) {
        const std::string &kind = child.name().s();
        if (kind == "target")
            child.read_idstring(_target, vko::idstring("name"));
        else if (kind == "bone")
            _bones.push_back(read_bone(child));
        else if (kind == "position")
            _positioner = create_positioner(animatable_set(), child);
        else if (kind == "rotation")
            _rotator = create_rotator(animatable_set(), child);
    }
}

std::unique_ptr<ModifierInstance> IKModifier::create_instance(StateMachineInstance *owner) const
{
    return std::make_unique<IKModifierInstance>(*this, owner_unit(owner));
}

IKModifierInstance::IKModifierInstance(const IKModifier &definition, const AnimatedUnit *unit)
    : ModifierInstance(definition), _definition(&definition)
{
    const AnimatableSet &set = definition.animatable_set();
    vko::Object3D *end = modifier_object(definition, unit, definition.target(), set.index_of(definition.target()));
    // Without the end object there is no chain and apply does nothing, yet the targets below are
    // still made, so script calls still find them.
    if (end != nullptr) {
        _chain = std::make_unique<BoneChain>(unit, end, set);
        _bones.resize(_chain->num_links());
        // One record per link: definition bones outside the chain are dropped, and of two for the
        // same link the later wins.
        for (const IKBone &bone : definition.bones()) {
            const int32_t link = _chain->link_index(bone.index);
            if (link != -1)
                _bones[size_t(link)] = bone;
        }
        // Links without a record take their index from the chain. Their shares stay zero, so the
        // passes skip them, but they can be written back and orient_end can pick them.
        for (size_t i = 0; i < _bones.size(); ++i)
            if (_bones[i].index == -1)
                _bones[i].index = _chain->link(i).animatable_index;
    }
    const IKTargetOwner owner{definition, unit};
    if (definition.positioner() != nullptr)
        _positioner = definition.positioner()->create_instance(owner);
    if (definition.rotator() != nullptr)
        _rotator = definition.rotator()->create_instance(owner);
}

IKModifierInstance::~IKModifierInstance() = default;

bool IKModifierInstance::is_kind_of(uint32_t type_id) const
{
    return type_id == TYPE_ID || ModifierInstance::is_kind_of(type_id);
}

bool IKModifierInstance::is_delayed() const { return _definition->delayed(); }

void IKModifierInstance::prepare(std::span<BonePose> pose)
{
    if (_positioner != nullptr)
        _positioner->prepare(pose);
    if (_rotator != nullptr)
        _rotator->prepare(pose);
}

void IKModifierInstance::apply(std::span<BonePose> pose)
{
    if (_chain == nullptr || _chain->num_links() == 0)
        return;
    _chain->load_pose(pose);
    _chain->to_world();
    Solver solver{*_chain, _bones, weight(), _definition->iterations()};
    bool solved = false;
    vko::Vector3 t;
    if (_positioner != nullptr && _positioner->target_position(t, pose, solver.p(solver.end()))) {
        solver.solve_position(t);
        solved = true;
    }
    // Read after the position solve, which may have turned the end.
    vko::GQuat q = solver.end_rotation();
    if (_rotator != nullptr && _rotator->target_rotation(pose, solver.p(solver.end()), q)) {
        // With a positioner only the deepest bone is turned, and it pivots on its own place, so
        // when it is the end link the position just solved holds. Spreading the turn over the
        // chain would move the end away again.
        if (_positioner != nullptr)
            solver.orient_end(q);
        else
            solver.solve_rotation(q);
        solved = true;
    }
    // The pose is left untouched, without a round trip through world space.
    if (!solved)
        return;
    _chain->to_local();
    // Set at the first weighted link and kept from then on. The passes change nothing above that
    // link: with rotate shares 0, 0.5 and 0 from the root down, the second and third links are
    // written and the root is not.
    bool writing = false;
    for (size_t i = 0; i < _bones.size(); ++i) {
        if (_bones[i].index == -1)
            continue;
        writing = writing || _bones[i].weighted();
        if (writing)
            _chain->write_to_pose(i, pose);
    }
}

} // namespace animation

namespace vko {

namespace {

using animation::IKModifierInstance;

int set_target_position(lua_State *L, IKModifierInstance &self)
{
    // Slot 1 of the stack holds the instance itself, so the first script argument is in slot 2.
    // Without a positioner the call has no effect.
    const Vector3 position = script::Arg<ScriptVector3>::read(L, 2);
    if (self.positioner() != nullptr)
        self.positioner()->set_position(position);
    return 0;
}

int set_target_rotation(lua_State *L, IKModifierInstance &self)
{
    const GQuat rotation = script::Arg<ScriptGQuat>::read(L, 2);
    if (self.rotator() != nullptr)
        self.rotator()->set_rotation(rotation);
    return 0;
}

// AXIS is 0, 1 or 2 for x, y or z, fixed by the registration below; the direction goes to the
// rotator, if there is one.
template <int32_t AXIS> int set_target_axis(lua_State *L, IKModifierInstance &self)
{
    const Vector3 direction = script::Arg<ScriptVector3>::read(L, 2);
    if (self.rotator() != nullptr)
        self.rotator()->set_axis(AXIS, direction);
    return 0;
}

template <int32_t AXIS> int set_target_look_at(lua_State *L, IKModifierInstance &self)
{
    const Vector3 point = script::Arg<ScriptVector3>::read(L, 2);
    if (self.rotator() != nullptr)
        self.rotator()->set_look_at(AXIS, point);
    return 0;
}

int set_object(lua_State *L, IKModifierInstance &self)
{
    Object3D *object = script::resolve<Object3D>(L, 2);
    // Thrown before either target is touched. The message counts as the script does, so stack slot
    // 2 is argument 1.
    if (object == nullptr)
        throw ArgumentError("[IKModifierInstance] set_object: argument 1 is not an Object3D");
    if (self.positioner() != nullptr)
        self.positioner()->set_object(object);
    if (self.rotator() != nullptr)
        self.rotator()->set_object(object);
    return 0;
}

} // namespace

// The nine script names share five functions; the axis is a template argument, so scripts pass
// only the vector.
void ScriptBinding<IKModifierInstance>::methods(ScriptMethods<IKModifierInstance> &m)
{
    // set_target_position(Vector3)
    m.custom<&set_target_position>("set_target_position");
    // set_target_rotation(Rotation)
    m.custom<&set_target_rotation>("set_target_rotation");
    // set_target_x(Vector3), set_target_y(Vector3), set_target_z(Vector3)
    m.custom<&set_target_axis<0>>("set_target_x");
    m.custom<&set_target_axis<1>>("set_target_y");
    m.custom<&set_target_axis<2>>("set_target_z");
    // set_target_x_look_at(Vector3 point), set_target_y_look_at(Vector3 point), set_target_z_look_at(Vector3 point)
    m.custom<&set_target_look_at<0>>("set_target_x_look_at");
    m.custom<&set_target_look_at<1>>("set_target_y_look_at");
    m.custom<&set_target_look_at<2>>("set_target_z_look_at");
    // set_object(Object3D)
    m.custom<&set_object>("set_object");
}

} // namespace vko
