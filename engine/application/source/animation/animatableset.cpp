/*
 * Builds bones and blend sets from config nodes and answers lookups by name, alias or index.
 * AnimatableSet::load numbers the bones in child order and files each in two maps: one keeps a
 * single index per own name, the other a list of indexes per name or alias. BlendSet::load uses
 * those maps to turn names into positions in its weight vector, so the set has to be loaded before
 * a blend set is constructed on it. Finished blend sets are handed to the set, which owns them
 * from then on.
 */
#include "animation/animatableset.h"

#include "veskox/config/node.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/text.h"

#include <ostream>
#include <string>

namespace animation {

std::vector<vko::idstring> name_list(const std::string &text)
{
    std::vector<std::string> pieces;
    vko::split_string(pieces, text, " ", false);
    std::vector<vko::idstring> names;
    names.reserve(pieces.size());
    for (const std::string &piece : pieces)
        names.emplace_back(piece);
    return names;
}

// The weights get their size here, once: bones loaded into the set later would have no weight. The
// set is kept by pointer and must outlive the blend set.
BlendSet::BlendSet(const AnimatableSet &set) : _set(&set), _weights(set.num_bones(), 0.0f) {}

void BlendSet::load(const vko::Node &node)
{
    node.read_idstring(_name, vko::idstring("name"));
    const vko::idstring blend = vko::idstring("blend");
    for (const vko::Node &child : node.children()) {
        if (child.name() != blend) {
            vko::ERR << "[BlendSet] Unknown tag " << child.name().s() << " in blendset " << _name.s() << std::endl;
            continue;
        }
        // A child without a weight counts as 1, not as the 0 the bones start with.
        float weight = 1.0f;
        child.read_float(weight, vko::idstring("weight"));
        const auto set = [&](int32_t bone) {
            if (bone >= 0 && static_cast<size_t>(bone) < _weights.size()) // a bone the set lacks weighs nothing
                _weights[static_cast<size_t>(bone)] = weight;
        };
        // An alias sets each bone filed under it, the name after it only one. Later writes replace
        // earlier ones, so child order matters.
        for (vko::idstring alias : name_list(child.parameter_ref(vko::idstring("alias"))))
            for (int32_t bone : _set->alias_bones(alias))
                set(bone);
        // An unknown name gives -1, which the range check in set drops without a message.
        if (child.has_parameter(vko::idstring("name")))
            set(_set->index_of(child.parameter_idstring(vko::idstring("name"))));
    }
}

AnimatableSet::AnimatableSet() = default;
AnimatableSet::~AnimatableSet() = default;

void AnimatableSet::load(const vko::Node &node)
{
    node.read_idstring(_name, vko::idstring("name"));
    for (const vko::Node &child : node.children()) {
        // Taken before the bone is appended, so it is the position the bone will have in _bones.
        const auto index = static_cast<int32_t>(_bones.size());
        Bone bone;
        child.require_parameter(vko::idstring("name")); // the bone stays, nameless
        bone.name = child.parameter_idstring(vko::idstring("name"));
        child.read_bool(bone.root, vko::idstring("root"));
        bool alignment = false;
        child.read_bool(alignment, vko::idstring("alignment"));
        if (alignment)
            _alignment_bone = index; // the last one marked wins
        // A repeated name overwrites here but is appended in the second map: with "hand" at 3 and
        // 4, index_of gives 4 while alias_bones gives 3 and 4.
        _index_by_name[bone.name] = index;
        _bones_by_name_or_alias[bone.name].push_back(index);
        for (vko::idstring alias : name_list(child.parameter_ref(vko::idstring("alias"))))
            _bones_by_name_or_alias[alias].push_back(index);
        _bones.push_back(bone);
    }
    if (_alignment_bone == -1)
        vko::ERR << "[AnimatableSet] Animatable set " << _name.s() << " has no alignment bone." << std::endl;
}

const BlendSet *AnimatableSet::blend_set(vko::idstring name) const
{
    const auto it = _blend_sets.find(name);
    if (it != _blend_sets.end())
        return it->second.get();
    vko::ERR << "[Map] Could not find " << name.s() << " -- no such blend set" << std::endl;
    return nullptr;
}

void AnimatableSet::add_blend_set(std::unique_ptr<BlendSet> blend_set)
{
    // The blend set must not be null and must be loaded already, because its name is the key. A
    // new name creates an empty slot, so there is nothing to retire.
    std::unique_ptr<BlendSet> &slot = _blend_sets[blend_set->name()];
    if (slot)
        _retired_blend_sets.push_back(std::move(slot));
    slot = std::move(blend_set);
}

int32_t AnimatableSet::index_of(vko::idstring name) const
{
    const auto it = _index_by_name.find(name);
    return it == _index_by_name.end() ? -1 : it->second;
}

int32_t AnimatableSet::bone_index(vko::idstring name) const
{
    const std::vector<int32_t> &bones = alias_bones(name);
    if (bones.empty()) {
        vko::ERR << "[AnimatableSet] No bone named " << name.s() << " in " << _name.s() << std::endl;
        return -1;
    }
    if (bones.size() > 1)
        vko::ERR << "[AnimatableSet] More than one bone named " << name.s() << " in " << _name.s() << std::endl;
    return bones.front();
}

vko::idstring AnimatableSet::bone_name(int32_t index) const
{
    // The negative case is tested first, because the cast would turn -1 into a huge index.
    if (index < 0 || static_cast<size_t>(index) >= _bones.size())
        return vko::idstring();
    return _bones[static_cast<size_t>(index)].name;
}

const std::vector<int32_t> &AnimatableSet::alias_bones(vko::idstring name) const
{
    // Static, so that the reference returned for an unknown name stays valid after the call.
    static const std::vector<int32_t> none;
    const auto it = _bones_by_name_or_alias.find(name);
    return it == _bones_by_name_or_alias.end() ? none : it->second;
}

} // namespace animation
