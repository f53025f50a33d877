#include "qrn/scriptgsquery.h"

#include "qrn/scriptcallback.h"

#include "platform/steam/steamid.h"

#include "veskox/console/socketaddress.h"
#include "veskox/utility/error.h"

#include "lua.h"

namespace qrn {

namespace {

// The check a finished query must pass, where scripts and logs know it.
constexpr const char *CHECK_SOURCE = "source/qrn_steam_gs_query";
constexpr int CHECK_LINE = 58;

// ScriptGSQuery.new(address, f), or called with the class first: nil
// unless a string and a function. Only a numeric "a.b.c.d:port" is read:
// names are never resolved on the main thread, and any other text is
// refused as the script's error.
int script_new(lua_State *L)
{
    const int first = lua_type(L, 1) == LUA_TTABLE ? 2 : 1;
    if (lua_type(L, first) != LUA_TSTRING || !lua_isfunction(L, first + 1)) {
        lua_pushnil(L);
        return 1;
    }
    vko::SocketAddress address;
    try {
        address = vko::SocketAddress::from_string(lua_tostring(L, first));
    } catch (const vko::ErrorWithCStack &refused) {
        throw vko::ArgumentError(refused.what());
    }
    auto query = std::make_unique<ScriptGSQuery>(L, first + 1);
    query->ping(address.address().value(), uint16_t(address.port()));
    query->push(L);
    query.release();   // the handle owns it now
    return 1;
}

} // namespace

ScriptGSQuery::ScriptGSQuery(lua_State *L, int callback)
    : _callback(L, callback), _pingquery(std::make_unique<GSQueryPing>(0, this))
{
}

ScriptGSQuery::~ScriptGSQuery() = default;

void ScriptGSQuery::on_last_reference()
{
    cancel();
    vko::platform::steam::run_after_dispatch([this] { delete this; });
}

void ScriptGSQuery::ping(uint32_t ip, uint16_t port) { _pingquery->run(ip, port); }

void ScriptGSQuery::cancel()
{
    _pingquery->cancel();
    _callback.release();
}

void ScriptGSQuery::on_query_done(GSQuery *query)
{
    if (query != _pingquery.get())
        vko::raise_assertion(CHECK_SOURCE, CHECK_LINE, "q == _pingquery", "WTF");
    const GSQueryPing &ping = *_pingquery;
    call_script_callback(_callback, "[ScriptGSQuery] ping", [&](lua_State *L) {
        lua_pushboolean(L, !ping.failed());
        lua_pushstring(L, vko::network::steam::steam_id_to_string(ping.item().m_steamID).c_str());
        return 2;
    });
}

} // namespace qrn

namespace vko {

namespace {

int script_tostring(lua_State *L, qrn::ScriptGSQuery &)
{
    lua_pushstring(L, "[GSQuery]");
    return 1;
}

} // namespace

void ScriptBinding<qrn::ScriptGSQuery>::methods(ScriptMethods<qrn::ScriptGSQuery> &m)
{
    m.set("new", &qrn::script_new);   // ScriptGSQuery.new("a.b.c.d:port", f(answered, id)) -> query or nil
    m.method<&qrn::ScriptGSQuery::cancel>("cancel");   // cancel()
    m.custom<&script_tostring>("tostring");   // tostring() -> "[GSQuery]"
    m.custom<&script_tostring>("__tostring");
}

} // namespace vko
