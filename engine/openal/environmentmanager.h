#pragma once

// The reverb environments of the sound configuration and the one the
// device renders now. The current environment can be set at once or
// blended towards another over time; whenever it changed, the next update
// loads it into the device's EAX-reverb effect. Without EFX the
// environments are still kept, set and blended: only the effect is missing.
// Main thread only, like the device that owns it.

#include "openal/environment.h"

#include <vector>

namespace vko {
class Node;
}

namespace openal {

class EnvironmentManager {
public:
    // The effect and the auxiliary slot it is loaded into; no EFX table
    // means the device uses no effects.
    struct Reverb {
        const al::Efx *efx = nullptr;
        ALuint effect = 0;
        ALuint slot = 0;
    };
    void set_reverb(const Reverb &reverb) { _reverb = reverb; }

    // An "environments" element: its "environment" children replace the
    // list. The current environment stays when the new list has its name,
    // else the first one is set; an empty list leaves it as it was.
    void load(const vko::Node &environments);
    // The position in the list, -1 when the name is not listed.
    int32_t find(vko::idstring name) const;

    // These take listed names only.
    void set_environment(vko::idstring name);
    // One step of a blend: the current environment moves the fraction x of
    // its way to the target; a timed blend runs on.
    void blend_towards(vko::idstring name, float x);
    // Reaches the target after the given seconds of updates.
    void start_blend(vko::idstring target, float seconds);

    // Advances a timed blend by dt seconds, then applies a changed
    // environment.
    void update(float dt);
    // Loads the current environment into the effect and the effect into its
    // slot; nothing without EFX.
    void apply() const;

    const std::vector<Environment> &environments() const { return _environments; }
    const Environment &current() const { return _current; }
    bool dirty() const { return _dirty; }
    float remaining_blend_time() const { return _remaining; }
    vko::idstring blend_target() const { return _target; }

private:
    const Environment &listed(vko::idstring name) const;

    std::vector<Environment> _environments;
    Environment _current;
    bool _dirty = false;
    float _remaining = 0.0f;
    vko::idstring _target;
    Reverb _reverb;
};

} // namespace openal
