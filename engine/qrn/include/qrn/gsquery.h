#pragma once

// One question to one game server through the platform's server queries: a
// ping (which also answers the server's item), its rules or its players. A
// query knows the server it belongs to, whether it failed, and tells one
// listener when it is over. The browser runs all three for each server; a
// script pings an address through ScriptGSQuery (scriptgsquery.h).

#include "platform/steam/matchmakingservers.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qrn {

class GSQuery {
public:
    enum Kind : int32_t { PING = 0, SERVER_DATA = 1, PLAYERS = 2 };

    class Listener {
    public:
        virtual ~Listener() = default;
        virtual void on_query_done(GSQuery *query) = 0;
    };

    GSQuery(Kind kind, uint64_t owner, Listener *listener);
    // Cancels a running query: its answer never comes.
    virtual ~GSQuery();
    GSQuery(const GSQuery &) = delete;
    GSQuery &operator=(const GSQuery &) = delete;

    // Cancels what runs, then asks the address (host order) again.
    void run(uint32_t ip, uint16_t port);
    // Cancels what runs and clears done; the listener hears nothing.
    void cancel();

    HServerQuery handle() const { return _handle; }
    Kind kind() const { return _kind; }
    uint64_t owner() const { return _owner; }
    bool failed() const { return _failed; }
    bool done() const { return _done; }

protected:
    // Asks the platform and stores its handle.
    virtual void start(uint32_t ip, uint16_t port) = 0;
    // Ends the query and tells the listener, which may drop this query: the
    // caller touches nothing of it afterwards.
    void finish(bool failed);

    HServerQuery _handle = HSERVERQUERY_INVALID;

private:
    Kind _kind;
    uint64_t _owner;
    bool _failed = false;
    bool _done = false;
    Listener *_listener;
};

class GSQueryPing final : public GSQuery, public ISteamMatchmakingPingResponse {
public:
    GSQueryPing(uint64_t owner, Listener *listener);
    // Zeroed until an answer; its id is then the server's.
    const gameserveritem_t &item() const { return _item; }

    void ServerResponded(gameserveritem_t &server) override;
    void ServerFailedToRespond() override;

private:
    void start(uint32_t ip, uint16_t port) override;
    gameserveritem_t _item{};
};

class GSQueryServerData final : public GSQuery, public ISteamMatchmakingRulesResponse {
public:
    GSQueryServerData(uint64_t owner, Listener *listener);
    const std::map<std::string, std::string> &rules() const { return _rules; }

    void RulesResponded(const char *rule, const char *value) override;
    void RulesFailedToRespond() override;
    void RulesRefreshComplete() override;

private:
    void start(uint32_t ip, uint16_t port) override;
    std::map<std::string, std::string> _rules;
};

class GSQueryPlayers final : public GSQuery, public ISteamMatchmakingPlayersResponse {
public:
    GSQueryPlayers(uint64_t owner, Listener *listener);
    const std::vector<std::string> &players() const { return _players; }

    // Score and time played are not kept.
    void AddPlayerToList(const char *name, int score, float time_played) override;
    void PlayersFailedToRespond() override;
    void PlayersRefreshComplete() override;

private:
    void start(uint32_t ip, uint16_t port) override;
    std::vector<std::string> _players;
};

} // namespace qrn
