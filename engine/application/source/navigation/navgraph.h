#pragma once

// Navigation graphs: nodes joined by up to 20 links each, searched for paths
// and kept up to date with dynamic obstacles. Nodes are placed by scripts one
// link at a time (manual), in bulk (static) or as the corners of obstacles
// (dynamic). Positions are held in the graph's own frame, which the world
// matrix of an optional reference object maps to the world. A node's id is
// its slot index: stable until compress() renumbers the slots. Before it
// trusts a position or a link the graph asks the World's physics (a clearance
// box, a walk along the floor, a slam ray). The search service owns the
// graphs by name and runs their per-frame work.

#include "navigation/grid2d.h"
#include "navigation/navigationworld.h"
#include "navigation/searchgraph.h"

#include "physics/slotmask.h"
#include "veskox/math/matrix4.h"
#include "veskox/math/vector3.h"
#include "veskox/script/scripthandleclass.h"
#include "veskox/script/weakpointer.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

struct lua_State;

namespace vko {

class Archive;
class Object3D;
class Unit;

// A cast as the graph asks for it: which bodies, and the sphere's radius.
struct NavigationRaycast {
    NavigationQuery query;
    float radius = 0.0f;
};

class NavGraph;
VKO_SCRIPT_CLASS(NavGraph, "NavGraph", NoScriptBase);

class NavGraph : public ScriptHandleClass<NavGraph, 0x582AB0AC, HandlePush::CACHED> {
public:
    static constexpr int32_t MAX_LINKS = 20;

    enum NodeType : uint8_t { FREE = 0, MANUAL = 1, STATIC = 2, DYNAMIC = 3 };
    // A link with any bit set is not walked by searches.
    enum LinkFlags : uint8_t { ONE_WAY_BLOCKED = 0x1, TEMPORARILY_DISABLED = 0x2, OBSTACLE_BLOCKED = 0x4 };

    struct Link {
        int32_t target = 0;
        uint8_t flags = 0;
    };

    struct Node {
        uint8_t type = MANUAL;
        Vector3 position;
        int8_t link_count = 0;
        Link links[MAX_LINKS]; // used slots first
        int32_t island = -1;
        int32_t search_stamp = 0;
        int32_t parent = -1;
        float cost = 0.0f;
        float estimate = 0.0f;
        uint8_t closed = 0;
    };

    struct TemporaryDisable {
        int32_t a, b;
        float expiry; // game-clock seconds
    };

    struct Obstacle {
        Vector3 centre;
        float radius = 0.0f;
        int32_t corners[4] = {-1, -1, -1, -1};
    };
    // Neither the end points nor the links of one query may enter it.
    struct BlockingSphere {
        Vector3 centre;
        float radius_squared = 0.0f;
    };
    // Asked of each candidate end point, nearest first: (candidate, point),
    // both in the graph's frame.
    using CandidateFilter = std::function<bool(const Vector3 &candidate, const Vector3 &point)>;

    // The search's heuristic weight, and the nearly greedy one of its retry.
    static constexpr float SEARCH_WEIGHT = 1.4f;
    static constexpr float RETRY_WEIGHT = 100.0f;

    using ObstacleKey = std::pair<const Unit *, int32_t>;
    using NodeMap = std::multimap<Vector3, int32_t, SearchGraph::PositionOrder>;

    // Takes the ray-type mask of "body" from the physics settings.
    NavGraph();
    ~NavGraph() override;

    bool is_kind_of(uint32_t type_id) const override
    {
        return type_id == TYPE_ID || CanHaveWeakPointer::is_kind_of(type_id);
    }

    // Once a frame, paused or not: re-enables at most one temporarily
    // disabled link whose time has passed.
    void update();

    // ---- node storage, in the graph's frame

    int32_t add_node(NodeType type, const Vector3 &position);
    // Frees the slot: its links go from its neighbours. A slot without its
    // position entry (already free) is an internal error.
    void erase_node(int32_t index);
    // Exchanges two slots, renaming every reference to them.
    void swap_nodes(int32_t a, int32_t b);
    // Moves nodes from the end into the free slots until none is left;
    // pending re-enables are dropped, their links staying disabled.
    void compress();
    // The first node at exactly that position, or -1.
    int32_t find_node(const Vector3 &position) const;

    // Both ways with no flags; nothing when a already lists b. The caller
    // sees that both have room.
    void link_nodes(int32_t a, int32_t b);
    // a's entry for b only; the last slot moves into the gap.
    void unlink(int32_t a, int32_t b);
    // a to b allowed, b to a blocked.
    void set_direction(int32_t a, int32_t b);
    // On a's first link to b; nothing when there is none.
    void set_link_flags(int32_t a, int32_t b, uint8_t bits);
    void clear_link_flags(int32_t a, int32_t b, uint8_t bits);
    bool has_link(int32_t a, int32_t b) const;
    // The flags of a's link to b; -1 when there is none.
    int32_t link_flags(int32_t a, int32_t b) const;

