#pragma once

// Angular clustering, the search service's "cluster": things grouped by
// their bearing from a centre on the x/y plane. Neighbours on the circle of
// bearings merge into a tree, narrowest first; the tree is cut into the
// largest parts that hold at most so many things within so wide an angle.

#include "veskox/math/vector3.h"
#include "veskox/script/variant.h"

#include <cstdint>
#include <limits>
#include <vector>

struct lua_State;

namespace vko {

// One thing to cluster.
struct ClusterItem {
    // Bearing from the centre, atan2(dy, dx), radians.
    float angle = 0;
    // The element of the script's table.
    Variant value;
    // Squared 3-D distance from the centre.
    float dist2 = 0;

    // Where the script value stands: a Vector3 itself; a live unit, scene
    // object, search-map item or body where it is; anything else, or a
    // handle whose object is gone, at (0, 0, 0).
    static Vector3 position(lua_State *L, int index);
};

// A node of the merge tree. Item i's leaf has id -1 - i; ranges index the
// items sorted by angle and may run past the last item on from the first.
struct ClusterNode {
    static constexpr int32_t NONE = std::numeric_limits<int32_t>::min();

    int32_t id = 0;
    int32_t count = 0;
    int32_t first = 0;
    // Below first when the range wraps.
    int32_t last = 0;
    int32_t left = NONE;
    int32_t right = NONE;

    // The angle the range covers and its middle bearing.
    float span(const std::vector<ClusterItem> &items) const;
    float mid_angle(const std::vector<ClusterItem> &items) const;
};

// A part of the cut tree: its bearing and its range of items.
struct AngularCluster {
    float angle = 0;
    int32_t first = 0;
    int32_t last = 0;
};

namespace cluster {

// 2π as the clustering reads it, and degrees to radians.
inline constexpr float TWO_PI = 6.2831855f;
inline constexpr float RADIANS_PER_DEGREE = 0.017453292f;

// The angle from A's first item to B's last, B following A on the circle.
float merge_span(const std::vector<ClusterItem> &items, int32_t a_first, int32_t b_last);

// Search:cluster(items, centre, max_count, max_angle) with its arguments
// from `first` on: pushes the table of the cluster written last.
int script_cluster(lua_State *L, int first);

} // namespace cluster

} // namespace vko
