/*
 * Lets scripts browse Steam game servers. refresh() drops the old list and asks Steam for a new
 * one; each fitting server that answers becomes an entry, and update() starts a ping, a rules and
 * a players query for the entries not yet asked. When the rules arrive the entry turns valid, the
 * server callback runs, and servers() begins to include it. Steam and the queries hold pointers to
 * these objects, so pending work is cancelled first and memory is freed after the current
 * dispatch. One lock guards the entry list.
 */
#include "qrn/scriptgsbrowser.h"

#include "qrn/scriptcallback.h"
#include "qrn/scriptsteamgameserver.h"

#include "platform/steam/steamid.h"
#include "platform/steam/steamutils.h"

#include "veskox/script/scriptref.h"
#include "veskox/script/scriptvalue.h"
#include "veskox/utility/criticalsection.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"

#include "lua.h"

#include <cstring>
#include <mutex>
#include <vector>

namespace qrn {

namespace {

// The checks that scripts and logs know by these places.
constexpr const char *CHECK_SOURCE = "source/qrn_steam_gs_browser";
constexpr int REFRESH_ARGUMENT_LINE = 119;
constexpr int REQUEST_LINE = 166;
constexpr int PING_QUERY_LINE = 248;
constexpr int SERVER_DATA_QUERY_LINE = 252;

constexpr const char *LOG_PREFIX = "[[ ScriptGSBrowser ]] : ";

void log_mismatch(const char *method) { vko::ERR << LOG_PREFIX << method << ", handle mismatch!\n"; }

// One server found by the list request, with its three queries. Each query carries the server's id
// as its owner, and on_query_done() uses that to find the way back to the entry. Steam is handed
// the queries' addresses, so they live on the heap and stay put when the list grows.
struct ServerEntry {
    ServerEntry(uint64_t id, uint32_t ip, uint16_t port, GSQuery::Listener *browser)
        : id(id), bag{std::make_unique<GSQueryPing>(id, browser), std::make_unique<GSQueryServerData>(id, browser),
                      std::make_unique<GSQueryPlayers>(id, browser)},
          ip(ip), port(port)
    {
    }

    uint64_t id;
    struct {
        std::unique_ptr<GSQueryPing> ping_query;
        std::unique_ptr<GSQueryServerData> serverdata_query;
        std::unique_ptr<GSQueryPlayers> players_query;
    } bag;
    bool valid = false;     // the rules arrived
    // Set once and not taken back, so a query that fails isn't repeated until a refresh makes a
    // new entry.
    bool queried = false;   // the queries were started
    uint32_t ip;
    uint16_t port;
};

using Entries = std::vector<std::unique_ptr<ServerEntry>>;

} // namespace

// What the browser holds between calls. The lock is taken again by servers() and update() from
// within a callback that runs under it, so it must let the same thread enter twice.
struct ScriptGSBrowser::State {
    Entries entries;
    // Zero stands for no request.
    HServerListRequest request_handle = 0;
    vko::ScriptRef server_callback;
    vko::ScriptRef refresh_complete_callback;
    vko::CriticalSection lock{4000};

    // Linear search by id; null if there is none. The pointer leads to the entry itself, not into
    // the vector, so adding entries doesn't disturb it.
    ServerEntry *find(uint64_t id)
    {
        for (auto &entry : entries)
            if (entry->id == id)
                return entry.get();
        return nullptr;
    }

    // The entries go at once for the platform, whose answers to them stop;
    // their memory once the dispatch that may still hold one is over.
    void drop_entries()
    {
        std::lock_guard<vko::CriticalSection> guard(lock);
        for (auto &entry : entries) {
            // Cancelled before the list is moved, so no query reports an entry that can no longer
            // be found.
            entry->bag.ping_query->cancel();
            entry->bag.serverdata_query->cancel();
            entry->bag.players_query->cancel();
        }
        // The task keeps the old entries alive until it has run. A callback that drops the list
        // from inside on_query_done() thus doesn't free the query whose answer is still being
        // handled. The shared pointer lets the task be copied, which the vector of unique pointers
        // itself couldn't be.
        auto dropped = std::make_shared<Entries>(std::move(entries));
        entries.clear();
        vko::platform::steam::run_after_dispatch([dropped] { dropped->clear(); });
    }

