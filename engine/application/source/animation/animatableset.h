#pragma once

// A skeleton description: the ordered bones that animations, blend sets,
// modifiers and the blender address by index, the names and aliases each
// bone is found under, the root flags and the alignment bone whose motion
// carries the unit. Blend sets give every bone of a set a weight.

#include "veskox/collections/symboltable.h"

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace vko {
class Node;
}

namespace animation {

class AnimatableSet;

// Per-bone weights of an animatable set: what an animation with this blend
// set moves. Bones the set does not name weigh 0.
class BlendSet {
public:
    explicit BlendSet(const AnimatableSet &set);

    // Reads a "blend_set" element: its name and its "blend" children.
    void load(const vko::Node &node);

    vko::idstring name() const { return _name; }
    const AnimatableSet &animatable_set() const { return *_set; }
    const std::vector<float> &weights() const { return _weights; }

private:
    vko::idstring _name;
    const AnimatableSet *_set;
    std::vector<float> _weights;
};

class AnimatableSet {
public:
    struct Bone {
        uint32_t word = 0;
        vko::idstring name;
        bool root = false;
    };

    AnimatableSet();
    ~AnimatableSet();
    AnimatableSet(const AnimatableSet &) = delete;
    AnimatableSet &operator=(const AnimatableSet &) = delete;

    // Reads an "animatable_set" element: every child is one bone.
    void load(const vko::Node &node);

    vko::idstring name() const { return _name; }
    const std::vector<Bone> &bones() const { return _bones; }
    size_t num_bones() const { return _bones.size(); }
    // -1 when no bone is marked as the alignment bone.
    int32_t alignment_bone() const { return _alignment_bone; }

    // The blend set of that name; none, with an ERR line, when the set has
    // no such blend set.
    const BlendSet *blend_set(vko::idstring name) const;
    // Replaces a blend set of the same name, which is retired, not freed:
    // animations made with it still point at it.
    void add_blend_set(std::unique_ptr<BlendSet> blend_set);

    // The last bone whose own name this is, -1 for none; no messages.
    int32_t index_of(vko::idstring name) const;
    int32_t find_bone_index(vko::idstring name) const { return index_of(name); }
    // The first bone filed under the name or alias, logging when there is
    // none (-1) or more than one.
    int32_t bone_index(vko::idstring name) const;
    // The empty name outside the bones.
    vko::idstring bone_name(int32_t index) const;
    // Every bone filed under the name or alias, in bone order.
    const std::vector<int32_t> &alias_bones(vko::idstring name) const;

private:
    vko::idstring _name;
    std::map<vko::idstring, int32_t> _index_by_name;
    std::map<vko::idstring, std::vector<int32_t>> _bones_by_name_or_alias;
    std::vector<Bone> _bones;
    int32_t _alignment_bone = -1;
    std::map<vko::idstring, std::unique_ptr<BlendSet>> _blend_sets;
    std::vector<std::unique_ptr<BlendSet>> _retired_blend_sets;
};

// The names of a blank-separated list, without empty ones.
std::vector<vko::idstring> name_list(const std::string &text);

} // namespace animation
