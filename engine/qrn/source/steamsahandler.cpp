/*
 * Keeps the player's statistics and achievements in step with Steam, reads those of a given user,
 * and offers both to Lua. init registers the callbacks and requests the current values; update
 * sends changes once values were received, something changed and a store was requested; the stored
 * callbacks clear the change mark on success and tell the script function. The viewer is a
 * separate small state machine that gives values only after a refresh was answered. The functions
 * at the end turn Lua arguments into calls on these two classes.
 */
#include "qrn/steamsahandler.h"

#include "qrn/scriptcallback.h"
#include "qrn/scripttexts.h"

#include "veskox/utility/debugstream.h"

#include "lua.h"

#include <algorithm>
#include <iterator>
#include <map>

namespace qrn {

namespace {

void log_no_interface(const char *method) { vko::ERR << method << ", Steam handle is invalid\n"; }

// The interface, or null after the method's line.
ISteamUserStats *user_stats(const char *method)
{
    ISteamUserStats *stats = SteamUserStats();
    if (stats == nullptr)
        log_no_interface(method);
    return stats;
}

void call_with_text(vko::ScriptRef &callback, const char *caller, const std::string &text)
{
    // The text is pushed with its length, so a zero byte inside does not cut it; the returned 1 is
    // the number of arguments pushed.
    call_script_callback(callback, caller, [&](lua_State *L) {
        lua_pushlstring(L, text.data(), text.size());
        return 1;
    });
}

std::string format_progress(uint32_t current, uint32_t max, const char *name)
{
    // With current 3, max 10 and the name ACH the text is progress(3,10):ACH. The casts make the
    // numbers print as signed.
    return "progress(" + std::to_string(int(current)) + "," + std::to_string(int(max)) + "):" + name;
}

} // namespace

// The callbacks wait for init.
SteamSAHandler::SteamSAHandler()
    : _received(this, &SteamSAHandler::on_user_stats_received_callback),
      _stored(this, &SteamSAHandler::on_user_stats_stored_callback),
      _achievement_stored(this, &SteamSAHandler::on_user_achievement_stored_callback)
{
    // CCallback members built with an owner register themselves at once, so they are taken out
    // again here; init registers them when the platform is ready.
    _received.Unregister();
    _stored.Unregister();
    _achievement_stored.Unregister();
}

bool SteamSAHandler::init()
{
    // A repeated init neither registers nor requests again.
    if (_callbacks_registered || _stats_received)
        return true;
    ISteamUserStats *stats = SteamUserStats();
    // All of this is tested before anything is changed, so a failed init can be tried again later.
    // SteamUser() must be tested for null before BLoggedOn is called on it.
    if (stats == nullptr || SteamUser() == nullptr || SteamUtils() == nullptr || !SteamUser()->BLoggedOn())
        return false;
    // The mask keeps the low 24 bits, which hold the application id. The three event handlers
    // compare the event's game id with this value and drop events of other games.
    _game_id = SteamUtils()->GetAppID() & 0xFFFFFF;   // an application: type and mod id 0
    _callbacks_registered = true;
    // Registered before the request below, so that the answer finds its handler.
    _received.Register(this, &SteamSAHandler::on_user_stats_received_callback);
    _stored.Register(this, &SteamSAHandler::on_user_stats_stored_callback);
    _achievement_stored.Register(this, &SteamSAHandler::on_user_achievement_stored_callback);
    return stats->RequestCurrentStats();
}

void SteamSAHandler::update()
{
    // store clears _store_requested when the platform accepts, which keeps update from sending
    // again on each call; _stats_changed falls only in the stored callbacks.
    if (_stats_received && _stats_changed && _store_requested)
        store();
}

// A refused store stays requested and is tried again by the next update.
void SteamSAHandler::store()
{
    ISteamUserStats *stats = SteamUserStats();
    if (stats == nullptr) {
        // update comes back here for as long as the interface is gone, since the request stays
        // set; the flag limits this to one line until a store is accepted.
        if (!_store_error_logged)
            vko::ERR << "[ STEAM ] Storage of stats and achievements failed\n";
        _store_error_logged = true;
        return;
    }
    // A true return means only that the store was started; its outcome comes in
    // on_user_stats_stored_callback.
    _store_requested = !stats->StoreStats();
    if (!_store_requested)
        _store_error_logged = false;
}

bool SteamSAHandler::set_stat(const std::string &name, int32_t value)
{
    ISteamUserStats *stats = user_stats("qrn::SteamSAHandler::set_stat");
    if (stats == nullptr)
        return false;
    // Set before the call, so a refused value also counts as a change.
    _stats_changed = true;
    vko::INF << "qrn::SteamSAHandler::set_stat" << "stat_name(" << name << "), value(" << value << ")\n";
    return stats->SetStat(name.c_str(), value);
}

// Keys that are not strings name no statistic and are skipped.
bool SteamSAHandler::set_stats(lua_State *L, int index)
{
    if (!lua_istable(L, index))
        return false;
    // Tested once up front, so that a missing interface logs one line and not one for each entry.
    if (user_stats("qrn::SteamSAHandler::set_stats") == nullptr)
        return false;
    // The values are collected first and set after the walk, in name order.
    std::map<std::string, int32_t> values;
    // The pushes shift relative indexes, so index must be absolute; the script function passes 2.
    lua_pushnil(L);
    while (lua_next(L, index) != 0) {
        // The type is tested first because lua_tostring would turn a number key into a string in
        // place, and lua_next would then lose its position. A value that is not a number becomes
        // 0.
        if (lua_type(L, -2) == LUA_TSTRING)
            values[lua_tostring(L, -2)] = static_cast<int32_t>(lua_tointeger(L, -1));
        // Drops the value and leaves the key for the next lua_next.
        lua_pop(L, 1);
    }
    bool all = true;
    // set_stat stands left of all, so later statistics are still set after one fails; an empty
    // table gives true.
    for (const auto &[name, value] : values)
        all = set_stat(name, value) && all;
    return all;
}

int32_t SteamSAHandler::get_stat(const std::string &name)
{
    ISteamUserStats *stats = user_stats("qrn::SteamSAHandler::get_stat");
    // Stays the answer without the interface, and when GetStat writes nothing.
    int32_t value = -1;
    if (stats != nullptr)
        stats->GetStat(name.c_str(), &value);   // the value whatever the call reports
    return value;
}

bool SteamSAHandler::set_achievement(const std::string &name)
{
    ISteamUserStats *stats = user_stats("qrn::SteamSAHandler::set_achievement");
    if (stats == nullptr)
        return false;
    _stats_changed = true;
    return stats->SetAchievement(name.c_str());
}

bool SteamSAHandler::clear_achievement(const std::string &name)
{
    ISteamUserStats *stats = user_stats("qrn::SteamSAHandler::clear_achievement");
    return stats != nullptr && stats->ClearAchievement(name.c_str());
}

bool SteamSAHandler::has_achievement(const std::string &name)
{
    ISteamUserStats *stats = user_stats("qrn::SteamSAHandler::has_achievement");
    bool achieved = false;
    // True needs the interface, a successful call and the achieved flag, so a failed lookup reads
    // the same as a locked achievement.
    return stats != nullptr && stats->GetAchievement(name.c_str(), &achieved) && achieved;
}

std::string SteamSAHandler::achievement_attribute(const std::string &name, const std::string &key)
{
    ISteamUserStats *stats = user_stats("qrn::SteamSAHandler::achievement_attribute");
    const char *text = stats ? stats->GetAchievementDisplayAttribute(name.c_str(), key.c_str()) : nullptr;
    // A std::string must not be built from a null pointer, so null becomes the empty text.
    return text ? text : "";
}

bool SteamSAHandler::clear_all_stats(bool achievements_too)
{
    ISteamUserStats *stats = user_stats("qrn::SteamSAHandler::clear_all_stats");
    return stats != nullptr && stats->ResetAllStats(achievements_too);
}

bool SteamSAHandler::stats_store_callback(lua_State *L, int index)
{
    return keep_script_callback(_stats_store_callback, L, index);
}

bool SteamSAHandler::achievement_store_callback(lua_State *L, int index)
{
    return keep_script_callback(_achievement_store_callback, L, index);
}

bool SteamSAHandler::concurrent_users_callback(lua_State *L, int index)
{
    return keep_script_callback(_concurrent_users_callback, L, index);
}

// A request still waiting is dropped: only the newest answer counts.
bool SteamSAHandler::get_concurrent_users()
{
    ISteamUserStats *stats = user_stats("qrn::SteamSAHandler::refresh_concurrent_users");
    if (stats == nullptr)
        return false;
    // WAITING marks a request that has no answer yet, so the cancel runs only when there is one to
    // drop.
    if (_concurrent_users_state == WAITING)
        _concurrent_users.Cancel();
    _concurrent_users.Set(stats->GetNumberOfCurrentPlayers(), this, &SteamSAHandler::on_concurrent_users);
    _concurrent_users_state = WAITING;
    return true;
}

void SteamSAHandler::on_user_stats_received_callback(UserStatsReceived_t *event)
{
    // Answers for other games can arrive at the same callback and are left alone; the two stored
    // callbacks below filter the same way.
    if (event->m_nGameID != _game_id)
        return;
    vko::INF << "ENGINE:SteamSAHandler::on_user_stats_received_callback\n";
    _stats_received = true;   // a failed answer too, so that stores can go on
    if (event->m_eResult != k_EResultOK)
        vko::INF << "ENGINE:SteamSAHandler::on_user_stats_received_callback( FAIL ) this could mean that we do not "
                    "have stats for this user!\n";
}

// Result 8: the platform reverted statistics that broke a constraint, so
// what it holds now counts as received.
void SteamSAHandler::on_user_stats_stored_callback(UserStatsStored_t *event)
{
    if (event->m_nGameID != _game_id)
        return;
    std::string text;
    if (event->m_eResult == k_EResultOK) {
        text = "success:stats";
        // After a failure the mark stays, so the change still counts and a later requested store
        // sends it.
        _stats_changed = false;
    } else {
        if (event->m_eResult == k_EResultInvalidParam) {
            // A made-up event runs the usual path for received values; it carries the own game id
            // so that it passes the filter there.
            UserStatsReceived_t received{_game_id, k_EResultOK, 0};
            on_user_stats_received_callback(&received);
        }
        // The code is printed as a number: result 8 gives failed(8):stats.
        text = "failed(" + std::to_string(event->m_eResult) + "):stats";
    }
    vko::INF << "qrn::SteamSAHandler::on_user_stats_stored_callback" << "result(" << text << ")\n";
    call_with_text(_stats_store_callback, "qrn::SteamSAHandler::on_user_stats_stored_callback", text);
}

void SteamSAHandler::on_user_achievement_stored_callback(UserAchievementStored_t *event)
{
    if (event->m_nGameID != _game_id)
        return;
    // One char longer than the field and zeroed, so a name that fills the whole field still ends
    // with a zero.
    char name[sizeof event->m_rgchAchievementName + 1] = {};
    std::copy(std::begin(event->m_rgchAchievementName), std::end(event->m_rgchAchievementName), name);
    std::string text;
    // A max of 0 means that the achievement is unlocked. Progress such as 3 of 10 leaves
    // _stats_changed alone.
    if (event->m_nMaxProgress != 0)
        text = format_progress(event->m_nCurProgress, event->m_nMaxProgress, name);   // still locked
    else {
        text = std::string("success:") + name;
        _stats_changed = false;
    }
    call_with_text(_achievement_store_callback, "qrn::SteamSAHandler::on_user_achievement_stored_callback", text);
}

void SteamSAHandler::on_concurrent_users(NumberOfCurrentPlayers_t *result, bool io_failure)
{
    if (io_failure) {
        // After a transfer failure result holds no answer, so it is not read and the script gets
        // false and -1.
        _concurrent_users_state = FAILED;
        notify_concurrent_users(false, -1);
        return;
    }
    const bool success = result->m_bSuccess == 1;
    // A failed answer passes its player count on too, so the script must look at the first
    // argument before using the second.
    notify_concurrent_users(success, result->m_cPlayers);
    _concurrent_users_state = success ? ANSWERED : FAILED;
}

void SteamSAHandler::notify_concurrent_users(bool success, int32_t players)
{
    // Without a function only the line is logged; the caller sets the request state either way.
    if (!script_callback_ready(_concurrent_users_callback)) {
        vko::INF << "[ Steam ] Notification of concurrent users failed\n";
        return;
    }
    call_script_callback(_concurrent_users_callback, "qrn::SteamSAHandler::on_concurrent_users", [&](lua_State *L) {
        // The script function receives success and players; the returned 2 is the number of values
        // pushed.
        lua_pushboolean(L, success);
        lua_pushnumber(L, lua_Number(players));
        return 2;
    });
}

// The viewer frees itself, so it must be created with new and must not be touched after this call.
void SteamUserSAViewer::on_last_reference() { delete this; }

const char *SteamUserSAViewer::state_name() const
{
    // Indexed by _state, so the order must match the values of the state enum.
    static const char *const NAMES[] = {"invalid", "updated", "refreshing", "refresh_failed"};
    return NAMES[_state];
}

// A pending request is replaced: its answer is dropped.
void SteamUserSAViewer::refresh()
{
    ISteamUserStats *stats = user_stats("qrn::SteamUserSAViewer::refresh");
    if (stats == nullptr)
        return;
    _refresh.Set(stats->RequestUserStats(_user), this, &SteamUserSAViewer::on_user_stats_refresh_callback);
    // Until the answer comes, the getters give -1 and false, even when an earlier refresh had
    // brought values.
    _state = REFRESHING;
}

int32_t SteamUserSAViewer::get_stat(const std::string &name)
{
    ISteamUserStats *stats = user_stats("qrn::SteamUserSAViewer::get_stat");
    int32_t value = -1;
    // Values count only in the state UPDATED. A statistic whose value really is -1 looks like an
    // unknown one.
    if (stats == nullptr || _state != UPDATED || !stats->GetUserStat(_user, name.c_str(), &value))
        return -1;
    return value;
}

bool SteamUserSAViewer::has_achievement(const std::string &name)
{
    ISteamUserStats *stats = user_stats("qrn::SteamUserSAViewer::has_achievement");
    bool achieved = false;
    // The null test comes first because the later operands call through stats.
    return stats != nullptr && _state == UPDATED && stats->GetUserAchievement(_user, name.c_str(), &achieved) &&
           achieved;
}

// Updated whatever the result code: the platform answered for this user.
void SteamUserSAViewer::on_user_stats_refresh_callback(UserStatsReceived_t *result, bool io_failure)
{
    // result is not read on a transfer failure; the getters give no values until a new refresh is
    // answered.
    if (io_failure) {
        _state = REFRESH_FAILED;
        return;
    }
    // An answer for another user leaves the state as it was.
    if (result->m_steamIDUser != _user)
        return;
    vko::INF << "[SteamUserSAViewer::on_user_stats_refresh_callback( " << result->m_eResult << " )]\n";
    _state = UPDATED;
}

} // namespace qrn

