#include "veskox/script/scriptmath.h"

#include "veskox/math/matrix4.h"
#include "veskox/math/nice.h"
#include "veskox/math/quaternion.h"
#include "veskox/script/scriptgquat.h"
#include "veskox/script/scriptoobb.h"
#include "veskox/script/scriptpolar.h"
#include "veskox/script/scriptvector3.h"
#include "veskox/script/var.h"
#include "veskox/clock/timesource.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/md5.h"
#include "veskox/utility/random.h"
#include "platform/timestampcounter.h"

#include "lauxlib.h"
#include "lua.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>

namespace vko::script {

namespace {

// The factors scripts' angles have always been converted with.
constexpr float RADIANS_PER_DEGREE = 0.017453292f;
constexpr float DEGREES_PER_RADIAN = 57.295776f;

// Scripts' own generator, apart from the engine's: reseeded by each state
// that opens the library and by randomseed. Atomic words because the
// loading environment's state runs on its own thread.
std::atomic<uint32_t> random_state{0};
std::atomic<uint32_t> crypt_count{0};
std::atomic<GameClockReader> game_clock_reader{nullptr};

constexpr auto number = &Arg<float>::read;
constexpr auto integer = &Arg<int32_t>::read;
constexpr auto push_number = &Result<float>::push;
constexpr auto push_bool = &Result<bool>::push;

constexpr auto push_vector = &return_vector3;

float degrees(float radians) { return radians * DEGREES_PER_RADIAN; }
float radians(lua_State *L, int index) { return number(L, index) * RADIANS_PER_DEGREE; }
float clamped_unit(lua_State *L, int index) { return std::clamp(number(L, index), -1.0f, 1.0f); }

// u = the next state / 2^32, in [0, 1).
double random_draw()
{
    uint32_t old_state = random_state.load(std::memory_order_relaxed);
    uint32_t new_state = old_state * 1664525u + 1013904223u;
    while (!random_state.compare_exchange_weak(old_state, new_state, std::memory_order_relaxed))
        new_state = old_state * 1664525u + 1013904223u;
    return static_cast<double>(new_state) / 4294967296.0;
}

// random() in [0, 1); random(m) 1 to m; random(m, n) m to n. A second
// argument counts when it is on the stack, nil included.
int random_number(lua_State *L)
{
    const double u = random_draw();
    const int arguments = lua_gettop(L);
    if (arguments == 0) {
        // The float of a draw just below 1 is 1: keep it inside the range.
        const float f = static_cast<float>(u);
        return push_number(L, f < 1.0f ? f : 0.99999994f);
    }
    const double m = integer(L, 1);
    if (arguments == 1)
        return push_number(L, static_cast<float>(std::floor(u * m + 1.0)));
    const double n = integer(L, 2);
    return push_number(L, static_cast<float>(std::floor(u * (n - m + 1.0) + m)));
}

int randomseed(lua_State *L)
{
    if (lua_isnoneornil(L, 1))
        random_state.store(cryptrand(), std::memory_order_relaxed);
    else
        random_state.store(static_cast<uint32_t>(Arg<int64_t>::read(L, 1)), std::memory_order_relaxed);
    return 0;
}

int sign(lua_State *L)
{
    const float x = number(L, 1);
    return push_number(L, x > 0.0f ? 1.0f : (x < 0.0f ? -1.0f : 0.0f));
}

int clamp(lua_State *L)
{
    const float x = number(L, 1), lo = number(L, 2), hi = number(L, 3);
    return push_number(L, x > hi ? hi : (x < lo ? lo : x));
}

// step(from, to, d): from moved toward to by at most d, for two Vector3
// (to itself, the same userdata, when it is that near) or two numbers.
int step(lua_State *L)
{
    const Vector3 *from = find_vector3(L, 1), *to = find_vector3(L, 2);
    const float d = number(L, 3);
    if (from != nullptr && to != nullptr) {
        bool reached = false;
        const Vector3 stepped = step_toward(*from, *to, d, &reached);
        if (reached) {
            lua_pushvalue(L, 2);
            return 1;
        }
        return push_vector(L, stepped);
    }
    if (lua_isnumber(L, 1) && lua_isnumber(L, 2)) {
        const float a = number(L, 1), b = number(L, 2);
        return push_number(L, b > a ? std::min(a + d, b) : std::max(a - d, b));
    }
    ERR << "[Math] step() function can only be used with vectors and numbers.\n" << std::flush;
    lua_pushnil(L);
    return 1;
}

// A rotation whose main axis (0 x, 1 y, 2 z) is v, scattered within spread
// degrees when spread > 0, turned about that axis at random.
GQuat random_rotation(const Vector3 &v, float spread, int main_axis)
{
    const Vector3 a = spread > 0.0f ? random_in_cone(v, spread) : v;
    const Vector3 b = random_orthogonal(a);
    Vector3 rows[3];
    const int next = (main_axis + 1) % 3, last = (main_axis + 2) % 3;
    rows[main_axis] = a;
    rows[next] = b;
    rows[last] = cross(a, b);
    GQuat q;
    q.from_matrix(Matrix4(rows[0], rows[1], rows[2], Vector3()));
    return q;
}

template <int MAIN_AXIS> int random_rotation_about(lua_State *L)
{
    push_rotation(L, random_rotation(vector3_at(L, 1), number(L, 2), MAIN_AXIS));
    return 1;
}

// format_float(x, n): fixed notation, n digits after a point that is
// always written ("%#.*f"). A float has no digits past the 149th, so
// longer requests are cut there instead of allocating without bound.
int format_float(lua_State *L)
{
    constexpr int MOST_DIGITS = 1000;
    const double x = number(L, 1);
    const int digits = std::min(integer(L, 2), MOST_DIGITS);
    const int length = std::snprintf(nullptr, 0, "%#.*f", digits, x);
    std::string text(static_cast<size_t>(std::max(length, 0)), '\0');
    std::snprintf(text.data(), text.size() + 1, "%#.*f", digits, x);
    lua_pushlstring(L, text.data(), text.size());
    return 1;
}

float distance_to_segment(const Vector3 &p, const Vector3 &a, const Vector3 &b)
{
    const Vector3 e = b - a;
    const float g = e.length_squared();
    if (g == 0.0f)
        return (p - a).length();
    const float t = dot(p - a, e) / g;
    if (t <= 0.0f)
        return (p - a).length();
    if (t >= 1.0f)
        return (p - b).length();
    return (p - (a + e * t)).length();
}

// The midpoint of the shortest link between the lines a1-a2 and b1-b2; the
// zero vector for parallel lines.
Vector3 line_intersection(const Vector3 &a1, const Vector3 &a2, const Vector3 &b1, const Vector3 &b2)
{
    const Vector3 d1 = (a2 - a1).normalized(), d2 = (b2 - b1).normalized();
    const float c = dot(d1, d2);
    const float denominator = 1.0f - c * c;
    if (denominator == 0.0f)
        return {};
    const float along_a = dot(b1 - a1, d1);
    const float t2 = (along_a * c + dot(a1 - b1, d2)) / denominator;
    const float t1 = along_a + t2 * c;
    return ((b1 + d2 * t2) + (a1 + d1 * t1)) * 0.5f;
}

// How many of "%f %f %f" the text gives, into v.
int scan_vector(lua_State *L, Vector3 &v)
{
    const std::string &text = arg_string(L, 1);
    return std::sscanf(text.c_str(), "%f %f %f", &v.x, &v.y, &v.z);
}

bool nice_value(lua_State *L, int index)
{
    switch (lua_type(L, index)) {
    case LUA_TNUMBER:
        return nice(static_cast<float>(lua_tonumber(L, index)));
    case LUA_TUSERDATA:
        break;
    default:
        return true;
    }
    if (const Vector3 *v = find_vector3(L, index))
        return nice(*v);
    if (const Polar *p = find_polar(L, index))
        return nice(*p);
    if (const auto *q = static_cast<const GQuat *>(
            find_value_data(L, index, class_index<ScriptGQuat>, ScriptGQuat::DATA_SIZE)))
        return nice(q->x) && nice(q->y) && nice(q->z) && nice(q->w);
    // A box that is gone has no numbers left to be bad.
    if (is_handle(L, index))
        if (const auto *box = dynamic_cast<const ScriptOOBB *>(handle_object(L, index)))
            return nice(box->box().matrix) && nice(box->box().half_extents);
    return true;
}

const luaL_Reg FUNCTIONS[] = {
    // Angles in and out are degrees.
    {"acos", [](lua_State *L) { return push_number(L, degrees(std::acos(clamped_unit(L, 1)))); }},
    {"asin", [](lua_State *L) { return push_number(L, degrees(std::asin(clamped_unit(L, 1)))); }},
    {"atan", [](lua_State *L) { return push_number(L, degrees(std::atan2(number(L, 1), 1.0f))); }},
    // atan2(y, x)
    {"atan2", [](lua_State *L) { return push_number(L, degrees(std::atan2(number(L, 1), number(L, 2)))); }},
    {"cos", [](lua_State *L) { return push_number(L, std::cos(radians(L, 1))); }},
    {"sin", [](lua_State *L) { return push_number(L, std::sin(radians(L, 1))); }},
    {"tan", [](lua_State *L) { return push_number(L, std::tan(radians(L, 1))); }},
    {"round", [](lua_State *L) { return push_number(L, std::floor(number(L, 1) + 0.5f)); }},
    {"sign", &sign},
    // clamp(x, lo, hi)
    {"clamp", &clamp},
    {"random", &random_number},
    {"randomseed", &randomseed},
    {"cryptrand", [](lua_State *L) { return push_number(L, static_cast<float>(cryptrand() / 4294967295.0)); }},
    // dot(Vector3, Vector3) -> number, cross(Vector3, Vector3) -> Vector3
    {"dot", [](lua_State *L) { return push_number(L, dot(vector3_at(L, 1), vector3_at(L, 2))); }},
    {"cross", [](lua_State *L) { return push_vector(L, cross(vector3_at(L, 1), vector3_at(L, 2))); }},
    {"step", &step},
    // random_rotation_x(Vector3 axis[, spread degrees]) -> Rotation, and y, z
    {"random_rotation_x", &random_rotation_about<0>},
    {"random_rotation_y", &random_rotation_about<1>},
    {"random_rotation_z", &random_rotation_about<2>},
    {"format_float", &format_float},
    // distance_to_segment(Vector3 p, Vector3 a, Vector3 b)
    {"distance_to_segment",
     [](lua_State *L) {
         return push_number(L, distance_to_segment(vector3_at(L, 1), vector3_at(L, 2), vector3_at(L, 3)));
     }},
    // line_intersection(Vector3 a1, a2, b1, b2) -> Vector3
    {"line_intersection",
     [](lua_State *L) {
         return push_vector(L, line_intersection(vector3_at(L, 1), vector3_at(L, 2), vector3_at(L, 3),
                                                 vector3_at(L, 4)));
     }},
    // string_is_good_vector(text), string_to_vector(text): "%f %f %f"
    {"string_is_good_vector",
     [](lua_State *L) {
         Vector3 v;
         return push_bool(L, scan_vector(L, v) == 3);
     }},
    {"string_to_vector",
     [](lua_State *L) {
         Vector3 v;
         scan_vector(L, v);
         return push_vector(L, v);
     }},
    // nice(value): no infinity or NaN in a number, Vector3, Polar, Rotation
    // or OOBB; any other value is nice
    {"nice", [](lua_State *L) { return push_bool(L, nice_value(L, 1)); }},
    {nullptr, nullptr},
};

void append_le(MD5 &md5, uint64_t value, int bytes)
{
    uint8_t b[8];
    for (int i = 0; i < bytes; ++i)
        b[i] = static_cast<uint8_t>(value >> (8 * i));
    md5.update(b, static_cast<uint32_t>(bytes));
}

} // namespace

uint32_t crypt_hash(const CryptInputs &inputs)
{
    MD5 md5("crypt");
    uint32_t game_time_bits = 0;
    std::memcpy(&game_time_bits, &inputs.game_time, sizeof game_time_bits);
    append_le(md5, inputs.engine_random_state, 4);
    append_le(md5, inputs.time_stamp_counter, 8);
    append_le(md5, static_cast<uint64_t>(inputs.performance_counter), 8);
    append_le(md5, game_time_bits, 4);
    append_le(md5, inputs.call_count, 4);
    const std::string digest = md5.raw_digest();
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = value << 8 | static_cast<uint8_t>(digest[static_cast<size_t>(i)]);
    return value;
}

void set_game_clock_reader(GameClockReader reader) { game_clock_reader.store(reader, std::memory_order_release); }

uint32_t cryptrand()
{
    CryptInputs inputs{};
    inputs.engine_random_state = random_next_state();
    inputs.time_stamp_counter = platform::read_time_stamp_counter();
    query_performance_counter(inputs.performance_counter);
    if (GameClockReader reader = game_clock_reader.load(std::memory_order_acquire))
        inputs.game_time = static_cast<float>(reader());
    inputs.call_count = crypt_count.fetch_add(1, std::memory_order_relaxed) + 1;
    return crypt_hash(inputs);
}

void open_math(lua_State *L)
{
    luaL_register(L, "math", FUNCTIONS);
    lua_pop(L, 1);
    random_state.store(cryptrand(), std::memory_order_relaxed);
}

} // namespace vko::script
