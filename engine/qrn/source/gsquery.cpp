/*
 * Puts one question at a time to a Steam game server and reports its end to a listener. The base
 * class owns the query handle and the done and failed flags; run() cancels what is pending, then
 * calls the subclass's start(), which empties the old result and asks Steam with the object itself
 * as receiver. Steam's answers fill the result, and the closing one goes through finish(), which
 * tells the listener.
 */
#include "qrn/gsquery.h"

#include "veskox/utility/debugstream.h"

namespace qrn {

GSQuery::GSQuery(Kind kind, uint64_t owner, Listener *listener) : _kind(kind), _owner(owner), _listener(listener) {}

GSQuery::~GSQuery()
{
    // Steam was given a pointer to this object, so a pending query must be cancelled before the
    // memory goes.
    if (_handle != HSERVERQUERY_INVALID)
        SteamMatchmakingServers()->CancelServerQuery(_handle);
}

void GSQuery::cancel()
{
    if (_handle != HSERVERQUERY_INVALID)
        SteamMatchmakingServers()->CancelServerQuery(_handle);
    // The listener hears nothing of a cancel, and _failed keeps its value until the next finish().
    _handle = HSERVERQUERY_INVALID;
    _done = false;
}

void GSQuery::run(uint32_t ip, uint16_t port)
{
    cancel();
    start(ip, port);
}

void GSQuery::finish(bool failed)
{
    if (_handle != HSERVERQUERY_INVALID)
        SteamMatchmakingServers()->CancelServerQuery(_handle);
    _handle = HSERVERQUERY_INVALID;
    _done = true;
    _failed = failed;
    // Called last, with the handle and flags already settled: the listener sees a finished query
    // and may run it again, since nothing here touches the object afterwards.
    if (_listener)
        _listener->on_query_done(this);
}

GSQueryPing::GSQueryPing(uint64_t owner, Listener *listener) : GSQuery(PING, owner, listener) {}

void GSQueryPing::start(uint32_t ip, uint16_t port)
{
    // Zeroed first, so a ping that fails doesn't show the details of the server asked before.
    _item = gameserveritem_t{};
    _handle = SteamMatchmakingServers()->PingServer(ip, port, this);
}

void GSQueryPing::ServerResponded(gameserveritem_t &server)
{
    vko::INF << "qrn::GSQueryPing::ServerResponded\n";
    _item = server;
    finish(false);
}

void GSQueryPing::ServerFailedToRespond()
{
    vko::ERR << "qrn::GSQueryPing::ServerFailedToRespond\n";
    finish(true);
}

GSQueryServerData::GSQueryServerData(uint64_t owner, Listener *listener) : GSQuery(SERVER_DATA, owner, listener) {}

void GSQueryServerData::start(uint32_t ip, uint16_t port)
{
    _rules.clear();
    _handle = SteamMatchmakingServers()->ServerRules(ip, port, this);
}

void GSQueryServerData::RulesResponded(const char *rule, const char *value) { _rules[rule] = value; }
void GSQueryServerData::RulesFailedToRespond() { finish(true); }
void GSQueryServerData::RulesRefreshComplete() { finish(false); }

GSQueryPlayers::GSQueryPlayers(uint64_t owner, Listener *listener) : GSQuery(PLAYERS, owner, listener) {}

void GSQueryPlayers::start(uint32_t ip, uint16_t port)
{
    _players.clear();
    _handle = SteamMatchmakingServers()->PlayerDetails(ip, port, this);
}

void GSQueryPlayers::AddPlayerToList(const char *name, int, float) { _players.emplace_back(name); }
void GSQueryPlayers::PlayersFailedToRespond() { finish(true); }
void GSQueryPlayers::PlayersRefreshComplete() { finish(false); }

} // namespace qrn
