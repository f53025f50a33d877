// The folders of the engine library and of the application layer include
// downwards only: no two folders, and no longer chain of them, include each
// other, and no folder of the application includes its top (the files
// beside the folders, which include them all). Read from the sources
// themselves; tests are left out, for they may include across folders.

#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const char *const TOP = "(top)"; // the files directly in the root

// Folder -> folder it includes -> the include lines that show it, sorted.
using Graph = std::map<std::string, std::map<std::string, std::vector<std::string>>>;

struct Root {
    fs::path dir;          // whose folders are the graph's nodes
    fs::path include_dir;  // where a quoted include is looked for after the including file's own folder
    bool top_counts;       // whether the root's own files are a node above every folder
};

// The name of `#include "name"`, or empty for any other line.
std::string quoted_include(const std::string &line)
{
    size_t at = line.find_first_not_of(" \t");
    if (at == std::string::npos || line[at] != '#')
        return {};
    at = line.find_first_not_of(" \t", at + 1);
    if (at == std::string::npos || line.compare(at, 7, "include") != 0)
        return {};
    at = line.find_first_not_of(" \t", at + 7);
    if (at == std::string::npos || line[at] != '"')
        return {};
    const size_t end = line.find('"', at + 1);
    return end == std::string::npos ? std::string() : line.substr(at + 1, end - at - 1);
}

// The node a path inside the root belongs to; empty for a path outside it
// or a root file that does not count.
std::string node_of(const Root &root, const fs::path &file)
{
    const fs::path relative = file.lexically_relative(root.dir);
    if (relative.empty() || *relative.begin() == "..")
        return {};
    if (std::next(relative.begin()) == relative.end())
        return root.top_counts ? TOP : "";
    return relative.begin()->string();
}

// Where the compiler finds a quoted include: beside the including file
// first, then under the include directory.
fs::path resolve(const Root &root, const fs::path &from, const std::string &name)
{
    for (const fs::path &base : {from.parent_path(), root.include_dir}) {
        const fs::path candidate = (base / name).lexically_normal();
        if (fs::is_regular_file(candidate))
            return candidate;
    }
    return {};
}

bool is_source(const fs::path &file)
{
    const std::string name = file.filename().string();
    const bool test = name.size() > 9 && name.compare(name.size() - 9, 9, "_test.cpp") == 0;
    return !test && (file.extension() == ".h" || file.extension() == ".cpp");
}

Graph include_graph(const Root &root)
{
    Graph graph;
    for (const fs::directory_entry &entry : fs::recursive_directory_iterator(root.dir)) {
        const std::string from = node_of(root, entry.path());
        if (!entry.is_regular_file() || !is_source(entry.path()) || from.empty())
            continue;
        graph[from];
        std::ifstream in(entry.path());
        for (std::string line; std::getline(in, line);) {
            const std::string name = quoted_include(line);
            const fs::path target = name.empty() ? fs::path() : resolve(root, entry.path(), name);
            const std::string to = target.empty() ? std::string() : node_of(root, target);
            if (!to.empty() && to != from)
                graph[from][to].push_back(entry.path().lexically_relative(root.dir).string() + ": " + line);
        }
    }
    for (auto &[from, edges] : graph)
        for (auto &[to, lines] : edges)
            std::sort(lines.begin(), lines.end());
    return graph;
}

// The groups of folders that reach each other (strongly connected, more
// than one folder), each sorted, found by Tarjan's walk.
std::vector<std::vector<std::string>> include_cycles(const Graph &graph)
{
    std::map<std::string, int> index, low;
    std::vector<std::string> stack;
    std::set<std::string> on_stack;
    std::vector<std::vector<std::string>> cycles;
    std::function<void(const std::string &)> visit = [&](const std::string &node) {
        index[node] = low[node] = int(index.size());
        stack.push_back(node);
        on_stack.insert(node);
        const auto edges = graph.find(node);
        if (edges != graph.end())
            for (const auto &[next, lines] : edges->second) {
                if (index.count(next) == 0) {
                    visit(next);
                    low[node] = std::min(low[node], low[next]);
                } else if (on_stack.count(next) != 0) {
                    low[node] = std::min(low[node], index[next]);
                }
            }
        if (low[node] != index[node])
            return;
        std::vector<std::string> group;
        do {
            group.push_back(stack.back());
            on_stack.erase(stack.back());
            stack.pop_back();
        } while (group.back() != node);
        if (group.size() > 1) {
            std::sort(group.begin(), group.end());
            cycles.push_back(group);
        }
    };
    for (const auto &[node, edges] : graph)
        if (index.count(node) == 0)
            visit(node);
    std::sort(cycles.begin(), cycles.end());
    return cycles;
}

// Each group with the includes that tie it together, one line shown of each.
std::string describe(const Graph &graph, const std::vector<std::vector<std::string>> &cycles)
{
    std::string text;
    for (const std::vector<std::string> &group : cycles) {
        text += "these folders include each other:\n";
        for (const std::string &from : group)
            for (const auto &[to, lines] : graph.at(from))
                if (std::find(group.begin(), group.end(), to) != group.end())
                    text += "  " + from + " -> " + to + "  (" + lines.front() +
                            (lines.size() > 1 ? ", and " + std::to_string(lines.size() - 1) + " more" : "") + ")\n";
    }
    return text;
}

