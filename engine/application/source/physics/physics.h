#pragma once

// The physics world of the game, and the numbering of the collision mask
// groups that collision classes and accelerated raycast groups mark shapes
// with.

#include "veskox/utility/singleton.h"

namespace vko {

class Physics : public Singleton<Physics> {
public:
    Physics() { publish_instance(); }
};

// The next free mask group, from 10 up to 63: groups 0 to 9 are the fixed
// ones bodies set from their flags. The counter is program-wide and never
// reset; past 63 it raises "Too many mask groups. ..." and stays at 64.
// Used only while the physics settings load, on the main thread.
int allocate_mask_group();
// Back to 10, for test and fuzz runs that make settings over and over; the
// server never calls it.
void reset_mask_groups_for_tests();

} // namespace vko