namespace vko {

namespace {

using qrn::SteamSAHandler;
using qrn::SteamUserSAViewer;
using qrn::text_at;

// The returned 1 tells Lua how many results were pushed; the other script functions here follow
// the same rule.
int push_boolean(lua_State *L, bool value)
{
    lua_pushboolean(L, value);
    return 1;
}

int push_number(lua_State *L, int32_t value)
{
    lua_pushnumber(L, lua_Number(value));
    return 1;
}

// The object itself is Lua argument 1, so the script's own arguments start at 2. A value that is
// no number is set as 0.
int set_stat(lua_State *L, SteamSAHandler &h)
{
    return push_boolean(L, h.set_stat(text_at(L, 2), static_cast<int32_t>(lua_tointeger(L, 3))));
}
int set_stats(lua_State *L, SteamSAHandler &h) { return push_boolean(L, h.set_stats(L, 2)); }
int get_stat(lua_State *L, SteamSAHandler &h) { return push_number(L, h.get_stat(text_at(L, 2))); }
int set_achievement(lua_State *L, SteamSAHandler &h) { return push_boolean(L, h.set_achievement(text_at(L, 2))); }
int clear_achievement(lua_State *L, SteamSAHandler &h) { return push_boolean(L, h.clear_achievement(text_at(L, 2))); }
int has_achievement(lua_State *L, SteamSAHandler &h) { return push_boolean(L, h.has_achievement(text_at(L, 2))); }
int achievement_attribute(lua_State *L, SteamSAHandler &h)
{
    const std::string text = h.achievement_attribute(text_at(L, 2), text_at(L, 3));
    // Lua makes its own copy of the bytes, so the local string may go when the function returns.
    lua_pushlstring(L, text.data(), text.size());
    return 1;
}
// A missing argument reads as false, which resets the statistics and keeps the achievements.
int clear_all_stats(lua_State *L, SteamSAHandler &h) { return push_boolean(L, h.clear_all_stats(lua_toboolean(L, 2))); }
int stats_store_callback(lua_State *L, SteamSAHandler &h) { return push_boolean(L, h.stats_store_callback(L, 2)); }
int achievement_store_callback(lua_State *L, SteamSAHandler &h)
{
    return push_boolean(L, h.achievement_store_callback(L, 2));
}
int concurrent_users_callback(lua_State *L, SteamSAHandler &h)
{
    return push_boolean(L, h.concurrent_users_callback(L, 2));
}

int viewer_state(lua_State *L, SteamUserSAViewer &v)
{
    lua_pushstring(L, v.state_name());
    return 1;
}
int viewer_get_stat(lua_State *L, SteamUserSAViewer &v) { return push_number(L, v.get_stat(text_at(L, 2))); }
int viewer_has_achievement(lua_State *L, SteamUserSAViewer &v)
{
    return push_boolean(L, v.has_achievement(text_at(L, 2)));
}

} // namespace

// method binds a member that needs nothing from the Lua stack, while custom binds one of the free
// functions above, which read their arguments themselves.
void ScriptBinding<SteamSAHandler>::methods(ScriptMethods<SteamSAHandler> &m)
{
    m.method<&SteamSAHandler::init>("init");                 // init() -> boolean
    m.method<&SteamSAHandler::initialized>("initialized");   // initialized() -> boolean
    m.method<&SteamSAHandler::store_data>("store_data");     // store_data()
    m.custom<&set_stat>("set_stat");                 // set_stat(name, value) -> boolean
    m.custom<&set_stats>("set_stats");               // set_stats({name = value}) -> boolean
    m.custom<&get_stat>("get_stat");                 // get_stat(name) -> number, -1 unknown
    m.custom<&set_achievement>("set_achievement");   // set_achievement(name) -> boolean
    m.custom<&clear_achievement>("clear_achievement");   // clear_achievement(name) -> boolean
    m.custom<&has_achievement>("has_achievement");       // has_achievement(name) -> boolean
    m.custom<&achievement_attribute>("achievement_attribute");   // achievement_attribute(name, key) -> text
    m.custom<&clear_all_stats>("clear_all_stats");               // clear_all_stats(achievements_too) -> boolean
    m.custom<&stats_store_callback>("stats_store_callback");     // stats_store_callback(f(text)) -> boolean
    // achievement_store_callback(f(text)) -> boolean
    m.custom<&achievement_store_callback>("achievement_store_callback");
    // concurrent_users_callback(f(success, players)) -> boolean
    m.custom<&concurrent_users_callback>("concurrent_users_callback");
    m.method<&SteamSAHandler::get_concurrent_users>("get_concurrent_users");   // get_concurrent_users() -> boolean
}

// refresh gives no result to the script, so a script polls state until it leaves 'refreshing' and
// reads values when it is 'updated'.
void ScriptBinding<SteamUserSAViewer>::methods(ScriptMethods<SteamUserSAViewer> &m)
{
    m.custom<&viewer_state>("state");   // state() -> "invalid" | "updated" | "refreshing" | "refresh_failed"
    m.method<&SteamUserSAViewer::refresh>("refresh");   // refresh()
    m.custom<&viewer_get_stat>("get_stat");                 // get_stat(name) -> number, -1 unknown
    m.custom<&viewer_has_achievement>("has_achievement");   // has_achievement(name) -> boolean
}

} // namespace vko