TEST(FolderGraph, NoFolderIncludesAFolderThatIncludesItBack)
{
    const fs::path source(VKO_SOURCE_DIR);
    const struct Case {
        const char *name;
        Root root;
    } cases[] = {
        // Its folders only: the render core's sources reach the root, vesko.h.
        {"engine library", {source / "engine/veskox/veskox", source / "engine/veskox", false}},
        {"application layer", {source / "engine/application/source", source / "engine/application/source", true}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Graph graph = include_graph(c.root);
        EXPECT_GT(graph.size(), 5u) << "the folders were not found under " << c.root.dir;
        const auto cycles = include_cycles(graph);
        EXPECT_TRUE(cycles.empty()) << describe(graph, cycles);
    }
}

// The walk on small graphs: a pair, a longer chain and two separate groups
// are found; a chain and a diamond, which only lead downwards, are not.
TEST(FolderGraph, CyclesAreFoundInPairsLongerChainsAndSeparateGroups)
{
    const auto graph_of = [](const std::vector<std::pair<std::string, std::string>> &edges) {
        Graph graph;
        for (const auto &[from, to] : edges) {
            graph[from][to] = {from + " includes " + to};
            graph[to];
        }
        return graph;
    };
    using Groups = std::vector<std::vector<std::string>>;
    const struct Case {
        const char *name;
        std::vector<std::pair<std::string, std::string>> edges;
        Groups cycles;
    } cases[] = {
        {"chain", {{"world", "scene"}, {"scene", "physics"}}, {}},
        {"diamond", {{"world", "scene"}, {"world", "render"}, {"render", "scene"}, {"scene", "physics"}}, {}},
        {"pair", {{"scene", "world"}, {"world", "scene"}, {"world", "physics"}}, {{"scene", "world"}}},
        {"longer chain",
         {{"scene", "navigation"}, {"navigation", "world"}, {"world", "scene"}, {"scene", "physics"}},
         {{"navigation", "scene", "world"}}},
        {"two groups",
         {{"animation", "scene"}, {"scene", "animation"}, {"render", "world"}, {"world", "render"}},
         {{"animation", "scene"}, {"render", "world"}}},
        {"joined groups",
         {{"a", "b"}, {"b", "a"}, {"b", "c"}, {"c", "d"}, {"d", "b"}},
         {{"a", "b", "c", "d"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(include_cycles(graph_of(c.edges)), c.cycles);
    }
}

// What counts as an include of another folder: quoted includes however
// spaced, resolved beside the including file first; not tests, not other
// lines, not folders outside the root.
TEST(FolderGraph, TheGraphIsReadFromTheIncludesOfTheSources)
{
    vko::testing::TempDir tree;
    tree.write("src/top.h", "#include \"scene/model.h\"\n");
    tree.write("src/scene/model.h", "#pragma once\n#include \"physics/body.h\"\n  #  include \"lua.h\"\n");
    tree.write("src/scene/model.cpp", "#include \"model.h\"\n#include <world/unit.h>\n// #include \"world/unit.h\"\n");
    tree.write("src/scene/model_test.cpp", "#include \"world/unit.h\"\n");
    tree.write("src/scene/notes.txt", "#include \"world/unit.h\"\n");
    tree.write("src/physics/body.h", "#include \"platform/actor.h\"\n");
    tree.write("src/physics/body.cpp", "#include \"body.h\"\n#include \"../top.h\"\n");
    tree.write("src/world/unit.h", "#include \"scene/model.h\"\n");
    tree.write("src/world/steam/peer.h",
               "#include \"world/unit.h\"\n#include \"physics/body.h\"\n#include \"scene/model.h\"\n");
    tree.write("platform/actor.h", "#pragma once\n");

    const std::vector<std::string> scene_includes{"world/steam/peer.h: #include \"scene/model.h\"",
                                                  "world/unit.h: #include \"scene/model.h\""};
    const Graph below_the_top{
        {"physics", {}},
        {"scene", {{"physics", {"scene/model.h: #include \"physics/body.h\""}}}},
        {"world", {{"physics", {"world/steam/peer.h: #include \"physics/body.h\""}}, {"scene", scene_includes}}},
    };
    Graph with_top = below_the_top;
    with_top[TOP]["scene"] = {"top.h: #include \"scene/model.h\""};
    with_top["physics"][TOP] = {"physics/body.cpp: #include \"../top.h\""};

    const struct Case {
        const char *name;
        bool top_counts;
        const Graph &graph;
    } cases[] = {{"with its top", true, with_top}, {"without", false, below_the_top}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Root root{tree / "src", tree / "src", c.top_counts};
        EXPECT_EQ(include_graph(root), c.graph);
    }
}

} // namespace
