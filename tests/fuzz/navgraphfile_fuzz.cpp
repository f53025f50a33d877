// A navigation graph's save file: any bytes must load, or be refused with
// "[NavGraph] Cannot read save file -- " and leave the graph loaded before
// them as it was. A loaded graph answers searches and proximity queries over
// every node, and what it saves loads again to the same bytes.

#include "navigation/navgraph.h"
#include "veskox/files/archive.h"
#include "veskox/files/datastore.h"
#include "veskox/utility/error.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

vko::Archive over(const std::string &bytes)
{
    return vko::Archive("nav/fuzz.nav", new vko::ConstMemoryDataStore(bytes.data(), uint32_t(bytes.size()), false), 0,
                        bytes.size(), false);
}

std::string written(vko::NavGraph &graph)
{
    vko::Archive out("copy", new vko::MemoryDataStore(), 0, 0, true);
    graph.write(out);
    std::string bytes(size_t(out.size()), '\0');
    out.set_position(0, 0);
    out.checked_read(bytes.data(), uint32_t(bytes.size()));
    return bytes;
}

// A small graph that a refusal must leave as it is.
vko::NavGraph &before()
{
    static vko::NavGraph *graph = [] {
        auto *g = new vko::NavGraph();
        g->add_link({0, 0, 0}, {100, 0, 0});
        g->add_link({100, 0, 0}, {100, 100, 0});
        return g;
    }();
    return *graph;
}

void exercise(vko::NavGraph &graph)
{
    const auto &nodes = graph.nodes();
    if (nodes.empty())
        return;
    std::vector<int32_t> found;
    graph.lookup().query_sphere(nodes.front().position, 500.0f, found);
    for (int32_t value : found)
        if (value < 0 || size_t(value) >= nodes.size())
            std::abort();
    int32_t first = -1, last = -1;
    for (size_t i = 0; i < nodes.size(); ++i) {
        if (nodes[i].type == vko::NavGraph::FREE)
            continue;
        if (first < 0)
            first = int32_t(i);
        last = int32_t(i);
    }
    if (first >= 0) {
        graph.astar(first, last, {}, {});
        graph.has_reach(first);
        graph.closest_node(nodes[size_t(last)].position, false, {}, {}, 1000.0f, nullptr);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const std::string kept = written(before());
    const std::string bytes(reinterpret_cast<const char *>(data), size);
    vko::Archive in = over(bytes);
    try {
        before().read(in);
    } catch (const vko::DataError &refusal) {
        if (std::string(refusal.what()).find("[NavGraph] Cannot read save file -- ") == std::string::npos)
            std::abort();
        if (written(before()) != kept)
            std::abort();
        return 0;
    }
    vko::NavGraph loaded;
    vko::Archive again = over(bytes);
    loaded.read(again);
    exercise(loaded);
    const std::string saved = written(loaded);
    vko::NavGraph reloaded;
    vko::Archive copy = over(saved);
    reloaded.read(copy);
    if (written(reloaded) != saved)
        std::abort();
    // The graph loaded over the small one goes back to it for the next input.
    vko::Archive restore = over(kept);
    before().read(restore);
    return 0;
}
