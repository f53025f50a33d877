#pragma once

// The effect manager's frame work that the render side relies on: each
// update starts the frame's billboard byte budget again. It may run on the
// effects thread, so the budget it resets is atomic.

namespace effects_tng {

class EffectManager {
public:
    void update(float dt);
};

} // namespace effects_tng
