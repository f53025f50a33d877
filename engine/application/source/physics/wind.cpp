/*
 * Computes one wind vector per frame and answers what the wind is at a given point. Each update
 * moves three randomly wandering parameters on, turns them into a vector, records it in a history
 * and ages the local disturbances. A question about a point only reads this state: the distance
 * from the origin picks the history entries, and the disturbances are added on top. A changed
 * parameter reaches the wind only through update, whereas a new disturbance counts at once. The
 * last part binds the wind to Lua.
 */
#include "physics/wind.h"

#include "veskox/math/nice.h"
#include "veskox/math/polar.h"
#include "veskox/script/scriptvector3.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/random.h"

#include "lua.h"

#include <algorithm>
#include <cmath>
#include <ostream>

namespace vko {

namespace {

constexpr float PI = 3.1415927f;
constexpr float MIN_PERIOD = 0.1f;
constexpr float MAX_PERIOD = 3600.0f;
constexpr float SHORTEST_RAY = 0.0001f;  // shorter rays have no direction

// Entry k of n, counted from the newest, k clamped into the history; a NaN
// k (a NaN position) takes the newest.
size_t entry_index(float k, size_t n)
{
    // Negated so that NaN ends here too: k <= 0 would be false for it and let it reach the cast.
    if (!(k > 0.0f))
        return 0;
    // Compared before the cast, since converting a float too large for size_t is undefined. n must
    // be at least 1, which propagated sees to.
    if (k >= static_cast<float>(n - 1))
        return n - 1;
    return static_cast<size_t>(k);
}

Vector3 propagated(const WindData &wind, const Vector3 &p)
{
    const WindHistory &history = wind.history;
    const size_t n = history.entries.size();
    if (n == 0)
        return {};
    const float delay = (p - wind.origin).length() / wind.propagation_speed;
    // Entry 0 is the running one and entry 1 was closed elapsed seconds ago, so a delay equal to
    // elapsed gives b = 1. With interval 1, elapsed 0.25 and a delay of 0.75 s, b is 1.5: half of
    // entry 1 and half of entry 2. record keeps elapsed within the interval, so b does not fall
    // below 0.
    const float b = (delay - history.elapsed) / history.interval + 1.0f;
    const float i = std::trunc(b);
    const float f = b - i;
    const Vector3 &older = history.entries[entry_index(i + 1.0f, n)];
    const Vector3 &newer = history.entries[entry_index(i, n)];
    return newer * (1.0f - f) + older * f;
}

void record(WindHistory &history, const Vector3 &wind, float dt)
{
    if (history.entries.empty()) {
        history.entries.push_front(wind);
        return;
    }
    // The front entry follows the wind every frame until its interval is over; then it stays
    // behind as entry 1 and a copy goes on in front.
    history.entries.front() = wind;
    history.elapsed += dt;
    if (history.elapsed <= history.interval)
        return;
    history.entries.push_front(wind);
    // The time past the interval is dropped, and a long dt still adds just one entry, so a single
    // pop_back holds the limit.
    history.elapsed = 0.0f;
    if (history.entries.size() > static_cast<size_t>(history.max_entries))
        history.entries.pop_back();
}

// True when the disturbance has run its time.
bool age(WindDisturbance &d, float dt)
{
    d.elapsed += dt;
    // With hold and fade both 0 the life is 0 and never runs out; such a disturbance stays until
    // stop.
    const float life = d.hold + d.fade;
    if (life > 0.0f && d.elapsed >= life)
        return true;
    // Scales the base strengths each time, so the fade does not compound: hold 1, fade 2 and
    // elapsed 2 give (3 - 2) / 2, half strength. Without a hold nothing fades, and full strength
    // lasts until the life ends.
    if (d.hold > 0.0f && d.fade > 0.0f && d.elapsed >= d.hold)
        d.current_strengths = d.base_strengths * ((life - d.elapsed) / d.fade);
    return false;
}

WindDisturbance disturbance(int32_t kind, const Vector3 &position, const Vector3 &strengths, float radius, float hold,
                            float fade)
{
    WindDisturbance d;
    d.kind = kind;
    d.position = position;
    d.radius = radius;
    d.base_strengths = strengths;
    d.hold = hold;
    d.fade = fade;
    return d;
}

} // namespace

void WindParameter::set(float centre_, float deviation_, float period_)
{
    centre = centre_;
    deviation = deviation_;
    period = std::clamp(period_, MIN_PERIOD, MAX_PERIOD);
    // A later call keeps the old target, but the new period already changes how far along the move
    // is.
    if (initialised)
        return;
    previous = target = current = centre;
    draw_target();
    initialised = true;
}

void WindParameter::advance(float dt)
{
    time += dt;
    // draw_target sets time back to 0, so the frame that ends a move stands at the start of the
    // next one and the overshoot is lost.
    if (time > period)
        draw_target();
    const float f = time / period;
    current = previous * (1.0f - f) + target * f;
}

void WindParameter::draw_target()
{
    previous = target;
    target = centre - deviation + 2.0f * deviation * random_float();
    time = 0.0f;
    current = previous;
    if (!angle)
        return;
    // Whole turns at once, as many as a turn at a time would take: a far
    // target must not keep the frame turning.
    const float ahead = target - previous;
    // From 350 to 10 is -340, so previous drops one turn to -10 and the move covers 20 degrees
    // through 0. Shifting previous leaves target within centre ± deviation.
    if (ahead > 180.0f)
        previous += 360.0f * std::ceil((ahead - 180.0f) / 360.0f);
    else if (ahead < -180.0f)
        previous -= 360.0f * std::ceil((-ahead - 180.0f) / 360.0f);
}

Vector3 WindDisturbance::contribution(const Vector3 &p) const
{
    const Vector3 q = p - position;
    const Vector3 &s = current_strengths;
    if (kind == EXPLOSION) {
        const float r = q.length();
        // The centre has no outward direction, and q / r would divide by zero; the upward part is
        // dropped there too.
        if (r == 0.0f)
            return {};
        const float k = std::min(1.0f, radius * radius / (r * r));
        return (q / r * s.y + Vector3(0.0f, 0.0f, s.z)) * k;  // s.x has no part in an explosion
    }
    // The zero direction of a very short ray makes a and off 0 and u the whole of q, so only s.x
    // is left, blowing away from the point.
    const float a = dot(q, direction);
    const Vector3 u = q - direction * a;
    const float r = u.length();
    if (r == 0.0f)
        return {};
    const Vector3 m = u / r;
    const Vector3 t = cross(m, direction);
    const float off = a > 0.0f ? std::max(a - length, 0.0f) : -a;  // beyond either end
    const float k = std::min(1.0f, radius / (r + off));
    return (m * s.x + direction * s.y + t * s.z) * k;
}

WindData::WindData()
{
    direction.angle = true;
    tilt.angle = true;
}

Vector3 WindData::wind_at(const Vector3 &p) const
{
    if (!enabled)
        return {};
    Vector3 w = propagated(*this, p);
    for (const WindDisturbance &d : disturbances)
        w += d.contribution(p);
    return w;
}

void Wind::set_enabled(bool enabled)
{
    _data.enabled = enabled;
    if (enabled)
        return;
    // A new WindData has angle true for direction and tilt and initialised false, so the next set
    // starts at its centre instead of moving there.
    const WindData calm;
    _data.direction = calm.direction;
    _data.speed = calm.speed;
    _data.tilt = calm.tilt;
    _data.wind = Vector3();
}

void Wind::set_parameter(WindParameter &parameter, const char *method, float centre, float deviation, float period)
{
    if (!nice(centre) || !nice(deviation) || !nice(period)) {
        // It would make the wind NaN, and with it every body and cloth in it.
        ERR << "[Wind] " << method << ": numbers that are not finite are refused; the setting stays" << std::endl;
        return;
    }
    parameter.set(centre, deviation, period);
}

void Wind::set_direction(float centre, float deviation, float period)
{
    set_parameter(_data.direction, "set_direction", centre, deviation, period);
}

void Wind::set_tilt(float centre, float deviation, float period)
{
    set_parameter(_data.tilt, "set_tilt", centre, deviation, period);
}

void Wind::set_speed_m_s(float centre, float deviation, float period)
{
    set_parameter(_data.speed, "set_speed_m_s", centre, deviation, period);
}

void Wind::set_speed_cm_s(float centre, float deviation, float period)
{
    set_parameter(_data.speed, "set_speed_cm_s", centre * 0.01f, deviation * 0.01f, period);
}

void Wind::set_speed_beaufort(float force, float deviation, float period)
{
    // v = 0.836 B^1.5 m/s at each end of the force range
    const float low = 0.836f * std::pow(std::max(force - deviation, 0.0f), 1.5f);
    const float high = 0.836f * std::pow(std::max(force + deviation, 0.0f), 1.5f);
    // Force 4 with deviation 1 gives about 4.34 and 9.35 m/s, hence centre 6.85 and deviation
    // 2.50, so the draws span that range.
    set_parameter(_data.speed, "set_speed_beaufort", (high + low) / 2.0f, (high - low) / 2.0f, period);
}

void Wind::set_propagation_speed_cm_s(float speed)
{
    if (!(speed > 0.0f) || !nice(speed)) {
        ERR << "[Wind] set_propagation_speed_cm_s(" << speed << "): the speed must be positive and finite; it stays "
            << _data.propagation_speed << std::endl;
        return;
    }
    _data.propagation_speed = speed;
}

int32_t Wind::add(WindDisturbance disturbance)
{
    disturbance.current_strengths = disturbance.base_strengths;
    // Added as unsigned, since signed overflow is undefined; the first id is 1.
    disturbance.id = _data.id_counter = static_cast<int32_t>(static_cast<uint32_t>(_data.id_counter) + 1u);
    _data.disturbances.push_back(disturbance);
    return disturbance.id;
}

int32_t Wind::add_explosion(const Vector3 &position, const Vector3 &strengths, float radius, float hold, float fade)
{
    const int32_t id = add(disturbance(WindDisturbance::EXPLOSION, position, strengths, radius, hold, fade));
    // At twice the radius an explosion still has a quarter of its strength, a ray half; sleepers
    // farther out stay asleep.
    if (_body_waker != nullptr)
        _body_waker(position, position, 2.0f * radius);
    return id;
}

int32_t Wind::add_ray(const Vector3 &start, const Vector3 &end, const Vector3 &strengths, float radius, float hold,
                      float fade)
{
    WindDisturbance d = disturbance(WindDisturbance::RAY, start, strengths, radius, hold, fade);
    d.length = (end - start).length();
    d.direction = d.length < SHORTEST_RAY ? Vector3() : (end - start) / d.length;
    const int32_t id = add(d);
    if (_body_waker != nullptr)
        _body_waker(start, end, 2.0f * radius);
    return id;
}

void Wind::stop(int32_t id)
{
    auto &all = _data.disturbances;
    const auto found = std::find_if(all.begin(), all.end(), [id](const WindDisturbance &d) { return d.id == id; });
    if (found != all.end())
        all.erase(found);
}

// Runs the same with the wind on or off: history and disturbances go on ageing while wind_at
// answers zero.
void Wind::update(float dt, const Vector3 &origin)
{
    _data.time += dt;
    for (WindParameter *parameter : {&_data.direction, &_data.tilt, &_data.speed})  // the order decides who gets which draw
        parameter->advance(dt);
    const Polar polar(_data.speed.current * 100.0f, _data.tilt.current * PI / 180.0f,
                      _data.direction.current * PI / 180.0f);
    // Comes before record, so an error here keeps the bad vector out of the history.
    _data.wind = polar_to_rect(polar, Vector3());  // an engine error for a wind that is not finite
    record(_data.history, _data.wind, dt);
    _data.origin = origin;
    auto &all = _data.disturbances;
    for (size_t i = 0; i < all.size();) {
        if (age(all[i], dt))
            all.erase(all.begin() + static_cast<ptrdiff_t>(i));  // the next one moves up and is aged next
        else
            ++i;
    }
}

namespace {

int accept_anything(lua_State *, Wind &) { return 0; }

int script_add_explosion(lua_State *L, Wind &wind)
{
    using script::Arg;
    // Stack index 1 holds the object of the colon call, so the script's own arguments start at 2.
    const int32_t id = wind.add_explosion(script::arg_vector3(L, 2), script::arg_vector3(L, 3), Arg<float>::read(L, 4),
                                          Arg<float>::read(L, 5), Arg<float>::read(L, 6));
    return script::Result<int32_t>::push(L, id);
}

int script_add_ray(lua_State *L, Wind &wind)
{
    using script::Arg;
    const int32_t id = wind.add_ray(script::arg_vector3(L, 2), script::arg_vector3(L, 3), script::arg_vector3(L, 4), Arg<float>::read(L, 5),
                                    Arg<float>::read(L, 6), Arg<float>::read(L, 7));
    return script::Result<int32_t>::push(L, id);
}

int script_wind_at(lua_State *L, Wind &wind) { return script::return_vector3(L, wind.wind_at(script::arg_vector3(L, 2))); }

} // namespace

void ScriptBinding<Wind>::methods(ScriptMethods<Wind> &m)
{
    m.method<&Wind::enabled>("enabled");                                       // enabled() -> boolean
    m.method<&Wind::set_enabled>("set_enabled");                               // set_enabled(enabled)
    m.method<&Wind::set_direction>("set_direction");                           // set_direction(centre, deviation, period)
    m.method<&Wind::set_tilt>("set_tilt");                                     // set_tilt(centre, deviation, period)
    m.method<&Wind::set_speed_m_s>("set_speed_m_s");                           // set_speed_m_s(centre, deviation, period)
    m.method<&Wind::set_speed_cm_s>("set_speed_cm_s");                         // set_speed_cm_s(centre, deviation, period)
    m.method<&Wind::set_speed_beaufort>("set_speed_beaufort");                 // set_speed_beaufort(force, deviation, period)
    m.method<&Wind::set_propagation_speed_cm_s>("set_propagation_speed_cm_s"); // set_propagation_speed_cm_s(speed)
    // add_explosion(position, strengths, radius, hold, fade) -> id
    m.custom<&script_add_explosion>("add_explosion");
    // add_ray(start, end, strengths, radius, hold, fade) -> id
    m.custom<&script_add_ray>("add_ray");
    m.method<&Wind::stop>("stop");                   // stop(id)
    m.custom<&script_wind_at>("wind_at");            // wind_at(position) -> Vector3
    m.custom<&accept_anything>("set_wind");          // set_wind(...)
    m.custom<&accept_anything>("set_turbulence");    // set_turbulence(...)
    m.custom<&accept_anything>("set_fluctuation");   // set_fluctuation(...)
}

} // namespace vko
