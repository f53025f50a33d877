/*
 * Wraps a reference to a graph and hands out its fields as they stand at each call, so a test can
 * change the graph and read again through the same probe.
 */
#pragma once

// The settings of a navigation graph that no method answers, read by tests.

#include "navigation/navgraph.h"

namespace vko {

// Holds no copy of the graph, which must outlive the probe and the references the two mask getters
// return.
struct NavGraphProbe {
    const NavGraph &g;
    float walk_radius() const { return g._walk_radius; }
    float walk_step_length() const { return g._walk_step_length; }
    float walk_step_up() const { return g._walk_step_up; }
    float walk_max_drop() const { return g._walk_max_drop; }
    float sphere_cast_radius() const { return g._sphere_cast_radius; }
    float ray_height_low() const { return g._ray_height_low; }
    float ray_height_high() const { return g._ray_height_high; }
    int32_t ray_count() const { return g._ray_count; }
    float slam_up() const { return g._slam_up; }
    float slam_down() const { return g._slam_down; }
    float autolink_radius() const { return g._autolink_radius; }
    float autolink_max_alignment() const { return g._autolink_max_alignment; }
    int32_t max_search_nodes() const { return g._max_search_nodes; }
    int32_t search_counter() const { return g._search_counter; }
    uint8_t local_mode_flag() const { return g._local_mode; }
    const SlotMask &slot_mask() const { return g._slot_mask; }
    const SlotMask &slam_slot_mask() const { return g._slam_slot_mask; }
    // The word indexes the mask array directly with no range check, so the caller must stay within
    // its bounds.
    uint32_t ray_types(int word) const { return g._ray_type_mask[word]; }
};

} // namespace vko
