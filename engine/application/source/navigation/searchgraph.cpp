/*
 * Collects links between positions, builds them once into a searchable graph and answers paths,
 * neighbours and nearby nodes. add_link gives new positions a node and a point in the grid; build
 * drops nodes outside the chosen component from the grid before building it. Queries turn a
 * position into a node index through the grid, and A* then runs on indices alone. A process-wide
 * stamp tells fresh node data from an earlier search's, so nothing is reset between searches. The
 * scratch lists are shared by all graphs, so searches must run one after another.
 */
#include "navigation/searchgraph.h"

#include "veskox/script/scriptvector3.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>

#include "lua.h"

namespace vko {

namespace {

// The checks of the graph's state name this place: scripts compare the text.
// A script's call against the graph's state is refused as that call's error;
// the point grid's own checks guard the graph's use of it.
constexpr const char SOURCE[] = "engine/application/source/unitsearch";
// These numbers are part of the refusal texts and do not follow the lines of the code; moving code
// must leave them as they are.
constexpr int ADD_LINK_LINE = 475;
constexpr int BUILD_LINE = 514;
constexpr int SEARCH_LINE = 568;
constexpr int NEIGHBORS_LINE = 611;
constexpr int FIND_CLOSE_LINE = 625;
constexpr int FIND_SPHERE_LINE = 640;
constexpr int ADD_POINT_LINE = 238;
constexpr int REMOVE_POINT_LINE = 247;

constexpr int32_t POINTS_PER_CELL = 3;
// The corner search gives up after this many rings.
constexpr int32_t RING_LIMIT = 9999;
// The least width and depth of a point grid's box.
constexpr float LEAST_EXTENT = 1.0f;
// Stands for a corner that does not fit an int32_t; a point with such a corner is not filed.
constexpr int32_t NO_CORNER = std::numeric_limits<int32_t>::min();

// Process-wide, as every search and component pass of every graph takes the
// next one.
int32_t stamp_count = 0;
// Every graph, so that a wrap of the counter can clear their stamps.
std::vector<SearchGraph *> &live_graphs()
{
    // Made on first use, so that a graph constructed during static initialisation finds the list
    // ready.
    static std::vector<SearchGraph *> graphs;
    return graphs;
}

struct OpenEntry {
    float f;
    int16_t node;
};
// Smallest f on top. An object rather than a function, so that the heap
// steps inline the comparison instead of calling through a pointer.
struct Later {
    // The standard heap functions keep the greatest element in front, so the comparison is turned
    // round to bring the smallest f there.
    bool operator()(const OpenEntry &a, const OpenEntry &b) const { return a.f > b.f; }
};
constexpr Later later;

// Scratch lists shared by every graph: emptied and refilled by each call, so
// that a warm search allocates nothing beyond its result table.
std::vector<OpenEntry> open_list;
std::vector<Vector3> avoid_list;
std::vector<Vector3> path;
// Private to sphere_set, while callers collect its result in found_values. One list for both would
// be cleared while it is being filled.
std::vector<int32_t> sphere_values;
std::vector<int32_t> found_values;

// Rounds to the nearest whole number with halves going up: 1.6 gives 2 and 2.5 gives 3. NaN and
// values beyond the range fail the comparison and give NO_CORNER, because casting them would be
// undefined.
int32_t nearest_corner(double value)
{
    const double corner = std::floor(value + 0.5);
    if (corner >= -2147483648.0 && corner < 2147483648.0)
        return static_cast<int32_t>(corner);
    return NO_CORNER;
}

float planar_squared(const Vector3 &a, float x, float y) { return (a.x - x) * (a.x - x) + (a.y - y) * (a.y - y); }

// Widens a thin side about its centre: 3 to 3 becomes 2.5 to 3.5. Points on one line or in one
// place would otherwise give a width of zero to divide by.
void widen(float &low, float &high)
{
    if (high - low >= LEAST_EXTENT)
        return;
    const float centre = 0.5f * (low + high);
    low = centre - 0.5f * LEAST_EXTENT;
    high = centre + 0.5f * LEAST_EXTENT;
}

} // namespace

// The box starts inside out, so the first point added sets both of its ends.
SearchPointGrid::SearchPointGrid()
    : _min(FLT_MAX, FLT_MAX, FLT_MAX), _max(-FLT_MAX, -FLT_MAX, -FLT_MAX), _grid(Grid2D::Empty{})
{
}

void SearchPointGrid::add_point(const Vector3 &position, int32_t value)
{
    VKO_ASSERT_AT(SOURCE, ADD_POINT_LINE, !_built, "Cannot add points to built grid.");
    _min = Vector3(std::min(_min.x, position.x), std::min(_min.y, position.y), std::min(_min.z, position.z));
    _max = Vector3(std::max(_max.x, position.x), std::max(_max.y, position.y), std::max(_max.z, position.z));
    _points.push_back({position, value});
}

// Moves the last point into the gap, so the order of points is not kept. The box is not shrunk
// either: the built grid still spans the removed points.
void SearchPointGrid::remove_point(int32_t value)
{
    VKO_ASSERT_AT(SOURCE, REMOVE_POINT_LINE, !_built, "Cannot remove points from built grid.");
    for (Grid2D::Item &point : _points) {
        if (point.value == value) {
            point = _points.back();
            _points.pop_back();
            return;
        }
    }
}

void SearchPointGrid::build()
{
    widen(_min.x, _max.x);
    widen(_min.y, _max.y);
    // Aims at one cell for every three points. Each step splits the side whose cells are longer:
    // 36 points in a box 40 wide and 10 deep need 12 cells and end at 6 columns by 2 rows. Fewer
    // than six points stay in a single cell.
    const int32_t target = int32_t(_points.size()) / POINTS_PER_CELL;
    int32_t cols = 1, rows = 1;
    const float width = _max.x - _min.x, depth = _max.y - _min.y;
    while (int64_t(cols) * rows < target) {
        if (depth / float(rows) > width / float(cols))
            ++rows;
        else
            ++cols;
    }
    _grid = Grid2D(_min, _max, Grid2D::Cells{cols, rows});
    fill();
    // The cells hold their own copies now, so the list and its memory can go.
    _points.clear();
    _points.shrink_to_fit();
    _built = true;
}

// Files each point into the cells around its nearest corner, up to four, and then gives each
// corner without a point the nearest one found. This is what lets closest read a single cell:
// points just across a border are in it too, and no cell stays empty beside a bare corner.
void SearchPointGrid::fill()
{
    const int32_t cols = _grid.cells_x(), rows = _grid.cells_y();
    const auto file_around = [this, cols, rows](int32_t i, int32_t j, const Grid2D::Item &point) {
        const int32_t around[4][2] = {{i - 1, j - 1}, {i - 1, j}, {i, j - 1}, {i, j}};
        for (const auto &[c, r] : around)
            if (c >= 0 && c < cols && r >= 0 && r < rows)
                _grid.cell(c, r).items.push_back(point);
    };
    // Corners, not cells, so there is one more in each direction than there are cells.
    std::vector<bool> occupied(size_t(cols + 1) * size_t(rows + 1), false);
    const double width = double(_max.x) - double(_min.x), depth = double(_max.y) - double(_min.y);
    for (const Grid2D::Item &point : _points) {
        // For a width of 10 and 5 columns, a point 3.2 from the left gives 1.6 and so corner 2,
        // whose neighbours are columns 1 and 2.
        const int32_t i = nearest_corner(((double(point.position.x) - double(_min.x)) / width) * cols);
        const int32_t j = nearest_corner(((double(point.position.y) - double(_min.y)) / depth) * rows);
        if (i >= 0 && i <= cols && j >= 0 && j <= rows)
            occupied[size_t(i) * size_t(rows + 1) + size_t(j)] = true;
        if (i != NO_CORNER && j != NO_CORNER)
            file_around(i, j, point);
    }
    // Runs after all points are filed, as it searches the cells. The search returns a copy, which
    // matters because filing it can grow the very lists it was found in.
    for (int32_t i = 0; i <= cols; ++i)
        for (int32_t j = 0; j <= rows; ++j)
            if (!occupied[size_t(i) * size_t(rows + 1) + size_t(j)])
                file_around(i, j, nearest_to_corner(i, j));
}

// Looks outward from the corner in square rings of cells and answers the nearest point, by x and y
// only, of the first ring that holds one. Ring 0 is the four cells that touch the corner; for a =
// 2, ring 1 spans columns 0 to 3.
Grid2D::Item SearchPointGrid::nearest_to_corner(int32_t a, int32_t b) const
{
    const int32_t cols = _grid.cells_x(), rows = _grid.cells_y();
    const float x = _min.x + (float(a) / float(cols)) * (_max.x - _min.x);
    const float y = _min.y + (float(b) / float(rows)) * (_max.y - _min.y);
    for (int32_t k = 0; k < RING_LIMIT; ++k) {
        const int32_t c0 = a - 1 - k, c1 = a + k, r0 = b - 1 - k, r1 = b + k;
        const Grid2D::Item *best = nullptr;
        float best_distance = 0.0f;
        const auto scan = [&](int32_t c, int32_t r) {
            if (c < 0 || c >= cols || r < 0 || r >= rows)
                return;
            for (const Grid2D::Item &point : _grid.cell(c, r).items) {
                const float distance = planar_squared(point.position, x, y);
                // The strict comparison keeps the point met first when two are equally far.
                if (best == nullptr || distance < best_distance) {
                    best = &point;
                    best_distance = distance;
                }
            }
        };
        // Only the outline is new in each ring: its first and last rows are read whole, the rows
        // between only at their two ends.
        for (int32_t r = r0; r <= r1; ++r) {
            if (r == r0 || r == r1) {
                for (int32_t c = c0; c <= c1; ++c)
                    scan(c, r);
            } else {
                scan(c0, r);
                scan(c1, r);
            }
        }
        if (best != nullptr)
            return *best;
        if (c0 <= 0 && c1 >= cols - 1 && r0 <= 0 && r1 >= rows - 1)
            break; // the ring holds the whole grid: the later ones find nothing either
    }
    return {Vector3(0, 0, 0), 0};
}

// Maps a coordinate to its column and clamps it, so a position outside the box uses the border
// cell. With a box from 0 to 10 and 5 columns, 3.2 gives column 1, and 12 gives 6, clamped to 4.
int32_t SearchPointGrid::column_of(float x) const
{
    return std::clamp(truncated(((x - _min.x) * float(_grid.cells_x())) / (_max.x - _min.x)), 0,
                      _grid.cells_x() - 1);
}

int32_t SearchPointGrid::row_of(float y) const
{
    return std::clamp(truncated(((y - _min.y) * float(_grid.cells_y())) / (_max.y - _min.y)), 0,
                      _grid.cells_y() - 1);
}

// Reads only the cell under the position and compares distances in all three dimensions, the
// earlier point winning a tie. Answers -1 when the grid has no cells or the cell has no points.
int32_t SearchPointGrid::closest(const Vector3 &p) const
{
    if (_grid.cells().empty())
        return -1;
    int32_t best = -1;
    float best_distance = 0.0f;
    for (const Grid2D::Item &point : _grid.cell(column_of(p.x), row_of(p.y)).items) {
        const float distance = (point.position - p).length_squared();
        if (best < 0 || distance < best_distance) {
            best = point.value;
            best_distance = distance;
        }
    }
    return best;
}

// Appends to out without clearing it, in ascending order of value. The cells under the sphere's
// square are read, and a point exactly at the radius is left out.
void SearchPointGrid::sphere_set(const Vector3 &p, float r, std::vector<int32_t> &out) const
{
    sphere_values.clear();
    if (!_grid.cells().empty()) {
        const float r2 = r * r;
        const int32_t c0 = column_of(p.x - r), c1 = column_of(p.x + r);
        const int32_t r0 = row_of(p.y - r), r1 = row_of(p.y + r);
        for (int32_t c = c0; c <= c1; ++c)
            for (int32_t row = r0; row <= r1; ++row)
                for (const Grid2D::Item &point : _grid.cell(c, row).items)
                    if (r2 > (point.position - p).length_squared())
                        sphere_values.push_back(point.value);
        // A point is filed in several cells and can be met more than once, so the values are
        // sorted and the repeats dropped.
        std::sort(sphere_values.begin(), sphere_values.end());
        sphere_values.erase(std::unique(sphere_values.begin(), sphere_values.end()), sphere_values.end());
    }
    out.insert(out.end(), sphere_values.begin(), sphere_values.end());
}

SearchGraph::SearchGraph() { live_graphs().push_back(this); }

// Leaves the registry, or take_stamp would write to the nodes of a deleted graph when the counter
// wraps.
SearchGraph::~SearchGraph()
{
    std::vector<SearchGraph *> &graphs = live_graphs();
    graphs.erase(std::remove(graphs.begin(), graphs.end(), this), graphs.end());
}

int32_t SearchGraph::stamp_counter() { return stamp_count; }

void SearchGraph::set_stamp_counter(int32_t value) { stamp_count = value; }

// Hands out the counter's value and moves it on. At the greatest int32_t it starts again from 0,
// after marking each node of each live graph with -1, a value that counting up from 0 does not
// give.
int32_t SearchGraph::take_stamp()
{
    if (stamp_count == std::numeric_limits<int32_t>::max()) {
        // Old stamps could meet new ones after the wrap: every node is made new.
        for (SearchGraph *graph : live_graphs())
            for (Node &node : graph->_nodes)
                node.stamp = -1;
        stamp_count = 0;
    }
    return stamp_count++;
}

void SearchGraph::check_built(int line, const char *what) const
{
    VKO_CHECK_ARGUMENT_AT(SOURCE, line, _built, "Must build before " << what << ".");
}

void SearchGraph::add_link(const Vector3 &from, const Vector3 &to, bool both_ways)
{
    VKO_CHECK_ARGUMENT_AT(SOURCE, ADD_LINK_LINE, !_built, "Cannot add to built search graph.");
    const auto found_from = _node_of_position.find(from);
    const auto found_to = _node_of_position.find(to);
    // Both ends are looked up before either is made, so a refusal for lack of room leaves the
    // graph unchanged instead of with one stray node.
    const size_t new_nodes = size_t(found_from == _node_of_position.end()) + size_t(found_to == _node_of_position.end());
    if (_nodes.size() + new_nodes > MAX_NODES) // refused before the first node is made
        raise_argument_error(SourceLocation::current(), "_nodes.size() < 32768",
                        "Search graph cannot hold more than 32768 nodes.");
    const int32_t a = found_from != _node_of_position.end() ? found_from->second : add_node(from);
    const int32_t b = found_to != _node_of_position.end() ? found_to->second : add_node(to);
    link(a, b);
    if (both_ways)
        link(b, a);
}

// The index serves as the node's name everywhere: in the position map, as the grid's value and in
// the links. With 32768 nodes the last index is 32767, the greatest that the int16_t links and
// parents can hold.
int32_t SearchGraph::add_node(const Vector3 &position)
{
    VKO_ASSERT(_nodes.size() < 32768, "Search graph cannot hold more than 32768 nodes.");
    const int32_t index = int32_t(_nodes.size());
    Node &node = _nodes.emplace_back();
    node.position = position;
    _node_of_position[position] = index;
    _point_grid.add_point(position, index);
    return index;
}

// A link beyond the limit is logged and dropped, not raised as an error. With both_ways one
// direction can therefore be kept while the other is lost.
void SearchGraph::link(int32_t from, int32_t to)
{
    Node &node = _nodes[size_t(from)];
    if (node.link_count < MAX_LINKS) {
        node.links[node.link_count++] = int16_t(to);
        return;
    }
    ERR << "[SearchGraph] Node cannot have more than " << MAX_LINKS << " links." << std::endl;
}

void SearchGraph::build()
{
    VKO_CHECK_ARGUMENT_AT(SOURCE, BUILD_LINE, !_built, "Cannot build search graph twice.");
    // Must come before the grid is built, since remove_point refuses a built grid.
    keep_largest_component();
    // A graph without links has no points to give the grid a box, so its grid stays unbuilt and
    // closest answers -1.
    if (!_nodes.empty())
        _point_grid.build();
    _built = true;
}

// Sorts the nodes into components and keeps the largest one. Links are followed only in their own
// direction, so a node belongs to the first walk that reaches it: after one-way links A to B and C
// to A, the walk from A takes A and B, and C is left as a component of one.
void SearchGraph::keep_largest_component()
{
    const int32_t stamp = take_stamp();
    std::vector<int32_t> sizes;
    std::vector<int32_t> walk;
    for (size_t start = 0; start < _nodes.size(); ++start) {
        if (_nodes[start].stamp == stamp)
            continue;
        const int16_t component = int16_t(sizes.size());
        int32_t size = 0;
        _nodes[start].stamp = stamp;
        walk.assign(1, int32_t(start));
        while (!walk.empty()) {
            Node &node = _nodes[size_t(walk.back())];
            walk.pop_back();
            // The parent field is borrowed for the component number; a later search sets it anew
            // on each node it reaches.
            node.parent = component;
            ++size;
            for (int16_t i = 0; i < node.link_count; ++i) {
                Node &next = _nodes[size_t(node.links[i])];
                if (next.stamp != stamp) {
                    // Stamped when pushed rather than when popped, so a node with several links to
                    // it is walked and counted once.
                    next.stamp = stamp;
                    walk.push_back(node.links[i]);
                }
            }
        }
        sizes.push_back(size);
    }
    if (sizes.empty())
        return;
    // The first of equal components wins: sizes 3, 5, 5 choose component 1.
    const int16_t winner = int16_t(std::max_element(sizes.begin(), sizes.end()) - sizes.begin());
    for (size_t i = 0; i < _nodes.size(); ++i) {
        if (_nodes[i].parent != winner) {
            // The other nodes lose their links and their point in the grid, so no query starts
            // from them. They stay in the list, because removing them would shift the indices that
            // links refer to.
            _nodes[i].link_count = 0;
            _point_grid.remove_point(int32_t(i));
        }
    }
}

// A* over the links with straight-line lengths as costs. On true, the parents lead from goal back
// to start, whose parent is -1; they hold until another search or component pass rewrites them.
bool SearchGraph::astar(int32_t start, int32_t goal, const std::vector<Vector3> &avoid)
{
    const int32_t stamp = take_stamp();
    // Avoided nodes are stamped and closed beforehand, so the search treats them as finished and
    // never enters them. Positions that match no node exactly are ignored, and start and goal are
    // exempt, as closing them would make each path impossible.
    for (const Vector3 &position : avoid) {
        const auto found = _node_of_position.find(position);
        if (found == _node_of_position.end() || found->second == start || found->second == goal)
            continue;
        Node &node = _nodes[size_t(found->second)];
        node.stamp = stamp;
        node.closed = true;
    }
    const Vector3 &target = _nodes[size_t(goal)].position;
    Node &first = _nodes[size_t(start)];
    first.stamp = stamp;
    first.parent = -1;
    first.g = 0.0f;
    // The straight line to the target is never longer than a path made of straight links, so the
    // estimate doesn't hide a shorter path.
    first.f = (first.position - target).length();
    first.closed = false;
    open_list.clear();
    open_list.push_back({first.f, int16_t(start)});
    while (!open_list.empty()) {
        std::pop_heap(open_list.begin(), open_list.end(), later);
        const int16_t e = open_list.back().node;
        open_list.pop_back();
        // Tested when the goal is taken from the heap, not when it is first reached, since a
        // cheaper way to it could still be waiting.
        if (e == goal)
            return true;
        Node &node = _nodes[size_t(e)];
        if (node.closed)
            continue; // an older entry of a node reached again more cheaply
        node.closed = true;
        for (int16_t i = 0; i < node.link_count; ++i) {
            const int16_t k = node.links[i];
            Node &next = _nodes[size_t(k)];
            const float g = node.g + (next.position - node.position).length();
            // A different stamp means that the node's other fields are left from an earlier use
            // and must not be read.
            if (next.stamp != stamp) {
                next.stamp = stamp;
                next.closed = false;
            } else if (next.closed || !(g < next.g)) {
                continue;
            }
            next.parent = e;
            next.g = g;
            next.f = g + (next.position - target).length();
            // A cheaper way adds a second entry instead of changing the first one inside the heap.
            // If a node waits with f = 12 and then f = 10, the 10 is taken first and closes it,
            // and the 12 is skipped later.
            open_list.push_back({next.f, k});
            std::push_heap(open_list.begin(), open_list.end(), later);
        }
    }
    return false;
}

// Starts and ends at the given positions, with the nodes between them: from, start, ..., goal, to.
// When both lie nearest to one node the path has three positions, and it is empty when there is no
// way. The result is the shared scratch list, so it lasts only until the next search of any graph.
const std::vector<Vector3> &SearchGraph::find_path(const Vector3 &from, const Vector3 &to,
                                                   const std::vector<Vector3> &avoid)
{
    path.clear();
    const int32_t start = _point_grid.closest(from), goal = _point_grid.closest(to);
    if (start < 0 || goal < 0 || !astar(start, goal, avoid))
        return path;
    path.push_back(to);
    // Parents run from the goal backwards, so the path is collected from its end and reversed.
    for (int32_t n = goal; n != -1; n = _nodes[size_t(n)].parent)
        path.push_back(_nodes[size_t(n)].position);
    path.push_back(from);
    std::reverse(path.begin(), path.end());
    return path;
}

std::vector<Vector3> SearchGraph::neighbors(const Vector3 &position) const
{
    check_built(NEIGHBORS_LINE, "neighbors");
    std::vector<Vector3> out;
    // The position need not be a node; the links are those of the node that the grid finds for it.
    const int32_t n = _point_grid.closest(position);
    if (n < 0)
        return out;
    const Node &node = _nodes[size_t(n)];
    for (int16_t i = 0; i < node.link_count; ++i)
        out.push_back(_nodes[size_t(node.links[i])].position);
    return out;
}

Vector3 SearchGraph::find_close(const Vector3 &position) const
{
    check_built(FIND_CLOSE_LINE, "find_close");
    const int32_t n = _point_grid.closest(position);
    // A graph with no points answers the origin, which a caller can't tell from a node that lies
    // there.
    return n < 0 ? Vector3(0, 0, 0) : _nodes[size_t(n)].position;
}

std::vector<Vector3> SearchGraph::find_sphere(const Vector3 &centre, float radius) const
{
    check_built(FIND_SPHERE_LINE, "find_sphere");
    found_values.clear();
    _point_grid.sphere_set(centre, radius, found_values);
    std::vector<Vector3> out;
    out.reserve(found_values.size());
    for (const int32_t n : found_values)
        out.push_back(_nodes[size_t(n)].position);
    return out;
}

namespace {

// Leaves one new table on the stack, counted from 1 as Lua does; no positions give an empty table
// rather than nil.
int push_positions(lua_State *L, const std::vector<Vector3> &positions)
{
    lua_createtable(L, int(positions.size()), 0);
    for (size_t i = 0; i < positions.size(); ++i) {
        script::push_vector3(L, positions[i]);
        lua_rawseti(L, -2, int(i + 1));
    }
    return 1;
}

} // namespace

int SearchGraph::script_search(lua_State *L)
{
    check_built(SEARCH_LINE, "search");
    // Answered before the arguments are read, so on an empty graph even wrong ones give an empty
    // table.
    if (_nodes.empty())
        return push_positions(L, {});
    const Vector3 from = script::vector3_at(L, 2);
    const Vector3 to = script::vector3_at(L, 3);
    avoid_list.clear();
    const int top = lua_gettop(L);
    // Each form advances by its own length: in search(a, b, p, 'sphere', c, 5) the position p
    // takes index 4, and the sphere takes 5 to 7.
    for (int i = 4; i <= top;) {
        if (const Vector3 *at = script::find_vector3(L, i)) {
            avoid_list.push_back(*at);
            ++i;
        } else if (lua_type(L, i) == LUA_TSTRING && std::strcmp(lua_tostring(L, i), "sphere") == 0) {
            const Vector3 centre = script::vector3_at(L, i + 1);
            // A missing radius reads as 0, and as no squared distance is below 0, such a sphere
            // avoids nothing.
            const float radius = float(lua_tonumber(L, i + 2));
            found_values.clear();
            _point_grid.sphere_set(centre, radius, found_values);
            // The nodes are passed on as positions, the form in which find_path takes them; astar
            // looks them up again.
            for (const int32_t n : found_values)
                avoid_list.push_back(_nodes[size_t(n)].position);
            i += 3;
        } else {
            ++i; // neither a position nor a sphere: passed over
        }
    }
    return push_positions(L, find_path(from, to, avoid_list));
}

namespace {

bool finite(const Vector3 &v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

int add_link(lua_State *L, SearchGraph &self)
{
    const Vector3 from = script::vector3_at(L, 2), to = script::vector3_at(L, 3);
    // Positions are the keys of the node map and span the point grid's box:
    // NaN breaks the one's order, an infinity the other's corners.
    VKO_CHECK_ARGUMENT(finite(from) && finite(to),
                       "[SearchGraph] add_link: " << from << " to " << to << " is not finite");
    // A missing third argument reads as false, so a link goes one way unless the script asks for
    // both.
    self.add_link(from, to, lua_toboolean(L, 4) != 0);
    return 0;
}

int build(lua_State *, SearchGraph &self)
{
    self.build();
    return 0;
}

int search(lua_State *L, SearchGraph &self) { return self.script_search(L); }

int neighbors(lua_State *L, SearchGraph &self) { return push_positions(L, self.neighbors(script::vector3_at(L, 2))); }

int find_close(lua_State *L, SearchGraph &self)
{
    return script::return_vector3(L, self.find_close(script::vector3_at(L, 2)));
}

int find_sphere(lua_State *L, SearchGraph &self)
{
    // A radius left out reads as 0 and finds nothing.
    return push_positions(L, self.find_sphere(script::vector3_at(L, 2), float(lua_tonumber(L, 3))));
}

} // namespace

void ScriptBinding<SearchGraph>::methods(ScriptMethods<SearchGraph> &m)
{
    m.custom<&add_link>("add_link");       // add_link(from, to[, both_ways])
    m.custom<&build>("build");             // build()
    m.custom<&search>("search");           // search(from, to[, avoid...]) -> {Vector3, ...}
    m.custom<&neighbors>("neighbors");     // neighbors(position) -> {Vector3, ...}
    m.custom<&find_close>("find_close");   // find_close(position) -> Vector3
    m.custom<&find_sphere>("find_sphere"); // find_sphere(centre, radius) -> {Vector3, ...}
}

} // namespace vko
