#pragma once

// The registry of the animation resources units share: animatable sets
// (with their blend sets), animation sets, modifier definitions and state
// machines. Start-up reads the definition and state-machine paths of the
// context; anything else is read on the first request for its name, from
// the file a `character` entry names for it or else from the main resource
// database. Scripts see it as "AnimationManager".
//
// A replaced definition is retired, not freed, until shutdown: animation
// sets, instances and units hold plain pointers to what they were made
// with. Retired definitions are no longer found by name.

#include "animation/animatableset.h"
#include "animation/animationset.h"
#include "animation/modifier.h"
#include "veskox/script/scriptclass.h"
#include "veskox/utility/singleton.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vko {
class Node;
}

namespace animation {
class AnimationManager;
class StateMachine;
} // namespace animation

namespace vko {
VKO_SCRIPT_CLASS(animation::AnimationManager, "AnimationManager", NoScriptBase);
}

namespace animation {

class AnimationManager : public vko::AutoCreatedSingleton<AnimationManager>,
                         public vko::ScriptReferenceBase,
                         public vko::ScriptReference<AnimationManager> {
public:
    static constexpr uint32_t TYPE_ID = 0x8636D770;
    VKO_SCRIPT_OBJECT(AnimationManager, push_cached_handle)

    // Takes the parser choice of the context, when there is one.
    AnimationManager();
    ~AnimationManager() override;

    // Start-up: a path of five characters or more ending in ".xml" is one
    // file, any other path a directory whose configuration files are read
    // in order. Parse problems are logged, not raised.
    void load_animation_definitions(const std::string &path);
    void load_state_machines(const std::string &path);

    // In memory, else from the file a `character` entry names, else from
    // the database's entry of that name; none when nothing defines it.
    AnimatableSet *animatable_set(vko::idstring name);
    AnimationSet *animation_set(vko::idstring name);
    StateMachine *state_machine(vko::idstring name);

    // None, with an ERR line, when the set has no modifier of that name.
    Modifier *modifier(const AnimatableSet *set, vko::idstring name) const;
    // Retires a definition of the same set and name.
    void add_modifier(const AnimatableSet *set, vko::idstring name, std::unique_ptr<Modifier> modifier);

    // The children of a definition or state-machine list root, in order;
    // a state machine that fails to load raises its error.
    void apply_definitions(const vko::Node &root);
    // The file the root came from is what the machines' messages name.
    void apply_state_machines(const vko::Node &root, const std::string &file = std::string());

    // A definition file into the node, with the parser the context chooses;
    // failures propagate as the parser raises them.
    void parse_file(const std::string &path, vko::Node &node) const;
    bool use_new_parser() const;
    void set_use_new_parser(bool use);

    // The set's bone names in order; with a blend set only those it weighs
    // above 0 (all when the blend set is unknown); none for an unknown set.
    std::vector<std::string> animatable_set_bones(vko::idstring set, const vko::idstring *blend_set);

private:
    struct State;
    std::unique_ptr<State> _state;
};

} // namespace animation
