#pragma once

// Search graphs: point graphs that scripts assemble from links between
// positions, build once and then search for shortest paths by straight-line
// distance. Nodes come from the links' positions; the build keeps only the
// largest connected part. A point grid maps any position to a nearby node:
// sized to about three points per cell and filled so that every cell holds
// the points nearest its four corners, a lookup scans one cell. The search
// service owns the graphs by name.

#include "navigation/grid2d.h"

#include "veskox/math/vector3.h"
#include "veskox/script/scripthandleclass.h"

#include <cstdint>
#include <map>
#include <vector>

namespace vko {

class SearchPointGrid {
public:
    SearchPointGrid();

    // Before the build only: the bounds grow to take the point in.
    void add_point(const Vector3 &position, int32_t value);
    // Before the build only: the first point of the value, the last point
    // taking its place.
    void remove_point(int32_t value);
    // Sizes the grid to about three points a cell, fills it and forgets the
    // point list. A box narrower than 1 on x or y is widened to 1 about its
    // centre first, so that every corner has a place and every lookup meets
    // a real point.
    void build();

    // The value of the point nearest to p in p's cell; -1 when that cell is
    // empty or the grid was never built.
    int32_t closest(const Vector3 &p) const;
    // Appends the values of the points within r of p (strictly), ascending,
    // each once.
    void sphere_set(const Vector3 &p, float r, std::vector<int32_t> &out) const;

    bool built() const { return _built; }
    const std::vector<Grid2D::Item> &points() const { return _points; }
    const Vector3 &min() const { return _min; }
    const Vector3 &max() const { return _max; }
    const Grid2D &grid() const { return _grid; }

private:
    void fill();
    Grid2D::Item nearest_to_corner(int32_t a, int32_t b) const;
    int32_t column_of(float x) const;
    int32_t row_of(float y) const;

    bool _built = false;
    std::vector<Grid2D::Item> _points;
    Vector3 _min;
    Vector3 _max;
    Grid2D _grid;
};

class SearchGraph;
VKO_SCRIPT_CLASS(SearchGraph, "SearchGraph", NoScriptBase);

class SearchGraph : public ScriptHandleClass<SearchGraph, 0x9CDD5D38, HandlePush::CACHED> {
public:
    static constexpr int32_t MAX_LINKS = 12;
    // Indices travel as 16-bit numbers in links and parents.
    static constexpr size_t MAX_NODES = 32768;

    struct Node {
        Vector3 position;
        int16_t links[MAX_LINKS] = {};
        int16_t link_count = 0;
        int32_t stamp = -1;
        // In a search the node it was reached from (-1 for the start); in
        // the build's component pass the component's number.
        int16_t parent = -1;
        float g = 0.0f;
        float f = 0.0f;
        bool closed = false;
    };

    struct PositionOrder {
        bool operator()(const Vector3 &a, const Vector3 &b) const
        {
            if (a.x != b.x)
                return a.x < b.x;
            if (a.y != b.y)
                return a.y < b.y;
            return a.z < b.z;
        }
    };

    SearchGraph();
    ~SearchGraph() override;

    // Before the build only: links from's node to to's, making the nodes
    // that are missing; both_ways links back as well.
    void add_link(const Vector3 &from, const Vector3 &to, bool both_ways);
    int32_t add_node(const Vector3 &position);
    // Logs and drops a link beyond a node's twelfth.
    void link(int32_t from, int32_t to);
    // Once: keeps the largest connected part and builds the point grid.
    void build();
    // Nodes outside the largest part reached along outgoing links lose their
    // links and leave the point grid; the earliest part wins a tie.
    void keep_largest_component();

    // The path from `from` to `to` through the nodes nearest to them,
    // avoiding the nodes at the avoid positions (not the ends): empty when
    // there is none. The list is shared by every graph and lasts until the
    // next search.
    const std::vector<Vector3> &find_path(const Vector3 &from, const Vector3 &to, const std::vector<Vector3> &avoid);
    bool astar(int32_t start, int32_t goal, const std::vector<Vector3> &avoid);

    // Linked from the node nearest to position, in link order.
    std::vector<Vector3> neighbors(const Vector3 &position) const;
    // The node nearest to position, or (0, 0, 0) when there is none.
    Vector3 find_close(const Vector3 &position) const;
    // The nodes within radius of centre, by index.
    std::vector<Vector3> find_sphere(const Vector3 &centre, float radius) const;

    // The script call search(from, to, avoid...).
    int script_search(lua_State *L);

    const std::vector<Node> &nodes() const { return _nodes; }
    const std::map<Vector3, int32_t, PositionOrder> &node_of_position() const { return _node_of_position; }
    const SearchPointGrid &point_grid() const { return _point_grid; }
    bool built() const { return _built; }

    // The process-wide stamp counter, for tests of its wrap.
    static int32_t stamp_counter();
    static void set_stamp_counter(int32_t value);

private:
    static int32_t take_stamp();
    void check_built(int line, const char *what) const;

    std::vector<Node> _nodes;
    std::map<Vector3, int32_t, PositionOrder> _node_of_position;
    SearchPointGrid _point_grid;
    bool _built = false;
};

} // namespace vko
