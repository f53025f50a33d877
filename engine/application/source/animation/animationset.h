#pragma once

// The named animations one kind of unit can play. Each entry names its
// file, an optional blend set and optional trigger keys; the file's bytes
// are read into the animation-file cache when the entry is made, and its
// animation is made (inflated and bound to the bones) on first request.

#include "animation/animation.h"
#include "veskox/collections/symboltable.h"
#include "veskox/script/scriptclass.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vko {
class Node;
}

namespace animation {
class AnimationSet;
}

namespace vko {
VKO_SCRIPT_CLASS(animation::AnimationSet, "AnimationSet", NoScriptBase);
}

namespace animation {

struct AnimationSetEntry {
    AnimationSetEntry(AnimationSet &owner, const AnimatableSet *skeleton);
    // Deletes the animation, even one still held, and releases the file.
    ~AnimationSetEntry();
    AnimationSetEntry(const AnimationSetEntry &) = delete;
    AnimationSetEntry &operator=(const AnimationSetEntry &) = delete;

    AnimationSet *set;
    const AnimatableSet *animatable_set;
    vko::idstring name;
    vko::idstring file;
    vko::idstring blend_set;
    std::unique_ptr<TriggerList> trigger_set;
    // While anybody holds it: deleted at its last release, so that an
    // unused file reaches the cache's pool.
    Animation *animation = nullptr;
    bool file_acquired = false;
};

class AnimationSet : public vko::ScriptReferenceBase, public vko::ScriptReference<AnimationSet> {
public:
    static constexpr uint32_t TYPE_ID = 0xE1D2D9F9;
    VKO_SCRIPT_OBJECT(AnimationSet, push_cached_handle)

    AnimationSet();
    ~AnimationSet() override;

    // Reads an "animation_set" element; its animatable set comes from the
    // animation manager (loading it when needed).
    void load(const vko::Node &node);

    vko::idstring name() const { return _name; }
    const AnimatableSet *animatable_set() const { return _animatable_set; }

    // The entry's animation with one more reference, which the caller
    // releases; none for a name the set does not hold, or in a set whose
    // animatable set is unknown.
    AnimationBase *animation(vko::idstring name);
    bool has_animation(vko::idstring name) const { return _animations.count(name) != 0; }
    const AnimationSetEntry *entry(vko::idstring name) const;
    // What a state made by a script plays. An entry of that name whose
    // animation is made reads its file again (the blend set is not used);
    // an unknown name becomes an entry of the file of that name.
    void provide(vko::idstring name, vko::idstring blend_set);

    // What scripts ask; a missing animation or channel answers as the
    // script methods document.
    float total_duration(vko::idstring animation);
    float total_displacement_amount(vko::idstring animation, int32_t bone);
    std::optional<vko::Vector3> total_displacement(vko::idstring animation, vko::idstring bone);
    vko::Vector3 position(vko::idstring animation, vko::idstring bone, float t);
    vko::GQuat rotation(vko::idstring animation, vko::idstring bone, float t);

private:
    // Bones by their own name; -1 for none.
    int32_t bone_of(vko::idstring name) const;
    // The subsets being read, outermost first.
    void read_children(const vko::Node &node, std::vector<std::string> &open_subsets);
    void read_anim(const vko::Node &node);
    void read_subset(const vko::Node &node, std::vector<std::string> &open_subsets);

    vko::idstring _name;
    const AnimatableSet *_animatable_set = nullptr;
    std::map<vko::idstring, std::unique_ptr<AnimationSetEntry>> _animations;
};

} // namespace animation
