#pragma once

// The World and its units as the mass-unit manager sees them. One side for
// the whole program, published by the first World: units outlive no World,
// but the manager's weak references to them may.

namespace vko {

// Publishes the side once; later calls find it published.
void publish_world_mass_units();

} // namespace vko
