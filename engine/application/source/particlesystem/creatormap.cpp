/*
 * Gives the creator map templates their non-template parts: the order of tuples, the reading of
 * element names and the raising of errors. A stack build first collects its names with
 * child_names, then the map, sorted by TupleOrder, turns them into creators. An empty name list,
 * an uncovered run of names or a tuple inserted twice ends in one of the raise functions.
 */
#include "particlesystem/creatormap.h"

#include "veskox/config/node.h"
#include "veskox/threads/threadmanager.h"
#include "veskox/utility/error.h"

namespace effects_tng {

namespace {

// Effect tools match these errors by their source and line.
constexpr const char *SOURCE = "engine/application/source/particlesystem/particlesystem";
constexpr int DUPLICATE_LINE = 2301;
constexpr int NOTHING_LINE = 2335;
constexpr int UNRESOLVED_LINE = 2368;

} // namespace

int32_t find_subsequence(const NameTuple &names, const NameTuple &tuple)
{
    return find_subsequence(names.data(), names.size(), tuple);
}

int32_t find_subsequence(const vko::idstring *names, size_t count, const NameTuple &tuple)
{
    if (tuple.size() > count)
        return -1;
    for (size_t i = 0; i + tuple.size() <= count; ++i) {
        size_t matched = 0;
        while (matched < tuple.size() && names[i + matched] == tuple[matched])
            ++matched;
        // For the names (a, b, a, c) and the tuple (a, c), i = 0 stops with matched at 1, and i =
        // 2 reaches 2 and is returned.
        if (matched == tuple.size())
            return int32_t(i);
    }
    return -1;
}

bool TupleOrder::operator()(const NameTuple &a, const NameTuple &b) const
{
    // Puts the empty tuple last, where resolve_part looks for it.
    if (a.size() != b.size())
        return a.size() > b.size();
    for (size_t i = 0; i < a.size(); ++i) {
        const int order = a[i].s().compare(b[i].s());
        if (order != 0)
            return order < 0;
    }
    // Equal tuples must compare false both ways, so that the map's emplace refuses the second as a
    // duplicate.
    return false;
}

void raise_duplicate_creator() { vko::raise_assertion(SOURCE, DUPLICATE_LINE, "did_insert", "Duplicate creator insert"); }

void raise_nothing_in_stack() { vko::raise_assertion(SOURCE, NOTHING_LINE, "tuple.size()", "Nothing in stack"); }

void raise_unresolved(const NameTuple &names, size_t first, size_t end)
{
    std::string text = "Failure resolving tuple (";
    for (size_t i = first; i < end; ++i)
        text += (i == first ? "" : ", ") + names[i].s();
    vko::raise_assertion(SOURCE, UNRESOLVED_LINE, "false", text + ")");
}

void check_registry_thread()
{
    const vko::ThreadManager *threads = vko::ThreadManager::instance();
    // Without a thread manager, any thread passes.
    VKO_ASSERT(threads == nullptr || vko::ThreadManager::current_thread_id() == threads->main_thread_id(),
               "Operator registries are built on the main thread");
}

void child_names(const vko::Node &stack, NameTuple &names)
{
    // build_operator_stack reuses one vector per thread, so names of the previous stack must go.
    names.clear();
    for (const vko::Node &child : stack.children())
        names.push_back(child.name());
}

} // namespace effects_tng