    // ---- frames

    // The graph works in its own frame: asked for, or no reference object.
    bool local_mode() const;
    // World positions into the graph's frame and back, skipped in local mode.
    Vector3 to_graph(const Vector3 &world) const;
    Vector3 to_world(const Vector3 &graph) const;
    // Whenever a reference object is set, whatever the local mode.
    Vector3 local_to_world(const Vector3 &p) const;
    Vector3 world_to_local(const Vector3 &p) const;
    // Not owned; once deleted the graph acts as if none were set.
    void set_reference_object(Object3D *object);
    void set_local_mode(bool on) { _local_mode = on ? 1 : 0; }

    // ---- editing by position (world positions unless in local mode)

    void add_link(const Vector3 &a, const Vector3 &b);
    void remove_link(const Vector3 &a, const Vector3 &b);
    void set_one_way(const Vector3 &a, const Vector3 &b);
    // Only in local mode.
    void remove_node(const Vector3 &p);
    void clear_manual();
    void clear_static();
    void disable_temporary(const Vector3 &a, const Vector3 &b, float seconds);

    // ---- physics tests, in the frame of the positions given

    NavigationQuery make_shape_query(const char *label) const;
    // With the radius option the cast is a sphere of the sphere-cast radius.
    NavigationRaycast make_raycast(const char *label, bool radius) const;
    // The volume clearance_test asks about.
    NavigationBox clearance_box(const Vector3 &a, const Vector3 &b, bool rounded) const;
    // Nothing overlaps the body-sized volume from a to b.
    bool clearance_test(const NavigationQuery &query, const Vector3 &a, const Vector3 &b, bool rounded) const;
    // A walker could follow the floor from a to b. The cast's query picks
    // the bodies; its samples are spheres of the walk radius, whatever
    // radius the cast was made with.
    bool walk_test(const NavigationRaycast &raycast, const Vector3 &a, const Vector3 &b) const;
    // The floor under or over p, or the lower end of the slam ray.
    Vector3 slam(const Vector3 &p) const;
    // Room for a link, a free volume and a walk from node i to node j.
    bool can_link(int32_t i, int32_t j) const;
    // The script's tests, on the positions as given.
    bool shape_cast(const Vector3 &a, const Vector3 &b) const;
    bool step_test(const Vector3 &a, const Vector3 &b) const;

    // ---- static nodes, build and islands

    // A static node at p, slammed when both slam distances are set; linked
    // at the next build.
    void add_static(const Vector3 &p);
    // A lookup grid over the bounds, links for the pending static nodes,
    // islands numbered anew.
    void build_static();
    // Links node a to its neighbours where the physics allows it.
    void autolink(int32_t a);
    // The largest cosine between a to c and a's links that are not longer;
    // -1 when there is none.
    float max_alignment(int32_t a, int32_t c) const;
    // Connected parts get numbers from 1, merged parts the smallest.
    void mark_islands();

    // ---- searches and proximity, in the graph's frame

    // Four other nodes are reachable over links with no flags set.
    bool has_reach(int32_t n) const;
    // The nearest acceptable node at a distance in [inner, outer), or -1.
    int32_t find_closest(const Vector3 &point, float inner, float outer, bool clearance,
                         const std::vector<int32_t> &excluded, const std::vector<BlockingSphere> &spheres,
                         const CandidateFilter *filter) const;
    // The node at point, else the nearest acceptable one in growing rings
    // up to the limit (excluded); -1 when there is none.
    int32_t closest_node(const Vector3 &point, bool clearance, const std::vector<int32_t> &excluded,
                         const std::vector<BlockingSphere> &spheres, float limit, const CandidateFilter *filter) const;
    // Weighted A* from start to goal; on success each node's parent leads
    // back from the goal. At most _max_search_nodes pops.
    bool astar(int32_t start, int32_t goal, const std::vector<int32_t> &excluded,
               const std::vector<BlockingSphere> &spheres, float weight = SEARCH_WEIGHT);
    // from, the nodes between, to; empty when the ends find no nodes or no
    // way joins them.
    void find_path(const Vector3 &from, const Vector3 &to, const std::vector<int32_t> &excluded,
                   const std::vector<BlockingSphere> &spheres, std::vector<Vector3> &path);
    // The blocking arguments of search and find_close from the index on.
    void parse_blocking(lua_State *L, int index, std::vector<int32_t> &excluded,
                        std::vector<BlockingSphere> &spheres) const;
    // Planar distance plus twice the height difference.
    static float edge_cost(const Vector3 &p, const Vector3 &q);
    // Tests start the stamps near their wrap.
    void set_search_counter(int32_t value) { _search_counter = value; }
    int32_t search_counter() const { return _search_counter; }
    // Only find_close sets it, for the length of its call.
    void set_ignore_object(const WeakPointer<Unit> &unit) { _ignore_object = unit; }
    const WeakPointer<Unit> &ignore_object() const { return _ignore_object; }

