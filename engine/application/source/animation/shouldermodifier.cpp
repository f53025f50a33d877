/*
 * Turns two bones of a pose through a pair of bone chains. The definition reads the bone names and
 * looks up their indices; the instance finds the matching model objects once, when it is made, and
 * builds both chains or neither. Each apply fills the chains from the incoming pose, turns their
 * last links in world space, and writes just those links back.
 */
#include "animation/shouldermodifier.h"

#include "animation/animatableset.h"
#include "animation/animatedunit.h"
#include "veskox/config/node.h"
#include "veskox/math/quaternion.h"

namespace animation {

namespace {

// Bone 1 and bone 2 closer than this give no axis to turn about.
constexpr float SHORTEST_AXIS = 0.0001f;

// The rotation rows turn by R; the position stays.
void turn_in_place(vko::Matrix4 &world, const vko::Matrix4 &r)
{
    // The product also swings the position about the world origin: a bone at (1, 0, 0) turned by
    // 90 degrees about z would end up on the y axis. So the position is saved first and put back.
    const vko::Vector3 position = world.translation();
    world = world * r;
    world.set_translation(position);
}

} // namespace

void ShoulderModifier::load(const vko::Node &node)
{
    Modifier::load(node);
    if (node.read_idstring(_bone_1, vko::idstring("bone_1")))
        _bone_1_index = animatable_set().bone_index(_bone_1);
    if (node.read_idstring(_bone_2, vko::idstring("bone_2")))
        _bone_2_index = animatable_set().bone_index(_bone_2);
}

std::unique_ptr<ModifierInstance> ShoulderModifier::create_instance(StateMachineInstance *owner) const
{
    return std::make_unique<ShoulderModifierInstance>(*this, owner_unit(owner));
}

ShoulderModifierInstance::ShoulderModifierInstance(const ShoulderModifier &definition, const AnimatedUnit *unit)
    : ModifierInstance(definition)
{
    vko::Object3D *bone_1 = modifier_object(definition, unit, definition.bone_1(), definition.bone_1_index());
    // Looked up only when bone 1 was found, so a pair with both bones missing is reported for the
    // first alone.
    vko::Object3D *bone_2 =
        bone_1 ? modifier_object(definition, unit, definition.bone_2(), definition.bone_2_index()) : nullptr;
    // Both chains stay null together, which is why apply tests only the first.
    if (bone_2 == nullptr)
        return;
    _chain_1 = std::make_unique<BoneChain>(unit, bone_1, definition.animatable_set());
    _chain_2 = std::make_unique<BoneChain>(unit, bone_2, definition.animatable_set());
}

bool ShoulderModifierInstance::is_kind_of(uint32_t type_id) const
{
    return type_id == TYPE_ID || ModifierInstance::is_kind_of(type_id);
}

void ShoulderModifierInstance::apply(std::span<BonePose> pose)
{
    if (_chain_1 == nullptr)
        return;
    const size_t end_1 = _chain_1->num_links() - 1;
    const size_t end_2 = _chain_2->num_links() - 1;
    _chain_1->load_pose(pose);
    _chain_2->load_pose(pose);
    _chain_1->to_world();
    _chain_2->to_world();
    // Taken before either bone turns, and from world positions, so both chains must have gone
    // through to_world.
    vko::Vector3 axis = _chain_2->world(end_2).translation() - _chain_1->world(end_1).translation();
    // Bones that nearly coincide, say 0.00005 apart, get a zero axis, since normalizing so short a
    // vector gives no dependable direction.
    axis = axis.length() < SHORTEST_AXIS ? vko::Vector3{} : axis.normalized();
    vko::GQuat q;
    // With set_rotation(90) and weight 0.5 the angle is 1.5708 * 0.5 = 0.7854, or 45 degrees.
    q.set_axis_angle(axis, _rotation * weight());
    vko::Matrix4 r;
    q.to_matrix(r);
    turn_in_place(_chain_1->world(end_1), r);
    turn_in_place(_chain_2->world(end_2), r);
    _chain_1->to_local();
    _chain_2->to_local();
    // Only the end links are written; the other links served to reach world space, and their pose
    // records stay untouched.
    _chain_1->write_to_pose(end_1, pose);
    _chain_2->write_to_pose(end_2, pose);
}

} // namespace animation

namespace vko {

void ScriptBinding<animation::ShoulderModifierInstance>::methods(ScriptMethods<animation::ShoulderModifierInstance> &m)
{
    // set_rotation(degrees)
    m.method<&animation::ShoulderModifierInstance::set_rotation>("set_rotation");
}

} // namespace vko