    void drop_request()
    {
        // Makes a second call harmless; handles are zeroed below once they have been given back.
        if (request_handle == 0)
            return;
        SteamMatchmakingServers()->CancelQuery(request_handle);
        SteamMatchmakingServers()->ReleaseRequest(request_handle);
        request_handle = 0;
    }
};

ScriptGSBrowser::ScriptGSBrowser() : _state(std::make_unique<State>()) {}

ScriptGSBrowser::~ScriptGSBrowser()
{
    vko::INF << "qrn::ScriptGSBrowser::~ScriptGSBrowser\n";
    // Frees the entries at once, and the destructors of their queries cancel whatever is pending.
    _state->entries.clear();
    _state->drop_request();
}

// Stops the queries and the list request now but puts off the deletion, as the last reference may
// go while one of this object's own callbacks is on the stack. The object must have been made with
// new, since it deletes itself.
void ScriptGSBrowser::on_last_reference()
{
    vko::INF << "qrn::ScriptGSBrowser::was_released\n";
    _state->drop_entries();
    _state->drop_request();
    vko::platform::steam::run_after_dispatch([this] { delete this; });
}

void ScriptGSBrowser::refresh(lua_State *L, int first)
{
    vko::INF << LOG_PREFIX << "qrn::ScriptGSBrowser::refresh\n";
    // No argument at all means the LAN. An explicit nil counts as an argument: refresh(nil) has
    // two values on the stack, the browser and nil, and is refused below.
    const bool lan = lua_gettop(L) < first;
    // Refused before anything is dropped: a bad call loses no entry.
    if (!lan && lua_type(L, first) != LUA_TSTRING)
        vko::raise_argument_error(CHECK_SOURCE, REFRESH_ARGUMENT_LINE, "args[0].is_string()", "MUST BE STRING!\n");
    _state->drop_entries();
    // The handle becomes zero here, so late answers to the old request no longer match it.
    _state->drop_request();
    const AppId_t app = SteamUtils()->GetAppID();
    if (lan) {
        _state->request_handle = SteamMatchmakingServers()->RequestLANServerList(app, this);
        return;
    }
    MatchMakingKeyValuePair_t filter{};
    // The filter starts zeroed and at most size - 1 bytes are copied, so the text always ends in a
    // zero; a longer game directory is cut.
    std::strncpy(filter.m_szKey, "gamedir", sizeof filter.m_szKey - 1);
    std::strncpy(filter.m_szValue, lua_tostring(L, first), sizeof filter.m_szValue - 1);
    // Steam expects an array of pointers to filters; with a single filter, the address of this one
    // pointer serves as the array.
    MatchMakingKeyValuePair_t *filters = &filter;
    _state->request_handle = SteamMatchmakingServers()->RequestInternetServerList(app, &filters, 1, this);
}

// Servers that answer the list request after this call wait for the next update(), so a script
// calls it repeatedly while the list grows.
void ScriptGSBrowser::update()
{
    std::lock_guard<vko::CriticalSection> guard(_state->lock);
    for (auto &entry : _state->entries) {
        if (entry->queried)
            continue;
        entry->bag.ping_query->run(entry->ip, entry->port);
        entry->bag.serverdata_query->run(entry->ip, entry->port);
        entry->bag.players_query->run(entry->ip, entry->port);
        entry->queried = true;
    }
}

// Leaves a new table on the stack, empty if no entry is valid. Valid means that the rules came;
// the ping and players may still be pending or have failed, and then the item is zeroed or the
// player list short.
void ScriptGSBrowser::push_servers(lua_State *L)
{
    std::lock_guard<vko::CriticalSection> guard(_state->lock);
    vko::script::register_class_in<ScriptSteamGameServer>(L);
    lua_newtable(L);
    // Counts the servers pushed, not the entries, so the table has no holes: with the second of
    // three entries not valid, the others get 1 and 2.
    int index = 1;
    for (auto &entry : _state->entries) {
        if (!entry->valid)
            continue;
        auto server = std::make_unique<ScriptSteamGameServer>(entry->id, entry->bag.serverdata_query->rules(),
                                                              entry->bag.players_query->players(),
                                                              entry->bag.ping_query->item());
        // The unique pointer keeps hold until push() has returned, so a failure in it doesn't leak
        // the server.
        server->push(L);
        server.release();   // the handle owns it now
        // The table lies just below the server, hence -2; the call also pops the server, which
        // leaves the table on top for the next round.
        lua_rawseti(L, -2, index++);
    }
}

// An argument left out keeps the callback set before: setup_callbacks(f) changes the server
// callback alone. The types aren't checked here; a value that can't be called is ignored when its
// time comes.
void ScriptGSBrowser::setup_callbacks(lua_State *L, int first)
{
    if (lua_gettop(L) >= first)
        _state->server_callback.set(L, first);
    if (lua_gettop(L) >= first + 1)
        _state->refresh_complete_callback.set(L, first + 1);
}

// Forgets the servers found so far as well as the request. The script callbacks stay set for the
// next refresh.
void ScriptGSBrowser::cancel_query()
{
    _state->drop_entries();
    _state->drop_request();
}

HServerListRequest ScriptGSBrowser::request_handle() const { return _state->request_handle; }

// Counts each server found, including those whose rules haven't come, so it can exceed the length
// of servers().
size_t ScriptGSBrowser::entry_count() const
{
    std::lock_guard<vko::CriticalSection> guard(_state->lock);
    return _state->entries.size();
}

void ScriptGSBrowser::ServerResponded(HServerListRequest request, int server)
{
    // An answer to a request since dropped carries an old handle; taking it would put servers of
    // the old list into the new one.
    if (request != _state->request_handle) {
        log_mismatch("qrn::ScriptGSBrowser::ServerResponded");
        return;
    }
    // The handles are equal here, so this catches an answer whose handle is itself zero while no
    // request is running.
    if (_state->request_handle == 0)
        vko::raise_assertion(CHECK_SOURCE, REQUEST_LINE, "_request_handle != 0",
                             "qrn::ScriptGSBrowser::ServerResponded");
    const gameserveritem_t *item = SteamMatchmakingServers()->GetServerDetails(request, server);
    // Left out without a log line: servers with no details, of another application, or without a
    // valid Steam id, which is the key of the list.
    if (!item || item->m_nAppID != SteamUtils()->GetAppID() ||
        !vko::network::steam::steam_id_is_valid(item->m_steamID))
        return;
    std::lock_guard<vko::CriticalSection> guard(_state->lock);
    // A server reported twice keeps its first entry, along with any queries already started for
    // it.
    if (_state->find(item->m_steamID))
        return;
    const servernetadr_t &address = item->m_NetAdr;
    vko::INF << LOG_PREFIX << "qrn::ScriptGSBrowser::ServerResponded"
             << " server connection details : connect ip ( "
             << server_address_text(address.m_unIP, address.m_usConnectionPort) << " ), query ip ( "
             << server_address_text(address.m_unIP, address.m_usQueryPort) << " )\n";
    // Stores the query port, not the connection port: the three queries are sent to the former,
    // and the latter is used for the log line alone.
    _state->entries.push_back(
        std::make_unique<ServerEntry>(item->m_steamID, address.m_unIP, address.m_usQueryPort, this));
}

// Nothing to undo here, as an entry is made only once a server has responded.
void ScriptGSBrowser::ServerFailedToRespond(HServerListRequest request, int)
{
    if (request != _state->request_handle)
        log_mismatch("qrn::ScriptGSBrowser::ServerFailedToRespond");
    else
        vko::INF << LOG_PREFIX << "qrn::ScriptGSBrowser::ServerFailedToRespond\n";
}

// The list is complete, but the queries on its servers may not even have started. The response
// code is ignored, so the callback also runs when no server was found.
void ScriptGSBrowser::RefreshComplete(HServerListRequest request, EMatchMakingServerResponse)
{
    if (request != _state->request_handle) {
        log_mismatch("qrn::ScriptGSBrowser::RefreshComplete");
        return;
    }
    vko::INF << LOG_PREFIX << "qrn::ScriptGSBrowser::RefreshComplete\n";
    call_script_callback(_state->refresh_complete_callback, "[GSBrowser] refresh-complete",
                         [](lua_State *) { return 0; });
}

// Called by each query as it ends, whether it succeeded or failed. Ping and players results just
// stay in their queries for push_servers() to read; the rules decide whether the entry is valid.
void ScriptGSBrowser::on_query_done(GSQuery *query)
{
    std::lock_guard<vko::CriticalSection> guard(_state->lock);
    ServerEntry *entry = _state->find(query->owner());
    if (!entry) {
        vko::ERR << "ScriptGSBrowser::on_query_done ( ... ) MAJOR FAIL\n";
        return;
    }
    if (query->kind() == GSQuery::PING) {
        // The id alone isn't proof: the query must be the very one this entry holds, not another
        // with the same owner.
        if (query != entry->bag.ping_query.get())
            vko::raise_assertion(CHECK_SOURCE, PING_QUERY_LINE, "q == i->bag.ping_query", "HEY NOW!");
        vko::INF << "GSBrowser::on_query_done( PING )\n";
    } else if (query->kind() == GSQuery::SERVER_DATA) {
        if (query != entry->bag.serverdata_query.get())
            vko::raise_assertion(CHECK_SOURCE, SERVER_DATA_QUERY_LINE, "q == i->bag.serverdata_query", "HEY NOW2!");
        vko::INF << "GSBrowser::on_query_done( SERVER_DATA ) valid(" << (query->failed() ? "FALSE" : "TRUE")
                 << ")\n";
        // Set before the callback, so that servers() called from it already includes this server.
        entry->valid = !query->failed();
        // Under the lock: the callback may read servers() or call update().
        if (entry->valid)
            call_script_callback(_state->server_callback, "[GSBrowser] server",
                                 [](lua_State *) { return 0; });
    }
}

} // namespace qrn