    // ---- settings

    void set_max_search_nodes(int32_t count) { _max_search_nodes = count; }
    void set_ray_height(float low, float high, int32_t count);
    void set_slam(float up, float down);
    void set_autolink(float radius, float max_alignment);
    // A step length below 1 is a script error: the walk would never end.
    void set_walk_test_parameters(float step_length, float step_up, float max_drop, float radius);
    void set_sphere_cast_radius(float radius) { _sphere_cast_radius = radius; }
    void set_slot_mask(const SlotMask &mask) { _slot_mask = mask; }
    void set_slam_slot_mask(const SlotMask &mask) { _slam_slot_mask = mask; }
    // The text of the physics settings' ray types, both ways.
    void set_ray_type(const std::string &text);
    std::string ray_type() const;

    // ---- the save file

    // Version 3, after compress(). A graph with static nodes waiting for
    // their build is refused before anything is written.
    void write(Archive &archive);
    // Versions 1 to 3, checked in full before the graph changes; a refusal
    // is a DataError "[NavGraph] Cannot read save file -- " and the reason.
    // The offset moves the position index only. DYNAMIC nodes are erased,
    // obstacle marks cleared, islands left at -1.
    void read(Archive &archive, const Vector3 &offset = Vector3());
    // Through the file system; writes go to the user folder. A name with
    // ".." or an absolute path is refused.
    void save(const std::string &name);
    void load(const std::string &name, const Vector3 &offset = Vector3());

    // ---- what tests and later parts read

    const std::vector<Node> &nodes() const { return _nodes; }
    const NodeMap &node_map() const { return _node_map; }
    const Grid2D &lookup() const { return _lookup; }
    Grid2D &lookup() { return _lookup; }
    const std::vector<int32_t> &freelist() const { return _freelist; }
    const std::vector<TemporaryDisable> &temporary_disables() const { return _temporary_disables; }
    std::multimap<ObstacleKey, Obstacle> &obstacles() { return _obstacles; }
    std::vector<int32_t> &statics_to_link() { return _statics_to_link; }
    const Vector3 &min() const { return _min; }
    const Vector3 &max() const { return _max; }

    friend struct NavGraphProbe; // tests read the settings

    // The script methods of the build and the queries, beside their code.
    static void bind_build(ScriptMethods<NavGraph> &m);
    static void bind_queries(ScriptMethods<NavGraph> &m);
    static void bind_file(ScriptMethods<NavGraph> &m);

private:
    // The reference object's matrix, the last finite one when it is not
    // finite; null without a live reference.
    const Matrix4 *reference_matrix() const;
    // The position entry of that node, or the end.
    NodeMap::iterator entry_of(const Vector3 &position, int32_t index);
    // Every reference to the one index becomes the other and back.
    void replace_index(int32_t from, int32_t to);
    // The file after its version into this fresh graph; what the file of an
    // older version lacks comes from the current graph.
    void read_contents(Archive &archive, int32_t version, const NavGraph &current);

    std::vector<Node> _nodes;
    NodeMap _node_map;
    Grid2D _lookup;
    std::vector<int32_t> _freelist;
    std::vector<TemporaryDisable> _temporary_disables; // a min-heap on expiry
    std::multimap<ObstacleKey, Obstacle> _obstacles;
    Vector3 _min;
    Vector3 _max;
    std::vector<int32_t> _statics_to_link;
    int32_t _search_counter = 0;
    WeakPointer<Object3D> _reference_object;
    mutable Matrix4 _last_finite_reference;
    mutable bool _reference_reported = false;
    uint8_t _local_mode = 0;
    SlotMask _slot_mask = SlotMask::all();
    SlotMask _slam_slot_mask = SlotMask::all();
    uint32_t _ray_type_mask[2] = {1, 0}; // required, excluded
    float _slam_up = 0.0f;
    float _slam_down = 0.0f;
    float _autolink_radius = 1600.0f;
    float _autolink_max_alignment = 0.8f;
    float _ray_height_low = 50.0f;
    float _ray_height_high = 180.0f;
    int32_t _ray_count = 5;
    float _sphere_cast_radius = 25.0f;
    WeakPointer<Unit> _ignore_object;
    float _walk_step_up = 30.0f;
    float _walk_max_drop = 100.0f;
    float _walk_step_length = 20.0f;
    float _walk_radius = 0.0f;
    int32_t _max_search_nodes = 150;
};

} // namespace vko
