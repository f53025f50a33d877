/*
 * Serves the friends and lobby reads of the fake client from _world and drives its events over
 * time. Each pump advances a counter, applies and posts the events scripted for that count, then
 * answers the data requests made since the last one. Lobby data can be read once the lobby is in
 * _fetched or while the local user is a member; owner, member list and limit need neither.
 * install_fake_platform owns the single fake and registers it as the backend for all client
 * interfaces.
 */
#include "platform/steam/fake/fakeplatform.h"

#include <algorithm>
#include <cstring>

namespace vko::platform::steam {

namespace {

// Returned by reference so that install_fake_platform can replace the owner; it stays null until a
// fake is installed.
std::unique_ptr<FakePlatform> &installed()
{
    static std::unique_ptr<FakePlatform> fake;
    return fake;
}

bool contains(const std::vector<uint64_t> &ids, uint64_t id)
{
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// A missing key reads as empty text, and a null key is looked up as the empty one. The pointer
// leads into the map's own string, so it holds just until that entry is changed or erased.
const char *value_of(const TextMap &data, const char *key)
{
    const auto it = data.find(key ? key : "");
    return it != data.end() ? it->second.c_str() : "";
}

} // namespace

// A call the world does not script gets a default-constructed outcome.
FakeCallOutcome FakePlatform::call_outcome(const std::string &name) const
{
    const auto it = _world.calls.find(name);
    return it != _world.calls.end() ? it->second : FakeCallOutcome();
}

// Only immediate friends are listed.
int FakePlatform::GetFriendCount(int flags)
{
    return (flags & k_EFriendFlagImmediate) ? int(_world.friends.size()) : 0;
}

uint64 FakePlatform::GetFriendByIndex(int index, int flags)
{
    // The count depends on the flags, so without the immediate flag every index is out of range.
    if (index < 0 || index >= GetFriendCount(flags))
        return 0;
    return _world.friends[size_t(index)].id;
}

int FakePlatform::GetFriendPersonaState(uint64 user)
{
    const FakeFriend *f = find_friend(user);
    return f ? f->state : k_EPersonaStateOffline;
}

// Any user the world names: the local one, a friend, a lobby member or a
// leaderboard row.
const char *FakePlatform::GetFriendPersonaName(uint64 user)
{
    if (user == _world.user.id)
        return _world.user.name.c_str();
    if (const FakeFriend *f = find_friend(user))
        return f->name.c_str();
    // Leaderboard rows are tried before lobby members, and rows without a name are skipped so that
    // a later source can still supply one.
    for (const FakeLeaderboard &b : _world.leaderboards)
        for (const FakeLeaderboardEntry &e : b.entries)
            if (e.user == user && !e.name.empty())
                return e.name.c_str();
    for (const FakeLobby &l : _world.lobbies)
        for (const FakeMember &m : l.members)
            if (m.id == user)
                return m.name.c_str();
    return "";
}

bool FakePlatform::GetFriendGamePlayed(uint64 user, FriendGameInfo_t *out)
{
    const FakeFriend *f = find_friend(user);
    if (f == nullptr || !f->playing)
        return false;
    // The caller may pass null just to learn whether the friend is playing.
    if (out != nullptr)
        *out = FriendGameInfo_t{f->game_id, 0, 0, 0, f->lobby};
    return true;
}

uint64 FakePlatform::GetLobbyOwner(uint64 id)
{
    const FakeLobby *l = lobby(id);
    return l ? l->owner : 0;
}

int FakePlatform::GetLobbyMemberLimit(uint64 id)
{
    const FakeLobby *l = lobby(id);
    return l ? l->member_limit : 0;
}

int FakePlatform::GetNumLobbyMembers(uint64 id)
{
    const FakeLobby *l = lobby(id);
    return l ? int(l->members.size()) : 0;
}

uint64 FakePlatform::GetLobbyMemberByIndex(uint64 id, int index)
{
    const FakeLobby *l = lobby(id);
    if (l == nullptr || index < 0 || size_t(index) >= l->members.size())
        return 0;
    return l->members[size_t(index)].id;
}

const char *FakePlatform::GetLobbyData(uint64 id, const char *key)
{
    const FakeLobby *l = lobby(id);
    return l && data_known(*l) ? value_of(l->data, key) : "";
}

const char *FakePlatform::GetLobbyMemberData(uint64 id, uint64 member, const char *key)
{
    const FakeLobby *l = lobby(id);
    if (l == nullptr || !data_known(*l))
        return "";
    for (const FakeMember &m : l->members)
        if (m.id == member)
            return value_of(m.data, key);
    return "";
}

bool FakePlatform::RequestLobbyData(uint64 id)
{
    // Recorded even when the lobby does not exist. For one that does, the answer waits for the
    // next pump, which marks the data as fetched and posts the update.
    _record.lobby_data_requests.push_back(id);
    if (lobby(id) == nullptr)
        return false;
    _requested.push_back(id);
    return true;
}

bool FakePlatform::GetLobbyGameServer(uint64 id, uint32 *ip, uint16 *port, uint64 *server)
{
    const FakeLobby *l = lobby(id);
    if (l == nullptr || !l->has_server)
        return false;
    if (ip)
        *ip = l->server_ip;
    if (port)
        *port = l->server_port;
    if (server)
        *server = l->server_id;
    return true;
}

bool FakePlatform::InviteUserToLobby(uint64 id, uint64 user)
{
    // The invitation is recorded whatever the result, which is true just for a known lobby and a
    // listed friend.
    _record.invites.emplace_back(id, user);
    return lobby(id) != nullptr && find_friend(user) != nullptr;
}

void FakePlatform::pump()
{
    // Counting up first makes the first pump number 1, the number that events and the warnings
    // below go by.
    ++_pumps;
    if (_pumps == 1)
        for (const std::string &text : _world.warnings)
            warn(1, text.c_str());
    for (const FakeEvent &event : _world.events) {
        if (event.pump != _pumps)
            continue;
        // A copy, because apply_lobby_event may write a chat id into the bytes while the scripted
        // event stays as loaded.
        std::vector<uint8_t> data = event.data;
        apply_lobby_event(event, data);
        if (event.callback == LobbyDataUpdate_t::k_iCallback) {
            LobbyDataUpdate_t update;
            std::memcpy(&update, data.data(), sizeof update);
            // Done before the event is posted, so the data is already readable when the update
            // goes out; a failed update unlocks nothing.
            if (update.m_bSuccess && !contains(_fetched, update.m_ulSteamIDLobby))
                _fetched.push_back(update.m_ulSteamIDLobby);
        }
        post_client_event(event.callback, data.data(), data.size());
    }
    std::vector<uint64_t> requested;
    // The swap empties the queue before the loop, so a request added while it runs waits for the
    // next pump and cannot disturb the iteration. A lobby requested twice gets two updates but one
    // entry in _fetched.
    requested.swap(_requested);
    for (uint64_t id : requested) {
        if (!contains(_fetched, id))
            _fetched.push_back(id);
        const LobbyDataUpdate_t update{id, id, 1};
        post_client_event(update.k_iCallback, &update, sizeof update);
    }
}

// The pointer leads into the world itself, so writes through it change what later calls see; null
// means no such lobby.
FakeLobby *FakePlatform::lobby(uint64_t id)
{
    for (FakeLobby &l : _world.lobbies)
        if (l.id == id)
            return &l;
    return nullptr;
}

const FakeFriend *FakePlatform::find_friend(uint64_t id) const
{
    for (const FakeFriend &f : _world.friends)
        if (f.id == id)
            return &f;
    return nullptr;
}

// Membership counts as it stands now: a user who leaves a lobby that was never fetched can no
// longer read its data.
bool FakePlatform::data_known(const FakeLobby &l) const
{
    if (contains(_fetched, l.id))
        return true;
    return std::any_of(l.members.begin(), l.members.end(),
                       [this](const FakeMember &m) { return m.id == _world.user.id; });
}

void install_fake_platform(std::unique_ptr<FakePlatform> fake)
{
    // The backend is cleared first because the assignment below destroys the previous fake, which
    // the old registration still points to. Passing null therefore just uninstalls.
    set_client_backend(nullptr);
    installed() = std::move(fake);
    FakePlatform *f = installed().get();
    if (f == nullptr)
        return;
    ClientBackend backend;
    backend.client = f;
    backend.user = f;
    backend.friends = f;
    backend.utils = f;
    backend.apps = f;
    backend.user_stats = f;
    backend.matchmaking = f;
    // The lambda captures nothing and gets the fake back through context, so context must be the
    // same FakePlatform pointer.
    backend.pump = [](void *context) { static_cast<FakePlatform *>(context)->pump(); };
    backend.context = f;
    set_client_backend(&backend);
}

FakePlatform *fake_platform() { return installed().get(); }

bool use_fake_world(const std::string &path, std::string &error)
{
    try {
        // The world is loaded before anything is installed, so a FakeWorldError leaves the earlier
        // fake in place and its text goes to error. Other exceptions pass through to the caller.
        install_fake_platform(std::make_unique<FakePlatform>(load_fake_world(path)));
        return true;
    } catch (const FakeWorldError &e) {
        error = e.what();
        return false;
    }
}

} // namespace vko::platform::steam
