#pragma once

// State machines loaded through the animation manager from XML text, the
// way a state-machine file gives them, in the scratch tree of the test
// character.

#include "animation/animationmanager.h"
#include "animation/statemachine.h"
#include "tests/support/animationtree.h"
#include "veskox/config/node.h"

#include <string>

namespace vko::testing {

struct MachineLoader {
    // The machine named "m" of a `state_machine` element with that content.
    animation::StateMachine &load(const std::string &content, const std::string &attributes = "")
    {
        apply("<state_machine name=\"m\" " + attributes + ">" + content + "</state_machine>");
        animation::StateMachine *machine = tree.manager.state_machine(idstring("m"));
        if (machine == nullptr)
            throw std::runtime_error("no machine m");
        return *machine;
    }
    // A state of "m" with a default state, so that loading logs nothing else.
    animation::StateMachine &load_quiet(const std::string &content, const std::string &attributes = "")
    {
        return load("<default state=\"idle\"/>" + content, attributes);
    }
    // The file named is the one the machines' messages name.
    void apply(const std::string &elements, const std::string &file = "")
    {
        Node root;
        Node::parse(root, "<state_machines>" + elements + "</state_machines>");
        tree.manager.apply_state_machines(root, file);
    }

    AnimationTree tree;
};

} // namespace vko::testing
