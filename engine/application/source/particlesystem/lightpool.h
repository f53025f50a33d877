#pragma once

// The pooled lights of one particle system, which its light visualizers
// request each pass. Until a light visualizer requests one, the pool
// holds none.

namespace effects_tng {

class LightPool {
public:
    // At the sync: the lights take what the last pass requested.
    void apply() {}
    // Takes the pooled lights out of the World's light sets and back.
    void release() {}
};

} // namespace effects_tng
