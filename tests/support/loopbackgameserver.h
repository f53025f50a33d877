#pragma once

// What tests of server browsing share: the stand-in's game server on a
// loopback port with details, the player "bob" and the rule "mode" = "ctf";
// settings handed to the stand-in from a table; and a pump that runs the
// platform's dispatch until a condition holds.

#include "platform/clock.h"
#include "platform/sockets.h"
#include "platform/steam/matchmakingservers.h"
#include "platform/steam/steam_api.h"
#include "platform/steam/steamutils.h"

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace vko::testing {

inline constexpr uint32_t LOOPBACK = 0x7F000001u;
inline constexpr uint32_t TEST_APP_ID = 4242;

// The settings the stand-in reads while the object lives; the LAN list
// stays on loopback unless a test says otherwise.
class PlatformSettings {
public:
    explicit PlatformSettings(std::map<std::string, std::string> values = {}) : _values(std::move(values))
    {
        _values.emplace("steam_lan_broadcast", "false");
        _values.emplace("steam_app_id", std::to_string(TEST_APP_ID));
        platform::steam::set_setting_reader([this](const std::string &key, std::string &value) {
            auto it = _values.find(key);
            if (it == _values.end())
                return false;
            value = it->second;
            return true;
        });
    }
    ~PlatformSettings()
    {
        platform::steam::set_setting_reader(nullptr);
        platform::steam::reset_matchmaking_servers();
    }
    void set(const std::string &key, const std::string &value) { _values[key] = value; }

private:
    std::map<std::string, std::string> _values;
};

// Starts the game server on a free loopback port; stops it on destruction.
class LoopbackGameServer {
public:
    static constexpr uint16_t GAME_PORT = 27999;

    explicit LoopbackGameServer(const char *game_dir = "testdir")
    {
        started = SteamGameServer_Init(LOOPBACK, 8766, GAME_PORT, 0, 0, 2, game_dir, "1.0.2.3");
        if (!started)
            return;
        SteamMasterServerUpdater()->SetActive(true);
        SteamMasterServerUpdater()->SetBasicServerData(7, true, "255", "game", 8, false, "description");
        SteamGameServer()->UpdateServerStatus(1, 8, 0, "server", "", "map");
        SteamGameServer()->BUpdateUserData(76561197960265729ull, "bob", 3);
        SteamMasterServerUpdater()->SetKeyValue("mode", "ctf");
        port = platform::steam::server_state()->query_port;
        id = SteamGameServer()->GetSteamID();
    }
    ~LoopbackGameServer() { SteamGameServer_Shutdown(); }

    bool started = false;
    uint16_t port = 0;
    uint64_t id = 0;
};

// A loopback port with nothing behind it while the object lives.
class ClosedPort {
public:
    ClosedPort()
    {
        _socket = platform::socket_create(false);
        platform::socket_bind(_socket, LOOPBACK, 0);
        uint32_t address = 0;
        platform::socket_local_address(_socket, address, port);
    }
    ~ClosedPort() { platform::socket_close(_socket); }
    uint16_t port = 0;

private:
    int _socket;
};

// A loopback port whose answers a test writes: for each request datagram,
// answer() gives the datagrams to send back (none, one, or several).
class ScriptedResponder {
public:
    using Datagram = std::vector<uint8_t>;
    using Answer = std::function<std::vector<Datagram>(const Datagram &request)>;

    explicit ScriptedResponder(Answer answer) : _answer(std::move(answer))
    {
        _socket = platform::socket_create(false);
        platform::socket_set_blocking(_socket, false);
        platform::socket_bind(_socket, LOOPBACK, 0);
        uint32_t address = 0;
        platform::socket_local_address(_socket, address, port);
    }
    ~ScriptedResponder() { platform::socket_close(_socket); }

    // Answers what has arrived.
    void serve()
    {
        uint8_t buffer[2048];
        uint32_t from = 0;
        uint16_t from_port = 0;
        for (long got; (got = platform::socket_receive_from(_socket, buffer, sizeof buffer, from, from_port)) >= 0;)
            for (const Datagram &d : _answer(Datagram(buffer, buffer + got)))
                platform::socket_send_to(_socket, d.data(), d.size(), from, from_port);
    }

    uint16_t port = 0;

private:
    Answer _answer;
    int _socket;
};

// Runs the platform's dispatch until done() holds, for at most five seconds.
inline bool pump_until(const std::function<bool()> &done)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        SteamGameServer_RunCallbacks();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A few rounds of the dispatch, for what must not arrive.
inline void pump_briefly()
{
    for (int i = 0; i < 20; ++i) {
        SteamGameServer_RunCallbacks();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// One dispatch as if the time had moved on: what waits for an answer then
// times out without the test waiting for it.
inline void pump_later(int64_t ns)
{
    platform::steam::pump_matchmaking_servers(platform::monotonic_nanoseconds() + ns);
}

} // namespace vko::testing
