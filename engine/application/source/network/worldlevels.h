#pragma once

// Publishes what levels ask of the World's units and of the network
// (scene/levelworld.h); the Application calls it once before any level is
// made, tests as they need it.

namespace vko {

void publish_world_levels();

} // namespace vko
