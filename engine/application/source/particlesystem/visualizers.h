#pragma once

// Visualizer kinds: they turn an atom's particles into render data. The
// kinds are registered under their names; until they render, each consumes
// its element and draws nothing, so definitions that name them still load.

#include "particlesystem/creatormap.h"
#include "particlesystem/operators.h"

#include <memory>

namespace vko {
class Node;
}

namespace effects_tng {

// The visualizer registry, built once on first use (main thread only).
const CreatorMap<Visualizer> &visualizer_registry();

// The configured visualizer of a "visualizerstack" element.
std::unique_ptr<Visualizer> build_visualizer_stack(const vko::Node &node, const MoldContext &context);

} // namespace effects_tng
