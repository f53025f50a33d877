// An animation definition file as the animation manager applies it: any
// bytes give animatable sets, blend sets and animation sets whose lookups
// stay within their bones, modifier groups whose members and instances
// belong to their set, modifiers whose bones lie in their set and whose
// instances run over a pose, or the engine's error of a refused set, never a
// crash or a hang. Every input starts from a fresh manager.

#include "animation/animationmanager.h"
#include "animation/displacementmodifier.h"
#include "animation/groupmodifier.h"
#include "animation/shouldermodifier.h"
#include "tests/fuzz/quietlog.h"
#include "tests/fuzz/xmlinput.h"
#include "veskox/config/node.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

void check_set(animation::AnimatableSet &set)
{
    const auto bones = static_cast<int32_t>(set.num_bones());
    if (set.alignment_bone() < -1 || set.alignment_bone() >= bones)
        std::abort();
    for (const animation::AnimatableSet::Bone &bone : set.bones()) {
        const int32_t index = set.bone_index(bone.name);
        if (index < 0 || index >= bones || set.index_of(bone.name) < index)
            std::abort();
    }
}

void check_animations(animation::AnimationSet &set, const vko::Node &element)
{
    for (const vko::Node &anim : element.children()) {
        try {
            const animation::AnimationReference animation(set.animation(anim.parameter_idstring(vko::idstring("name"))));
            if (animation && animation->has_channel(-1))
                std::abort();
        } catch (const vko::ErrorWithCStack &) {
            // no file system here: the file cannot be read
        }
    }
}

// A group's instance has one member for each of its member definitions
// that makes an instance, each of the group's set.
void check_group(const animation::GroupModifier &group)
{
    for (const animation::Modifier *member : group.members())
        if (&member->animatable_set() != &group.animatable_set())
            std::abort();
}

// The bones the bone-moving kinds read lie in their set, or are -1.
void check_bones(const animation::Modifier &modifier)
{
    const auto bones = static_cast<int32_t>(modifier.animatable_set().num_bones());
    const auto outside = [bones](int32_t index) { return index < -1 || index >= bones; };
    if (const auto *shoulder = dynamic_cast<const animation::ShoulderModifier *>(&modifier))
        if (outside(shoulder->bone_1_index()) || outside(shoulder->bone_2_index()))
            std::abort();
    if (const auto *displacement = dynamic_cast<const animation::DisplacementModifier *>(&modifier))
        for (const animation::DisplacementModifier::Bone &bone : displacement->bones())
            if (outside(bone.index))
                std::abort();
}

// Every instance, made for no unit, fades and runs over a pose of its set.
void check_modifier(const animation::Modifier &modifier)
{
    if (const auto *group = dynamic_cast<const animation::GroupModifier *>(&modifier))
        check_group(*group);
    check_bones(modifier);
    const std::unique_ptr<animation::ModifierInstance> instance = modifier.create_instance(nullptr);
    if (instance == nullptr)
        return;
    std::vector<animation::BonePose> pose(modifier.animatable_set().num_bones());
    instance->enable(animation::ModifierInstance::DEFAULT_BLEND);
    instance->blend(0.5f);
    instance->prepare(pose);
    instance->apply(pose);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    vko::fuzz::quiet_log({&vko::ERR, &vko::WRN, &vko::INF});
    vko::Node root;
    if (!vko::fuzz::read_xml(data, size, root))
        return 0;
    const std::unique_ptr<animation::AnimationManager> manager(animation::AnimationManager::instance());
    try {
        manager->apply_definitions(root);
    } catch (const vko::ErrorWithCStack &) {
        // a refused set: what was applied before it stays usable
    }
    const vko::idstring name("name");
    for (const vko::Node &child : root.children()) {
        try {
            if (animation::AnimatableSet *set = manager->animatable_set(child.parameter_idstring(name)))
                check_set(*set);
            if (animation::AnimationSet *set = manager->animation_set(child.parameter_idstring(name)))
                check_animations(*set, child);
            const vko::idstring blend = child.parameter_idstring(name);
            const vko::idstring owner = child.parameter_idstring(vko::idstring("animatable_set"));
            manager->animatable_set_bones(owner, &blend);
            if (const animation::AnimatableSet *set = manager->animatable_set(owner))
                if (const animation::Modifier *modifier = manager->modifier(set, child.parameter_idstring(name)))
                    check_modifier(*modifier);
        } catch (const vko::ErrorWithCStack &) {
            // a definition read on request that refuses as the element above
        }
    }
    return 0;
}
