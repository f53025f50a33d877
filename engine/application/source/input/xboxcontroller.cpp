/*
 * Keeps a game pad's rumble records and offers them to scripts. A script's settings table becomes
 * a record whose end times add up from its durations, and the record is stored under a new id.
 * Later calls use that id to stop the rumble or to read and change its peak.
 */
#include "input/xboxcontroller.h"

#include "veskox/time/timer.h"
#include "veskox/time/timermanager.h"

#include "lua.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace vko {

int32_t XboxController::rumble(Rumble record)
{
    // Overwrites any id the caller set. Ids count up from 1 and are not taken back when a rumble
    // stops, so an old id does not hit a newer record.
    record.id = ++_last_id;
    _rumbles.push_back(std::move(record));
    return _rumbles.back().id;
}

void XboxController::stop_rumble(int32_t id)
{
    // An id that is not in the list removes nothing.
    std::erase_if(_rumbles, [id](const Rumble &rumble) { return rumble.id == id; });
}

namespace {

// A template so that a const list gives a const pointer and a mutable list a mutable one. The
// pointer goes into the vector, so adding or removing a rumble can invalidate it.
template <class Rumbles> auto *find_rumble(Rumbles &rumbles, int32_t id)
{
    const auto found = std::find_if(rumbles.begin(), rumbles.end(), [id](const auto &r) { return r.id == id; });
    return found != rumbles.end() ? &*found : nullptr;
}

} // namespace

const XboxController::Rumble *XboxController::find(int32_t id) const { return find_rumble(_rumbles, id); }

float XboxController::rumble_peak(int32_t id) const
{
    const Rumble *rumble = find(id);
    return rumble != nullptr ? rumble->peak : 0.0f;
}

void XboxController::set_rumble_peak(int32_t id, float peak)
{
    // Searches directly because find() answers a pointer to const.
    if (Rumble *rumble = find_rumble(_rumbles, id))
        rumble->peak = peak;
}

namespace {

// The settings table's number under the key, or the default when it has
// none.
float setting(lua_State *L, int table, const char *key, float default_value)
{
    lua_getfield(L, table, key);
    // The type is tested first because lua_tonumber would also convert a string such as "2", which
    // here gives the default.
    const float value = lua_type(L, -1) == LUA_TNUMBER ? static_cast<float>(lua_tonumber(L, -1)) : default_value;
    lua_pop(L, 1);
    return value;
}

XboxController::Engine engine_setting(lua_State *L, int table)
{
    lua_getfield(L, table, "engine");
    // The text belongs to Lua, so it is compared before the pop. Anything but "left" or "right"
    // means both engines.
    const char *text = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : "";
    const XboxController::Engine engine = std::strcmp(text, "left") == 0    ? XboxController::LEFT_ENGINE
                                          : std::strcmp(text, "right") == 0 ? XboxController::RIGHT_ENGINE
                                                                            : XboxController::BOTH_ENGINES;
    lua_pop(L, 1);
    return engine;
}

Timer *timer_setting(lua_State *L, int table)
{
    lua_getfield(L, table, "timer");
    Timer *timer = script::is_handle(L, -1) ? script::resolve<Timer>(L, -1) : nullptr;
    lua_pop(L, 1);
    // A missing, foreign or dead timer falls back to the wall timer.
    return timer != nullptr ? timer : &TimerManager::instance()->wall();
}

// rumble([settings]) -> id
int script_rumble(lua_State *L, XboxController &self)
{
    XboxController::Rumble record;
    // Without a table the record keeps its defaults and no timer is assigned.
    if (lua_istable(L, 2)) {
        const float attack = setting(L, 2, "attack", 0.0f);
        const float sustain = setting(L, 2, "sustain", 1e10f);  // the float 0x501502F9
        const float release = setting(L, 2, "release", 0.0f);
        record.engine = engine_setting(L, 2);
        record.attack_end = attack;
        // The ends are cumulative: attack 0.5, sustain 2 and release 1 give 0.5, 2.5 and 3.5.
        record.sustain_end = attack + sustain;
        record.release_end = attack + sustain + release;
        record.peak = setting(L, 2, "peak", 1.0f);
        record.timer.assign(timer_setting(L, 2));
    }
    lua_pushnumber(L, static_cast<lua_Number>(self.rumble(std::move(record))));
    return 1;
}

// stop_rumble([id])
int script_stop_rumble(lua_State *L, XboxController &self)
{
    // An explicit nil counts as no id and stops every rumble.
    if (lua_isnoneornil(L, 2))
        self.stop_all_rumble();
    else
        self.stop_rumble(script::Arg<int32_t>::read(L, 2));
    return 0;
}

} // namespace

// Plain members are bound directly; the two custom functions read optional arguments from stack
// index 2 on.
void ScriptBinding<XboxController>::methods(ScriptMethods<XboxController> &m)
{
    using C = XboxController;
    m.method<&C::user_index>("user_index");                    // user_index() -> index
    m.method<&C::rumble_enabled>("rumble_enabled");            // rumble_enabled() -> boolean
    m.method<&C::set_rumble_strength>("set_rumble_strength");  // set_rumble_strength(strength)
    m.custom<&script_rumble>("rumble");                        // rumble([settings]) -> id
    m.custom<&script_stop_rumble>("stop_rumble");              // stop_rumble([id])
    m.method<&C::rumble_peak>("rumble_peak");                  // rumble_peak(id) -> peak
    m.method<&C::set_rumble_peak>("set_rumble_peak");          // set_rumble_peak(id, peak)
    m.method<&C::is_rumble_playing>("is_rumble_playing");      // is_rumble_playing(id) -> boolean
}

} // namespace vko
