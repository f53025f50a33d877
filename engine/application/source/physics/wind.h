#pragma once

// The one wind of the process: direction, tilt and speed wander between
// random targets the scripts bound, a history of past wind vectors lets
// gusts sweep outward from the camera at the propagation speed, and
// explosions and rays disturb it locally until they fade. Bodies and
// cloths ask wind_at; the particle effects read a copy of WindData.

#include "veskox/math/vector3.h"
#include "veskox/script/scriptclass.h"
#include "veskox/utility/singleton.h"

#include <cstdint>
#include <deque>
#include <vector>

namespace vko {

// A value moving linearly from previous to target over period seconds,
// then on to a new target drawn from centre ± deviation.
struct WindParameter {
    float centre = 0.0f;
    float deviation = 0.0f;
    bool angle = false;  // degrees: turns the short way round
    bool initialised = false;
    float previous = 0.0f;
    float target = 0.0f;
    float time = 0.0f;
    float period = 10.0f;
    float current = 0.0f;

    // Period clamped to [0.1, 3600]; an initialised value finishes its
    // current move first.
    void set(float centre, float deviation, float period);
    void advance(float dt);
    void draw_target();
};

// Wind vectors at the origin, newest first, one per interval.
struct WindHistory {
    int32_t max_entries = 20;
    float interval = 1.0f;
    std::deque<Vector3> entries;
    float elapsed = 0.0f;  // since the newest entry was added
};

struct WindDisturbance {
    enum Kind : int32_t { EXPLOSION = 0, RAY = 1 };
    int32_t kind = EXPLOSION;
    Vector3 position;   // centre, or the ray's start
    Vector3 direction;  // unit, start to end; zero for explosions
    float length = 0.0f;
    float radius = 0.0f;
    Vector3 base_strengths;
    Vector3 current_strengths;
    float hold = 0.0f;  // seconds at full strength
    float fade = 0.0f;  // seconds of linear fade after the hold
    float elapsed = 0.0f;
    int32_t id = 0;

    Vector3 contribution(const Vector3 &p) const;
};

struct WindData {
    WindData();

    bool enabled = false;
    float time = 0.0f;
    Vector3 wind;  // at the origin, cm/s
    WindParameter direction;  // azimuth, degrees
    WindParameter speed;      // m/s
    WindParameter tilt;       // elevation, degrees
    WindHistory history;
    Vector3 origin;
    float propagation_speed = 200.0f;  // cm/s
    std::vector<WindDisturbance> disturbances;
    int32_t id_counter = 0;

    // cm/s at p: the history entry of the time the wind needed to get
    // there, plus the disturbances; zero while off.
    Vector3 wind_at(const Vector3 &p) const;
};

class Wind;
VKO_SCRIPT_CLASS(Wind, "Wind", NoScriptBase);

class Wind : public AutoCreatedSingleton<Wind>, public ScriptReferenceBase, public ScriptReference<Wind> {
public:
    static constexpr uint32_t TYPE_ID = 0x52258B9E;
    VKO_SCRIPT_OBJECT(Wind, push_cached_handle)

    const WindData &data() const { return _data; }
    bool enabled() const { return _data.enabled; }
    // Off also puts the three parameters and the wind vector back to their
    // start; history and disturbances stay.
    void set_enabled(bool enabled);

    // centre, deviation, period; numbers that are not finite are refused
    // with one ERR line.
    void set_direction(float centre, float deviation, float period);
    void set_tilt(float centre, float deviation, float period);
    void set_speed_m_s(float centre, float deviation, float period);
    void set_speed_cm_s(float centre, float deviation, float period);
    void set_speed_beaufort(float force, float deviation, float period);
    // Zero, negative or non-finite speeds are refused with one ERR line.
    void set_propagation_speed_cm_s(float speed);

    // The new disturbance's id; bodies within twice the radius wake.
    int32_t add_explosion(const Vector3 &position, const Vector3 &strengths, float radius, float hold, float fade);
    int32_t add_ray(const Vector3 &start, const Vector3 &end, const Vector3 &strengths, float radius, float hold,
                    float fade);
    void stop(int32_t id);

    Vector3 wind_at(const Vector3 &position) const { return _data.wind_at(position); }
    // Wakes the dynamic bodies within radius of the segment a to b, of the
    // point a when b = a. The World, which can search its bodies, sets it
    // while it exists; without one nothing wakes.
    using BodyWaker = void (*)(const Vector3 &a, const Vector3 &b, float radius);
    static void set_body_waker(BodyWaker waker) { _body_waker = waker; }
    // One unpaused frame: origin is where the camera is now.
    void update(float dt, const Vector3 &origin);

private:
    void set_parameter(WindParameter &parameter, const char *method, float centre, float deviation, float period);
    int32_t add(WindDisturbance disturbance);

    WindData _data;
    static inline BodyWaker _body_waker = nullptr;
};

} // namespace vko
