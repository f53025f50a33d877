// Effect definitions as the resource database gives them: any bytes give a
// loaded definition whose atoms are whole (three stacks, one index per
// access entry, bounded counts) or an error that registers nothing of it
// (the one loaded before stays), never a crash, a failed check or a hang.

#include "particlesystem/effectmanager.h"
#include "particlesystem/effectmold.h"

#include "tests/fuzz/quietlog.h"
#include "tests/fuzz/replaycheck.h"
#include "veskox/config/node.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

size_t entries(const effects_tng::Accessor &op)
{
    effects_tng::AccessList list;
    op.access_pattern(list);
    return list.size();
}

void check_atom(const effects_tng::AtomMold &atom)
{
    check(atom._initializer && atom._simulator && atom._visualizer);
    check(0 <= atom.min_size && atom.min_size <= atom.max_size && atom.max_size <= 1000000);
    check(atom.initializer_indices.size() == entries(*atom._initializer));
    check(atom.simulator_indices.size() == entries(*atom._simulator));
    check(atom.visualizer_indices.size() == entries(*atom._visualizer));
    for (const std::vector<int32_t> *indices :
         {&atom.initializer_indices, &atom.simulator_indices, &atom.visualizer_indices})
        for (int32_t slot : *indices)
            check(slot >= 0 && size_t(slot) < atom.channels.size());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    vko::fuzz::quiet_log({&vko::ERR, &vko::WRN});
    static effects_tng::EffectManager *manager = new effects_tng::EffectManager(); // kept: one per process
    vko::Node node;
    try {
        vko::Node::parse(node, std::string(reinterpret_cast<const char *>(data), size));
    } catch (const std::exception &) {
        vko::fuzz::missed_reader("does not parse");
        return 0;
    }
    if (node.num_children() == 0)
        vko::fuzz::missed_reader("has no element to read");
    static const vko::idstring name("fuzzed");
    const auto found = manager->definitions().find(name);
    const effects_tng::EffectMold *before = found != manager->definitions().end() ? found->second.get() : nullptr;
    try {
        manager->load_node(node, name, true);
    } catch (const vko::ErrorWithCStack &) {
        // Nothing half-read stays; the definition loaded before, if any, stays whole.
        const auto kept = manager->definitions().find(name);
        check(kept != manager->definitions().end() ? kept->second.get() == before : before == nullptr);
        return 0;
    }
    const effects_tng::EffectMold &mold = *manager->definitions().at(name);
    for (const std::unique_ptr<effects_tng::AtomMold> &atom : mold.atoms)
        check_atom(*atom);
    return 0;
}
