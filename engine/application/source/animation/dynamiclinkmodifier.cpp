/*
 * Moves the alignment bone of a pose so that a linked object of the unit approaches a target
 * object. link() stores the two ends and builds the bone chain that apply() later fills from the
 * pose to find where the linked object stands. The target is held weakly, so apply() asks for it
 * anew each time and drops the link when it is gone. Scripts reach link and unlink through the
 * binding at the end, which checks both arguments first.
 */
#include "animation/dynamiclinkmodifier.h"

#include "animation/animatableset.h"
#include "animation/animatedunit.h"
#include "veskox/scene/object3d.h"
#include "veskox/utility/error.h"

#include <string>

namespace animation {

namespace {

// Takes rotation and position only; the other fields of the record do not enter the matrix.
vko::Matrix4 pose_matrix(const BonePose &record)
{
    vko::Matrix4 m;
    m.set_rotation_translation(record.rotation, record.position);
    return m;
}

} // namespace

std::unique_ptr<ModifierInstance> DynamicLinkModifier::create_instance(StateMachineInstance *owner) const
{
    return std::make_unique<DynamicLinkModifierInstance>(*this, owner_unit(owner));
}

// The unit is kept because the chain is not built here but at each link().
DynamicLinkModifierInstance::DynamicLinkModifierInstance(const DynamicLinkModifier &definition,
                                                         const AnimatedUnit *unit)
    : ModifierInstance(definition), _unit(unit)
{
}

bool DynamicLinkModifierInstance::is_kind_of(uint32_t type_id) const
{
    return type_id == TYPE_ID || ModifierInstance::is_kind_of(type_id);
}

void DynamicLinkModifierInstance::link(vko::Object3D *bone, vko::Object3D *target)
{
    _bone = bone;
    _target.assign(target);
    _chain.reset();
    if (_unit != nullptr) // a chain keeps pointers into its own unit's model only
        _chain = std::make_unique<BoneChain>(_unit, bone, definition().animatable_set());
}

void DynamicLinkModifierInstance::unlink()
{
    _bone = nullptr;
    _target.reset();
    _chain.reset();
}

void DynamicLinkModifierInstance::apply(std::span<BonePose> pose)
{
    if (_chain == nullptr)
        return;
    const vko::Object3D *target = _target.get();
    if (target == nullptr) {
        unlink();
        return;
    }
    const size_t root = size_t(definition().animatable_set().alignment_bone()); // -1 lands past any pose
    // An alignment index of -1 becomes the largest size_t and fails the first test. The second
    // keeps num_links() - 1 from wrapping on an empty chain.
    if (root >= pose.size() || _chain->num_links() == 0)
        return;
    _chain->load_pose(pose);
    _chain->to_world();
    // The chain was built from the linked bone, which makes its last link the linked object as
    // posed now.
    vko::Matrix4 to_target = _chain->world(_chain->num_links() - 1);
    to_target.invert();
    to_target = to_target * target->world_matrix();
    clean_fourth_column(to_target);
    // With row vectors this applies the bone's own transform first and then the move from object
    // to target. For plain translations, with the object at x = 40, the target at 150 and the bone
    // at 5, the move is 110 and the bone goes to 115; at weight 0.5 it ends at 60. The result is
    // stored as the bone's local transform, so it matches the world one when nothing above the
    // bone moves it.
    vko::Matrix4 moved = pose_matrix(pose[root]) * to_target;
    clean_fourth_column(moved);
    vko::GQuat rotation;
    rotation.from_matrix(moved);
    const float w = weight();
    pose[root].rotation.slerp(pose[root].rotation, rotation, w);
    pose[root].position = pose[root].position * (1.0f - w) + moved.translation() * w;
}

} // namespace animation

namespace vko {

namespace {

// Argument n of link, at stack index n + 1, must be a live object.
vko::Object3D *object_argument(lua_State *L, int n, const char *which)
{
    // A number or a string already raises in resolve. Null is what remains for nil, a missing
    // argument or a script object of another class.
    vko::Object3D *object = script::resolve<vko::Object3D>(L, n + 1);
    if (object == nullptr)
        throw ArgumentError("[DynamicLinkModifierInstance] link: argument " + std::to_string(n) + " (" + which +
                            ") is not an Object3D");
    return object;
}

int link(lua_State *L, animation::DynamicLinkModifierInstance &self)
{
    // Both arguments are resolved before link() runs, so a bad call leaves an existing link as it
    // was.
    vko::Object3D *bone = object_argument(L, 1, "bone");
    vko::Object3D *target = object_argument(L, 2, "target");
    self.link(bone, target);
    return 0;
}

} // namespace

void ScriptBinding<animation::DynamicLinkModifierInstance>::methods(
    ScriptMethods<animation::DynamicLinkModifierInstance> &m)
{
    // link(bone Object3D, target Object3D)
    m.custom<&link>("link");
    // unlink()
    m.method<&animation::DynamicLinkModifierInstance::unlink>("unlink");
}

} // namespace vko