namespace vko {

namespace {

using qrn::ScriptGSBrowser;

// GSBrowser.new(), or called with the class.
int script_new(lua_State *L)
{
    // Held by the unique pointer until the script's handle exists, so an error in push() still
    // frees the browser.
    auto browser = std::make_unique<ScriptGSBrowser>();
    browser->push(L);
    browser.release();   // the handle owns it now
    return 1;
}

int script_refresh(lua_State *L, ScriptGSBrowser &browser)
{
    // The browser itself is at index 1, so the optional game directory is at 2.
    browser.refresh(L, 2);
    return 0;
}

int script_servers(lua_State *L, ScriptGSBrowser &browser)
{
    browser.push_servers(L);
    return 1;
}

int script_setup_callbacks(lua_State *L, ScriptGSBrowser &browser)
{
    browser.setup_callbacks(L, 2);
    return 0;
}

int script_tostring(lua_State *L, ScriptGSBrowser &)
{
    lua_pushstring(L, "[GSBrowser]");
    return 1;
}

} // namespace

// Methods that read arguments or push values go through the wrappers above, and the two without
// either are bound directly. The text function is registered twice, so Lua's own tostring() finds
// it as a metamethod too.
void ScriptBinding<ScriptGSBrowser>::methods(ScriptMethods<ScriptGSBrowser> &m)
{
    m.set("new", &script_new);                  // GSBrowser.new() -> browser
    m.custom<&script_refresh>("refresh");       // refresh() for the LAN, refresh(game_dir) for the internet
    m.method<&ScriptGSBrowser::update>("update");   // update()
    m.custom<&script_servers>("servers");       // servers() -> {ScriptSteamGameServer, ...}
    m.custom<&script_setup_callbacks>("setup_callbacks");   // setup_callbacks(f(), f())
    m.method<&ScriptGSBrowser::cancel_query>("cancel_query");   // cancel_query()
    m.custom<&script_tostring>("tostring");     // tostring() -> "[GSBrowser]"
    m.custom<&script_tostring>("__tostring");
}

} // namespace vko
