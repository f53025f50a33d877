// A state-machine file as the animation manager applies it: any bytes give
// machines whose state names are sorted by their bytes and map to their
// indices and back, whose states play in segments the machine has, and
// whose segments have earlier parents, or the engine's error of a refused
// machine, never a crash or a hang. Every input starts from a fresh manager.

#include "animation/animationmanager.h"
#include "animation/statemachine.h"
#include "tests/fuzz/quietlog.h"
#include "tests/fuzz/xmlinput.h"
#include "veskox/config/node.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

void check_segments(const animation::StateMachine &machine, const std::vector<int32_t> &segments)
{
    const auto count = static_cast<int32_t>(machine.segment_names().size());
    for (size_t i = 0; i < segments.size(); ++i)
        if (segments[i] < 0 || segments[i] >= count || (i > 0 && segments[i] < segments[i - 1]))
            std::abort();
}

void check(const animation::StateMachine &machine)
{
    const std::vector<int32_t> &parents = machine.segment_parents();
    if (parents.size() != machine.segment_names().size() || parents.empty())
        std::abort();
    for (size_t i = 0; i < parents.size(); ++i)
        if (parents[i] < -1 || parents[i] >= static_cast<int32_t>(i))
            std::abort();
    const std::vector<vko::idstring> &names = machine.state_names();
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0 && std::strcmp(names[i - 1].c_str(), names[i].c_str()) >= 0)
            std::abort();
        if (machine.state_name_to_index(names[i]) != static_cast<int32_t>(i))
            std::abort();
    }
    for (const auto &[name, state] : machine.states()) {
        if (machine.state_name_to_index(name) < 0 || state->segments.empty())
            std::abort();
        check_segments(machine, state->segments);
        check_segments(machine, state->muted_segments);
    }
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
        manager->apply_state_machines(root);
    } catch (const vko::ErrorWithCStack &) {
        // a refused machine: those before it stay loaded
    }
    for (const vko::Node &child : root.children()) {
        try {
            if (const animation::StateMachine *machine =
                    manager->state_machine(child.parameter_idstring(vko::idstring("name"))))
                check(*machine);
        } catch (const vko::ErrorWithCStack &) {
            // a machine read on request that refuses as the element above
        }
    }
    return 0;
}
