#pragma once

// The wind the scripts steer: three smoothed random channels (direction,
// speed, tilt), a short history of wind vectors and the explosions and rays
// that disturb it. Switching it off puts the channels back to their start.

#include "veskox/math/vector3.h"
#include "veskox/script/scriptclass.h"
#include "veskox/utility/singleton.h"

#include <cstdint>
#include <deque>

namespace vko {

class Wind;
VKO_SCRIPT_CLASS(Wind, "Wind", NoScriptBase);

class Wind : public AutoCreatedSingleton<Wind>, public ScriptReferenceBase, public ScriptReference<Wind> {
public:
    static constexpr uint32_t TYPE_ID = 0x52258B9E;
    VKO_SCRIPT_OBJECT(Wind, push_cached_handle)

    // A value that drifts from its start to its end over the change time;
    // angles take the shorter way round the circle.
    struct Channel {
        float base = 0.0f;
        float variation = 0.0f;
        bool angle = false;
        bool initialised = false;
        float start = 0.0f;
        float end = 0.0f;
        float time_in_change = 0.0f;
        float change_time = 10.0f;
        float value = 0.0f;
    };
    static constexpr uint32_t HISTORY_SIZE = 20;
    static constexpr float HISTORY_INTERVAL = 1.0f;

    Wind();

    bool enabled() const { return _enabled; }
    // Off also resets the channels and the wind vector.
    void set_enabled(bool enabled);
    const Vector3 &wind() const { return _wind; }
    // cm/s; the same everywhere until the wind has a field.
    const Vector3 &velocity_at(const Vector3 &) const { return _wind; }
    const Channel &direction() const { return _direction; }
    const Channel &speed() const { return _speed; }
    const Channel &tilt() const { return _tilt; }
    float propagation_speed_cm_s() const { return _propagation_speed_cm_s; }

private:
    bool _enabled = false;
    Vector3 _wind;
    Channel _direction;
    Channel _speed;
    Channel _tilt;
    std::deque<Vector3> _history;
    float _time_since_sample = 0.0f;
    Vector3 _origin;
    float _propagation_speed_cm_s = 200.0f;
};

} // namespace vko
