#pragma once

// The working part of the lobby browser, over its HANDLER: the filters that
// every refresh sends again (the platform drops them after each request),
// the pending list request, and the last list with each lobby's validity.
// A lobby is valid once its data carries every interest key; lobbies found
// without them get their data asked for and may turn valid later. The
// HANDLER answers on_match(count) when a list arrives and on_update(lobby)
// when a lobby's data does; it takes the list with take_list and re-checks
// a lobby with recheck.

#include "platform/steam/steam_lobbies.h"

#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qrn {

struct LobbyFilter {
    enum Kind : uint8_t { NUMBER = 0, TEXT = 1 };
    uint8_t kind = TEXT;
    char value[64] = {};   // the text, at most 63 bytes, or an int32 in the first four bytes
    int32_t comparison = k_ELobbyComparisonEqual;

    static LobbyFilter text(const std::string &value, int32_t comparison)
    {
        LobbyFilter f;
        f.kind = TEXT;
        std::memcpy(f.value, value.data(), std::min(value.size(), sizeof f.value - 1)); // cut, still terminated
        f.comparison = comparison;
        return f;
    }
    static LobbyFilter number(int32_t value, int32_t comparison)
    {
        LobbyFilter f;
        f.kind = NUMBER;
        std::memcpy(f.value, &value, sizeof value);
        f.comparison = comparison;
        return f;
    }
    int32_t number_value() const
    {
        int32_t out = 0;
        std::memcpy(&out, value, sizeof out);
        return out;
    }
};

struct LobbyResult {
    uint64_t lobby = 0;
    bool valid = false;
};

// The check of refresh that scripts may see names this place.
inline constexpr const char *LOBBY_BROWSER_IMPL_SOURCE = "include/qrn_steam_lobbybrowser_impl";
inline constexpr int LOBBY_FILTER_KIND_LINE = 248;

template <class HANDLER> class SteamLobbyBrowser {
public:
    explicit SteamLobbyBrowser(HANDLER *handler) : _handler(handler) {}
    virtual ~SteamLobbyBrowser() = default;

    // Sends the filters and asks for the list, unless one is on its way.
    void refresh()
    {
        if (!_registered) {
            _data_update = std::make_unique<CCallback<SteamLobbyBrowser, LobbyDataUpdate_t, false>>(
                this, &SteamLobbyBrowser::on_lobby_data);
            _registered = true;
        }
        ISteamMatchmaking *matchmaking = SteamMatchmaking();
        if (_pending || matchmaking == nullptr) // one request at a time: the answer on its way will do
            return;
        for (const auto &[key, filter] : _filters) // all of them again: the platform forgets them per request
            send_filter(*matchmaking, key, filter);
        if (_slots != -1) {
            vko::INF << "refresh() settings SLOTS filter : " << _slots << "\n";
            matchmaking->AddRequestLobbyListFilterSlotsAvailable(_slots);
        }
        if (_result_count != -1) {
            vko::INF << "refresh() max number of lobbies returned : " << _result_count << "\n";
            matchmaking->AddRequestLobbyListResultCountFilter(_result_count);
        }
        if (_distance != -1) {
            if (_distance < 0 || _distance > 3)
                vko::ERR << "refresh() INVALID distance filter : " << _distance << "\n";
            else {
                vko::INF << "refresh() distance filter : " << _distance << "\n";
                matchmaking->AddRequestLobbyListDistanceFilter(_distance);
            }
        }
        const SteamAPICall_t call = matchmaking->RequestLobbyList();
        _match.Set(call, this, &SteamLobbyBrowser::on_list);
        _pending = call != 0;   // a call that failed will never answer
    }

    // The keys of the text, split at any of ";,:."; earlier keys stay.
    void set_interest_keys(const std::string &text)
    {
        size_t start = 0;
        while (start <= text.size()) {
            const size_t end = std::min(text.find_first_of(";,:.", start), text.size());
            if (end > start)
                _interest_keys.push_back(text.substr(start, end - start));
            start = end + 1;
        }
    }
    void clear_interest_keys() { _interest_keys.clear(); }
    std::map<std::string, LobbyFilter> &filters() { return _filters; }
    void set_slots(int32_t slots) { _slots = slots; }
    void set_result_count(int32_t count) { _result_count = count; }
    void set_distance(int32_t distance) { _distance = distance; }
    const std::vector<LobbyResult> &results() const { return _results; }

    // The arrived list replaces the last one.
    void take_list(uint32_t count)
    {
        _results.clear();
        _pending = false;
        ISteamMatchmaking *matchmaking = SteamMatchmaking();
        for (uint32_t i = 0; matchmaking != nullptr && i < count; ++i) {
            const uint64_t lobby = matchmaking->GetLobbyByIndex(int(i));
            const bool valid = carries_interest_keys(lobby, "on_lobby_match_callback( ) missing interest key ( ");
            if (!valid) // its data may just not be here yet: asked for, it may turn valid in recheck
                matchmaking->RequestLobbyData(lobby);
            _results.push_back({lobby, valid});
        }
    }
    // True when the lobby is listed and now valid.
    bool recheck(uint64_t lobby)
    {
        for (LobbyResult &result : _results)
            if (result.lobby == lobby) {
                result.valid = carries_interest_keys(lobby, "on_lobby_updated_callback( ) missing interest key ( ");
                return result.valid;
            }
        return false;
    }

private:
    void send_filter(ISteamMatchmaking &matchmaking, const std::string &key, const LobbyFilter &filter)
    {
        if (filter.kind == LobbyFilter::TEXT) {
            vko::INF << "refresh() settings STRING filter : " << key << ", " << filter.value << "\n";
            matchmaking.AddRequestLobbyListStringFilter(key.c_str(), filter.value, filter.comparison);
        } else if (filter.kind == LobbyFilter::NUMBER) {
            vko::INF << "refresh() settings INT filter : " << key << ", " << filter.number_value() << "\n";
            matchmaking.AddRequestLobbyListNumericalFilter(key.c_str(), filter.number_value(), filter.comparison);
        } else
            VKO_ASSERT_AT(LOBBY_BROWSER_IMPL_SOURCE, LOBBY_FILTER_KIND_LINE, false, "err!");
    }

    // The first key the lobby lacks is logged behind the prefix.
    bool carries_interest_keys(uint64_t lobby, const char *prefix) const
    {
        ISteamMatchmaking *matchmaking = SteamMatchmaking();
        for (const std::string &key : _interest_keys) {
            const char *value = matchmaking ? matchmaking->GetLobbyData(lobby, key.c_str()) : nullptr;
            if (value == nullptr || *value == '\0') {
                vko::INF << prefix << key << " ) INVALID lobby\n";
                return false;
            }
        }
        return true;
    }

    // An I/O failure brings no list.
    void on_list(LobbyMatchList_t *list, bool io_failure) { _handler->on_match(io_failure ? 0 : list->m_nLobbiesMatching); }
    void on_lobby_data(LobbyDataUpdate_t *update) { _handler->on_update(update->m_ulSteamIDLobby); }

    std::unique_ptr<CCallback<SteamLobbyBrowser, LobbyDataUpdate_t, false>> _data_update;
    CCallResult<SteamLobbyBrowser, LobbyMatchList_t> _match;
    std::map<std::string, LobbyFilter> _filters;
    int32_t _slots = -1;
    int32_t _distance = -1;
    int32_t _result_count = -1;
    std::vector<LobbyResult> _results;
    std::vector<std::string> _interest_keys;
    bool _registered = false;
    bool _pending = false;
    HANDLER *_handler;
};

} // namespace qrn
