#pragma once

// The effect manager's frame work that the render side relies on: each
// update starts the frame's billboard byte budget again. It may run on the
// effects thread, so the budget it resets is atomic. The render-state sync
// takes, on the main thread, the copy of the wind that the effects read.

#include "physics/wind.h"

namespace effects_tng {

class EffectManager {
public:
    void update(float dt);
    // flags are ignored
    void sync(int flags);
    // The wind as it was at the last sync, never the live one: the effects
    // thread reads it while the main thread moves on.
    const vko::WindData &wind() const { return _wind; }

private:
    vko::WindData _wind;
};

} // namespace effects_tng
