/*
 * Plays the lobby side of the platform against an in-memory world: calls change the lobbies in
 * _world and answer through queued call results or posted events. Changes to a lobby's own
 * settings go through owned_lobby, so they take effect just for a lobby the local user owns. A
 * search collects filters in _query, RequestLobbyList consumes them and fills _list, and
 * GetLobbyByIndex reads that list, so the calls must come in that order. Chat bytes stay in _chat,
 * and an event carries the index by which GetLobbyChatEntry finds them. Scripted events reach the
 * same state through apply_lobby_event.
 */
#include "platform/steam/fake/fakeplatform.h"

#include "platform/steam/steam_lobbies.h"
#include "platform/steam/steamid.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <utility>

namespace vko::platform::steam {

namespace {

// The lobby types' names in the world, by the platform's number.
const char *const TYPE_NAMES[] = {"private", "friend", "public", "invisible"};

// A number outside 0 to 3 falls back to "public", so type 7 gives a lobby that searches can find.
const char *type_name(int type) { return type >= 0 && type <= 3 ? TYPE_NAMES[type] : "public"; }

std::string text_of(const char *text) { return text ? text : ""; }
std::string id_text(uint64_t id) { return std::to_string(id); }

bool is_member(const FakeLobby &lobby, uint64_t user)
{
    return std::any_of(lobby.members.begin(), lobby.members.end(), [user](const FakeMember &m) { return m.id == user; });
}

// When the owner goes, the first member left takes the lobby over.
void remove_member(FakeLobby &lobby, uint64_t user)
{
    std::erase_if(lobby.members, [user](const FakeMember &m) { return m.id == user; });
    if (lobby.owner == user)
        lobby.owner = lobby.members.empty() ? 0 : lobby.members.front().id;
}

// Cut to fit, zero-terminated.
void copy_cut(const std::string &text, char *out, int size)
{
    // Leaving early also keeps the subtraction below from wrapping: size 0 would turn into a huge
    // count.
    if (out == nullptr || size <= 0)
        return;
    // One byte is kept for the terminator: "hello" into a size of 4 copies "hel" and then the
    // zero.
    const size_t n = std::min(text.size(), size_t(size) - 1);
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

// order is negative, zero or positive as the lobby's value is below, equal to or above the wanted
// one. With 5 in the lobby and 3 wanted, order is 1, so "greater than" holds and "less than" does
// not.
bool compare(int order, int comparison)
{
    switch (comparison) {
    case k_ELobbyComparisonEqualToOrLessThan: return order <= 0;
    case k_ELobbyComparisonLessThan: return order < 0;
    case k_ELobbyComparisonGreaterThan: return order > 0;
    case k_ELobbyComparisonEqualToOrGreaterThan: return order >= 0;
    case k_ELobbyComparisonNotEqual: return order != 0;
    // Equality lands here, and so does a comparison number that no case names.
    default: return order == 0;
    }
}

// Copies the bytes instead of casting the pointer, since a byte vector holds no T object to refer
// to. T must be trivially copyable and data must hold at least sizeof(T) bytes.
template <class T> T read_as(const std::vector<uint8_t> &data)
{
    T value;
    std::memcpy(&value, data.data(), sizeof value);
    return value;
}

} // namespace

// The account number is 1000 + n, so the first lobby created gets 1001; the chat account type and
// the lobby flag mark the id as a lobby's.
uint64_t created_lobby_id(int n)
{
    return network::steam::make_steam_id(1000u + uint32_t(n), network::steam::INSTANCE_LOBBY_FLAG,
                                         network::steam::ACCOUNT_TYPE_CHAT, 1);
}

SteamAPICall_t FakePlatform::CreateLobby(int type, int max_members)
{
    log_lobby_call("CreateLobby(" + std::to_string(type) + ", " + std::to_string(max_members) + ")");
    const FakeCallOutcome outcome = call_outcome("CreateLobby");
    LobbyCreated_t created{0, 0};
    // On a failing outcome no lobby is made and the lobby id in the result stays 0, yet the call
    // result is still queued.
    if (outcome.result == 1 && !outcome.io_failure && !outcome.refused) {
        FakeLobby lobby;
        // The counter moves before use and just on success, so ids start from n = 1 and failed
        // calls leave no gaps.
        lobby.id = created_lobby_id(++_created);
        lobby.owner = _world.user.id;
        lobby.type = type_name(type);
        lobby.member_limit = max_members;
        lobby.members.push_back({_world.user.id, _world.user.name, {}});
        _world.lobbies.push_back(std::move(lobby));
        // The local lobby has been moved from, so the id is read back from the stored one.
        created.m_ulSteamIDLobby = _world.lobbies.back().id;
    }
    return queue_call_result("CreateLobby", created);
}

// A lobby the world lacks does not exist; a full one is refused; otherwise
// the world's outcome for the call.
SteamAPICall_t FakePlatform::JoinLobby(uint64 id)
{
    log_lobby_call("JoinLobby(" + id_text(id) + ")");
    FakeLobby *l = lobby(id);
    const FakeCallOutcome outcome = call_outcome("JoinLobby");
    // The scripted result serves as the enter response unless the lobby's own state overrides it
    // below. A member limit of 0 or less means no limit here.
    uint32_t response = uint32_t(outcome.result);
    if (l == nullptr)
        response = k_EChatRoomEnterResponseDoesntExist;
    else if (l->member_limit > 0 && l->members.size() >= size_t(l->member_limit))
        response = k_EChatRoomEnterResponseFull;
    // A success response implies that l is not null, because a missing lobby has replaced the
    // response above; the membership test relies on this. A user who is already a member is not
    // added twice.
    if (response == k_EChatRoomEnterResponseSuccess && !outcome.io_failure && !outcome.refused &&
        !is_member(*l, _world.user.id))
        l->members.push_back({_world.user.id, _world.user.name, {}});
    return queue_call_result("JoinLobby", LobbyEnter_t{id, 0, false, response});
}

void FakePlatform::LeaveLobby(uint64 id)
{
    log_lobby_call("LeaveLobby(" + id_text(id) + ")");
    if (FakeLobby *l = lobby(id))
        remove_member(*l, _world.user.id);
}

// Gives null both for an unknown lobby and for one owned by somebody else, so callers need a
// single test for either refusal.
FakeLobby *FakePlatform::owned_lobby(uint64_t id)
{
    FakeLobby *l = lobby(id);
    return l && l->owner == _world.user.id ? l : nullptr;
}

// Members hear of every change with an update of the lobby's data.
bool FakePlatform::SetLobbyData(uint64 id, const char *key, const char *value)
{
    // Logged ahead of the checks, so refused calls show up in the log as well.
    log_lobby_call("SetLobbyData(" + id_text(id) + ", " + text_of(key) + ", " + text_of(value) + ")");
    FakeLobby *l = owned_lobby(id);
    if (l == nullptr || key == nullptr)
        return false;
    l->data[key] = text_of(value);
    // Naming the lobby itself as the member marks the update as one of the lobby's own data;
    // SetLobbyMemberData puts the user's id there instead.
    const LobbyDataUpdate_t update{id, id, 1};
    post_client_event(update.k_iCallback, &update, sizeof update);
    return true;
}

bool FakePlatform::DeleteLobbyData(uint64 id, const char *key)
{
    log_lobby_call("DeleteLobbyData(" + id_text(id) + ", " + text_of(key) + ")");
    FakeLobby *l = owned_lobby(id);
    if (l == nullptr || key == nullptr)
        return false;
    // Erasing a key that is absent changes nothing, but the update is still posted and the call
    // succeeds.
    l->data.erase(key);
    const LobbyDataUpdate_t update{id, id, 1};
    post_client_event(update.k_iCallback, &update, sizeof update);
    return true;
}

int FakePlatform::GetLobbyDataCount(uint64 id)
{
    const FakeLobby *l = lobby(id);
    return l && data_known(*l) ? int(l->data.size()) : 0;
}

bool FakePlatform::GetLobbyDataByIndex(uint64 id, int index, char *key, int key_size, char *value, int value_size)
{
    // The count is 0 for an unknown lobby or one whose data is not known, so this range check also
    // ensures that lobby(id) below is not null.
    if (index < 0 || index >= GetLobbyDataCount(id))
        return false;
    // The index follows the map's iteration order, so adding or deleting keys between calls can
    // shift which pair an index names.
    const auto it = std::next(lobby(id)->data.begin(), index);
    copy_cut(it->first, key, key_size);
    copy_cut(it->second, value, value_size);
    return true;
}

// Needs membership, not ownership: the loop finds the local user's own entry, and without one
// nothing is stored or posted.
void FakePlatform::SetLobbyMemberData(uint64 id, const char *key, const char *value)
{
    log_lobby_call("SetLobbyMemberData(" + id_text(id) + ", " + text_of(key) + ", " + text_of(value) + ")");
    FakeLobby *l = lobby(id);
    if (l == nullptr || key == nullptr)
        return;
    for (FakeMember &m : l->members)
        if (m.id == _world.user.id) {
            m.data[key] = text_of(value);
            const LobbyDataUpdate_t update{id, m.id, 1};
            post_client_event(update.k_iCallback, &update, sizeof update);
        }
}

// The index in _chat is the chat id, shared by all lobbies, so entries must not be removed or
// reordered while an id may still be used.
int FakePlatform::add_chat_entry(uint64_t lobby, uint64_t user, std::string bytes)
{
    _chat.push_back({lobby, user, std::move(bytes)});
    return int(_chat.size() - 1);
}

// The sender hears its own message too, as every member does.
bool FakePlatform::SendLobbyChatMsg(uint64 id, const void *body, int size)
{
    const std::string bytes = body && size > 0 ? std::string(static_cast<const char *>(body), size_t(size)) : "";
    // Recorded before the checks, so an attempt that is refused counts too; a null body or a size
    // of 0 or less is recorded as empty.
    _record.chat_sent.push_back(bytes);
    const FakeLobby *l = lobby(id);
    if (l == nullptr || !is_member(*l, _world.user.id) || bytes.empty())
        return false;
    // The entry is stored while the event is being built, so its id can already be looked up when
    // the event is posted.
    const LobbyChatMsg_t message{id, _world.user.id, k_EChatEntryTypeChatMsg,
                                 uint32_t(add_chat_entry(id, _world.user.id, bytes))};
    post_client_event(message.k_iCallback, &message, sizeof message);
    return true;
}

// The chat id must belong to the lobby asked for, or 0 comes back and the outputs stay untouched.
// The bytes are cut to data_size with no terminator added: a 10-byte message into a 4-byte buffer
// returns 4.
int FakePlatform::GetLobbyChatEntry(uint64 id, int chat_id, uint64 *user, void *data, int data_size, int *entry_type)
{
    if (chat_id < 0 || size_t(chat_id) >= _chat.size() || _chat[size_t(chat_id)].lobby != id || data == nullptr ||
        data_size <= 0)
        return 0;
    const FakeChatEntry &entry = _chat[size_t(chat_id)];
    const size_t n = std::min(entry.bytes.size(), size_t(data_size));
    std::memcpy(data, entry.bytes.data(), n);
    if (user)
        *user = entry.user;
    if (entry_type)
        *entry_type = k_EChatEntryTypeChatMsg;
    return int(n);
}

void FakePlatform::SetLobbyGameServer(uint64 id, uint32 ip, uint16 port, uint64 server)
{
    log_lobby_call("SetLobbyGameServer(" + id_text(id) + ", " + std::to_string(ip) + ", " + std::to_string(port) +
                   ", " + id_text(server) + ")");
    if (FakeLobby *l = owned_lobby(id)) {
        l->has_server = true;
        l->server_ip = ip;
        l->server_port = port;
        l->server_id = server;
    }
}

// Lowering the limit below the present number of members removes nobody; JoinLobby just refuses
// newcomers.
bool FakePlatform::SetLobbyMemberLimit(uint64 id, int max_members)
{
    log_lobby_call("SetLobbyMemberLimit(" + id_text(id) + ", " + std::to_string(max_members) + ")");
    FakeLobby *l = owned_lobby(id);
    if (l != nullptr)
        l->member_limit = max_members;
    return l != nullptr;
}

bool FakePlatform::SetLobbyType(uint64 id, int type)
{
    log_lobby_call("SetLobbyType(" + id_text(id) + ", " + std::to_string(type) + ")");
    FakeLobby *l = owned_lobby(id);
    if (l != nullptr)
        l->type = type_name(type);
    return l != nullptr;
}

bool FakePlatform::SetLobbyJoinable(uint64 id, bool joinable)
{
    log_lobby_call("SetLobbyJoinable(" + id_text(id) + ", " + (joinable ? "1" : "0") + ")");
    return owned_lobby(id) != nullptr;
}

void FakePlatform::AddRequestLobbyListStringFilter(const char *key, const char *value, int comparison)
{
    _query.filters.push_back({text_of(key), text_of(value), comparison, false});
}

// The number is kept as text so that both filter kinds share one struct; the flag tells matches to
// turn it back.
void FakePlatform::AddRequestLobbyListNumericalFilter(const char *key, int value, int comparison)
{
    _query.filters.push_back({text_of(key), std::to_string(value), comparison, true});
}

// These three overwrite the earlier value, whereas string and numerical filters add up until the
// next request.
void FakePlatform::AddRequestLobbyListFilterSlotsAvailable(int slots) { _query.slots = slots; }
void FakePlatform::AddRequestLobbyListDistanceFilter(int distance) { _query.distance = distance; }
void FakePlatform::AddRequestLobbyListResultCountFilter(int count) { _query.count = count; }

// A lobby lacking the key never matches; numbers compare as numbers.
bool FakePlatform::matches(const FakeLobby &l, const FakeLobbyFilter &filter) const
{
    const auto it = l.data.find(filter.key);
    // This comes before the comparison, so even "not equal" fails when the key is absent.
    if (it == l.data.end())
        return false;
    if (!filter.number)
        return compare(it->second.compare(filter.value), filter.comparison);
    int value = 0;
    const auto [end, error] = std::from_chars(it->second.data(), it->second.data() + it->second.size(), value);
    // The whole text has to be a number in int range: "12" passes, while "12a" and an empty text
    // make the filter fail.
    if (error != std::errc() || end != it->second.data() + it->second.size())
        return false;
    // The text came from std::to_string on an int, so it converts back without error.
    const int wanted = std::stoi(filter.value);
    return compare(value < wanted ? -1 : value > wanted ? 1 : 0, filter.comparison);
}

// Public lobbies that pass every filter, in the world's order; their data
// comes with the list. The filters serve this request only.
SteamAPICall_t FakePlatform::RequestLobbyList()
{
    // Taking the query and leaving a fresh one in a single step keeps these filters from leaking
    // into the next request.
    const FakeLobbyQuery query = std::exchange(_query, FakeLobbyQuery());
    _record.lobby_queries.push_back(query);
    _list.clear();
    for (const FakeLobby &l : _world.lobbies) {
        // A count of -1 means no limit, while 0 lets no lobby through.
        if (l.type != "public" || (query.count >= 0 && _list.size() >= size_t(query.count)))
            continue;
        // With a limit of 4 and 3 members one slot is free: a request for 1 keeps the lobby and a
        // request for 2 drops it.
        if (query.slots >= 0 && l.member_limit - int(l.members.size()) < query.slots)
            continue;
        if (std::all_of(query.filters.begin(), query.filters.end(), [&](const auto &f) { return matches(l, f); }))
            _list.push_back(l.id);
    }
    // Being in _fetched is what makes data_known true, so the data of listed lobbies can be read
    // without joining them.
    for (uint64_t id : _list)
        if (std::find(_fetched.begin(), _fetched.end(), id) == _fetched.end())
            _fetched.push_back(id);
    return queue_call_result("RequestLobbyList", LobbyMatchList_t{uint32_t(_list.size())});
}

// Reads the latest list, which RequestLobbyList replaces at once rather than when its call result
// arrives; an index out of range gives 0.
uint64 FakePlatform::GetLobbyByIndex(int index)
{
    return index >= 0 && size_t(index) < _list.size() ? _list[size_t(index)] : 0;
}

// Called by pump before it posts the event, so the world already shows the change the event
// reports. data is the pump's copy of the event's bytes and may be rewritten here.
void FakePlatform::apply_lobby_event(const FakeEvent &event, std::vector<uint8_t> &data)
{
    switch (event.callback) {
    case LobbyDataUpdate_t::k_iCallback: {
        const auto update = read_as<LobbyDataUpdate_t>(data);
        FakeLobby *l = lobby(update.m_ulSteamIDLobby);
        if (l == nullptr || event.key.empty())
            return;
        // The lobby's own data is the target unless the update names one of its members.
        TextMap *target = &l->data;
        for (FakeMember &m : l->members)
            if (m.id == update.m_ulSteamIDMember)
                target = &m.data;
        // An empty value in a scripted event deletes the key.
        if (event.value.empty())
            target->erase(event.key);
        else
            (*target)[event.key] = event.value;
        return;
    }
    case LobbyChatUpdate_t::k_iCallback: {
        const auto change = read_as<LobbyChatUpdate_t>(data);
        FakeLobby *l = lobby(change.m_ulSteamIDLobby);
        if (l == nullptr)
            return;
        // Entering adds the user once, under the event's name; another non-zero change removes the
        // user, which may pass ownership on, and zero changes nothing.
        if (change.m_rgfChatMemberStateChange == k_EChatMemberStateChangeEntered) {
            if (!is_member(*l, change.m_ulSteamIDUserChanged))
                l->members.push_back({change.m_ulSteamIDUserChanged, event.name, {}});
        } else if (change.m_rgfChatMemberStateChange != 0)
            remove_member(*l, change.m_ulSteamIDUserChanged);
        return;
    }
    case LobbyChatMsg_t::k_iCallback: {
        auto message = read_as<LobbyChatMsg_t>(data);
        // The id is known once the text is stored, so it replaces the scripted one in the bytes,
        // and whoever gets the event can fetch the text with it.
        message.m_iChatID = uint32_t(add_chat_entry(message.m_ulSteamIDLobby, message.m_ulSteamIDUser, event.text));
        std::memcpy(data.data(), &message, sizeof message);
        return;
    }
    default:
        return;
    }
}

} // namespace vko::platform::steam
