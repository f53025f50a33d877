#pragma once

// The spatial-search service, known to scripts as the global "Search": it
// owns every search map, search graph and navigation graph by name, making
// each on its first request, so that scripts and scene models that use one
// name share one object. Scripts hold weak handles to them. The three kinds
// have names of their own. It also groups things by bearing (cluster),
// keeping nothing between calls.

#include "navigation/angularcluster.h"
#include "navigation/navgraph.h"
#include "navigation/searchgraph.h"
#include "navigation/searchmap.h"

#include "veskox/collections/symboltable.h"
#include "veskox/script/scriptclass.h"
#include "veskox/utility/singleton.h"

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace vko {

class ScriptSearch;
VKO_SCRIPT_CLASS(ScriptSearch, "ScriptSearch", NoScriptBase);

class ScriptSearch : public Singleton<ScriptSearch>, public ScriptReferenceBase, public ScriptReference<ScriptSearch> {
public:
    static constexpr uint32_t TYPE_ID = 0xF2FD4145;
    VKO_SCRIPT_OBJECT(ScriptSearch, push_cached_handle)

    ScriptSearch() { publish_instance(); }
    // Deletes everything it holds.
    ~ScriptSearch() override;

    // The object of the name, made on first request.
    SearchMap &map(idstring name);
    SearchGraph &graph(idstring name);
    NavGraph &nav(idstring name);
    // The map of the name, or null before its first request.
    const SearchMap *find_map(idstring name) const;
    // Once a frame, paused or not: the followed objects of every map, then
    // every navigation graph's work, each kind in name order.
    void update();
    // Before a program runs: every map and graph is deleted (handles to
    // them then see them gone) and later requests make new ones.
    void clear();

    // The merge tree of the items, sorted by angle and read as a circle:
    // the neighbours of the narrowest merged span merge first, the earliest
    // of equal spans; the root comes last. One item gives one childless node.
    static std::vector<ClusterNode> build_cluster_tree(const std::vector<ClusterItem> &items);
    // The tree cut into parts of at most max_count items spanning at most
    // max_angle radians, a split's right part first; a leaf is always a part.
    static std::vector<AngularCluster> cut_cluster_tree(const std::vector<ClusterNode> &tree,
                                                        const std::vector<ClusterItem> &items, int32_t max_count,
                                                        float max_angle);

private:
    std::map<idstring, std::unique_ptr<SearchMap>> _maps;
    std::map<idstring, std::unique_ptr<SearchGraph>> _graphs;
    std::map<idstring, std::unique_ptr<NavGraph>> _navigation_graphs;
};

} // namespace vko
