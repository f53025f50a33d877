/*
 * Turns a world file into a FakeWorld, refusing what it does not understand so that a typing error
 * in a test shows up at once. load_fake_world reads and parses the file, then read_fake_world
 * takes the root's parameters and hands each child element to read_record, which picks a reader by
 * element name. The readers share small typed accessors (integer, flag, id), which end in fail()
 * on a malformed value. Events are converted here into the raw bytes of their callback structs,
 * ready for delivery.
 */
#include "platform/steam/fake/fakeworld.h"

#include "platform/files.h"
#include "platform/steam/steam_api.h"
#include "platform/steam/steam_lobbies.h"
#include "platform/steam/steamid.h"

#include "veskox/console/socketaddress.h"
#include "veskox/files/archive.h"
#include "veskox/files/datastore.h"
#include "veskox/xml/xmldocument.h"

#include <charconv>
#include <cstring>
#include <limits>
#include <new>

namespace vko::platform::steam {

namespace {

// A world file is a test's own: a few records, never large.
constexpr size_t MAX_WORLD_BYTES = 1 << 20;

// Throws with the place in front, as in "world.xml:12: ...". Being noreturn, it lets callers such
// as event_data end a branch without a return value.
[[noreturn]] void fail(const XMLNode &node, const std::string &text)
{
    throw FakeWorldError(node.file() + ":" + std::to_string(node.line()) + ": " + text);
}

std::string text(const XMLNode &node, const char *key, const std::string &fallback = std::string())
{
    return node.parameter_or(idstring(key), fallback);
}

bool has(const XMLNode &node, const char *key) { return node.has_parameter(idstring(key)); }

// A missing parameter gives the fallback, which is not checked against low and high. One that is
// present must be a whole number in range.
int64_t integer(const XMLNode &node, const char *key, int64_t fallback, int64_t low, int64_t high)
{
    if (!has(node, key))
        return fallback;
    const std::string value = text(node, key);
    int64_t out = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), out);
    // from_chars stops at the first character that does not fit, so the end is compared as well:
    // "12x" parses as 12 but is refused. Empty text, a leading blank and a plus sign fail too.
    if (error != std::errc() || end != value.data() + value.size() || out < low || out > high)
        fail(node, std::string(key) + " (" + value + ") is no whole number from " + std::to_string(low) + " to " +
                       std::to_string(high));
    return out;
}

int int_value(const XMLNode &node, const char *key, int fallback = 0)
{
    return int(integer(node, key, fallback, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

bool flag(const XMLNode &node, const char *key, bool fallback)
{
    // Only the exact words count; "1" or "True" is an error and not a guess.
    const std::string value = text(node, key, fallback ? "true" : "false");
    if (value != "true" && value != "false")
        fail(node, std::string(key) + " (" + value + ") is neither true nor false");
    return value == "true";
}

// A missing id is 0, which the records use for none or for the local user, unless the caller
// requires one. An id that is present but malformed is an error either way.
uint64_t id(const XMLNode &node, const char *key, bool required = false)
{
    if (!has(node, key)) {
        if (required)
            fail(node, std::string("<") + node.name().c_str() + "> needs " + key);
        return 0;
    }
    uint64_t out = 0;
    if (!network::steam::steam_id_from_string(text(node, key), out))
        fail(node, std::string(key) + " (" + text(node, key) + ") is no id");
    return out;
}

// The pairs of the <data> children.
void read_data(const XMLNode &node, TextMap &data)
{
    // A key given twice keeps its last value. Elements other than data are refused, so this serves
    // only nodes that have no other kind of child.
    for (const XMLNode *item : node.children(XMLNode::ELEMENT)) {
        const XMLNode &child = *item;
        if (child.name() != idstring("data"))
            fail(child, std::string("<") + child.name().c_str() + "> is unknown here");
        data[text(child, "key")] = text(child, "value");
    }
}

FakeFriend read_friend(const XMLNode &node)
{
    FakeFriend f;
    f.id = id(node, "id", true);
    f.name = text(node, "name");
    f.state = int_value(node, "state");
    // Presence decides, not the value: a friend with either parameter counts as playing.
    f.playing = has(node, "game_app") || has(node, "game_id");
    // The raw game_id wins when both are given. The limit of 0xFFFFFF keeps an application id
    // within the low 24 bits, so game_app 480 gives game id 480.
    f.game_id = has(node, "game_id") ? id(node, "game_id")
                                     : uint64_t(integer(node, "game_app", 0, 0, 0xFFFFFF));   // type 0, no mod
    f.lobby = id(node, "lobby");
    return f;
}

void read_server(const XMLNode &node, FakeLobby &lobby)
{
    IPAddress address;
    if (!IPAddress::from_string(text(node, "ip"), address))
        fail(node, "ip (" + text(node, "ip") + ") is no address");
    lobby.has_server = true;
    lobby.server_ip = address.value();
    // The range check makes the cast to 16 bits lossless.
    lobby.server_port = uint16_t(integer(node, "port", 0, 0, 65535));
    lobby.server_id = id(node, "id");
}

// Members keep the order of the file. The owner is taken as written and is not compared with the
// members.
FakeLobby read_lobby(const XMLNode &node)
{
    FakeLobby lobby;
    lobby.id = id(node, "id", true);
    lobby.owner = id(node, "owner");
    lobby.type = text(node, "type", "public");
    lobby.member_limit = int_value(node, "member_limit");
    // The lobby's data is read in this loop and not by read_data, which would refuse the member
    // and server elements beside it.
    for (const XMLNode *item : node.children(XMLNode::ELEMENT)) {
        const XMLNode &child = *item;
        const idstring name = child.name();
        if (name == idstring("member")) {
            FakeMember member{id(child, "id", true), text(child, "name"), {}};
            read_data(child, member.data);
            lobby.members.push_back(std::move(member));
        } else if (name == idstring("data"))
            lobby.data[text(child, "key")] = text(child, "value");
        else if (name == idstring("server"))
            read_server(child, lobby);
        else
            fail(child, std::string("<") + name.c_str() + "> is unknown in a lobby");
    }
    return lobby;
}

// Rows are stored in file order and not sorted by score, because a row's rank is its index plus 1.
FakeLeaderboard read_leaderboard(const XMLNode &node)
{
    FakeLeaderboard board{text(node, "name"), {}};
    for (const XMLNode *item : node.children(XMLNode::ELEMENT)) {
        const XMLNode &child = *item;
        if (child.name() != idstring("entry"))
            fail(child, std::string("<") + child.name().c_str() + "> is unknown in a leaderboard");
        board.entries.push_back({id(child, "user", true), int_value(child, "score"), text(child, "name")});
    }
    return board;
}

FakeAchievement read_achievement(const XMLNode &node)
{
    FakeAchievement a{text(node, "name"), flag(node, "achieved", false), id(node, "user"), 0, 0, {}};
    // The upper limit, 4294967295, fits the int64_t that integer works with, so the full unsigned
    // range can be written in the file.
    a.progress = uint32_t(integer(node, "progress", 0, 0, std::numeric_limits<uint32_t>::max()));
    a.max_progress = uint32_t(integer(node, "max_progress", 0, 0, std::numeric_limits<uint32_t>::max()));
    read_data(node, a.attributes);
    return a;
}

// Copies the object's memory as it stands, so T must be trivially copyable, with its text in fixed
// arrays and not behind pointers.
template <class T> std::vector<uint8_t> bytes_of(const T &value)
{
    std::vector<uint8_t> out(sizeof value);
    std::memcpy(out.data(), &value, sizeof value);
    return out;
}

// Cut to fit its field, zero-terminated.
template <size_t N> void copy_text(char (&field)[N], const std::string &value)
{
    const size_t n = std::min(value.size(), N - 1);
    std::memcpy(field, value.data(), n);
    field[n] = '\0';
}

// Builds the callback struct for the id. Parameters that belong to another callback are not looked
// at, so they raise no error here.
std::vector<uint8_t> event_data(const XMLNode &node, int callback)
{
    switch (callback) {
    case GameOverlayActivated_t::k_iCallback:
        return bytes_of(GameOverlayActivated_t{uint8_t(integer(node, "active", 0, 0, 255))});
    case GameServerChangeRequested_t::k_iCallback: {
        // Zeroed first, so the bytes behind each cut text are defined when the whole struct is
        // copied out.
        GameServerChangeRequested_t e{};
        copy_text(e.m_rgchServer, text(node, "server"));
        copy_text(e.m_rgchPassword, text(node, "password"));
        return bytes_of(e);
    }
    case GameLobbyJoinRequested_t::k_iCallback:
        return bytes_of(GameLobbyJoinRequested_t{id(node, "lobby"), id(node, "friend")});
    case LobbyDataUpdate_t::k_iCallback: {
        const uint64_t lobby = id(node, "lobby", true);
        const uint64_t member = has(node, "member") ? id(node, "member") : lobby;
        return bytes_of(LobbyDataUpdate_t{lobby, member, uint8_t(integer(node, "success", 1, 0, 1))});
    }
    case LobbyChatUpdate_t::k_iCallback: {
        // Read ahead of the struct because it also stands in for a missing "by", as when a user
        // leaves without being removed by someone else.
        const uint64_t user = id(node, "user", true);
        return bytes_of(LobbyChatUpdate_t{id(node, "lobby", true), user, has(node, "by") ? id(node, "by") : user,
                                          uint32_t(integer(node, "change", 0, 0, 31))});
    }
    case LobbyChatMsg_t::k_iCallback:   // the chat id is given when the fake keeps the entry
        return bytes_of(LobbyChatMsg_t{id(node, "lobby", true), id(node, "user", true), k_EChatEntryTypeChatMsg, 0});
    case LobbyKicked_t::k_iCallback:
        return bytes_of(LobbyKicked_t{id(node, "lobby", true), id(node, "admin"),
                                      uint8_t(integer(node, "disconnect", 0, 0, 1))});
    default:
        fail(node, "callback " + std::to_string(callback) + " is not one the fake delivers");
    }
}

FakeEvent read_event(const XMLNode &node)
{
    // Presence is tested here because integer would otherwise return its unchecked fallback,
    // giving pump 0 although pumps count from 1.
    if (!has(node, "pump") || !has(node, "callback"))
        fail(node, "<event> needs pump and callback");
    FakeEvent event;
    event.pump = int(integer(node, "pump", 0, 1, std::numeric_limits<int>::max()));
    event.callback = int_value(node, "callback");
    event.data = event_data(node, event.callback);
    // These four are read for any callback and stay empty when absent; they travel beside the
    // struct's bytes, which have no room for them.
    event.name = text(node, "name");
    event.text = text(node, "text");
    event.key = text(node, "key");
    event.value = text(node, "value");
    return event;
}

void read_user(const XMLNode &node, FakeUser &user)
{
    // Not required: a world without a user id, or without a user element, leaves the local id at
    // 0.
    user.id = id(node, "id");
    user.name = text(node, "name");
    user.logged_on = flag(node, "logged_on", true);
    user.language = text(node, "language");
    user.languages = text(node, "languages");
    user.low_violence = flag(node, "low_violence", false);
}

// Most kinds append, so their order in the file is kept. A second user element overwrites the
// first one's fields, and a second call element of the same name replaces the earlier outcome.
void read_record(const XMLNode &node, FakeWorld &world)
{
    const std::string name = node.name().c_str();
    if (name == "user")
        read_user(node, world.user);
    else if (name == "friend")
        world.friends.push_back(read_friend(node));
    else if (name == "lobby")
        world.lobbies.push_back(read_lobby(node));
    else if (name == "stat") {
        // Called for its check alone, and the number is dropped. The stat keeps its text, which
        // the getters later parse, so a value outside 32 bits has to be stopped here.
        integer(node, "value", 0, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
        world.stats.push_back({text(node, "name"), text(node, "value", "0"), id(node, "user")});
    } else if (name == "achievement")
        world.achievements.push_back(read_achievement(node));
    else if (name == "leaderboard")
        world.leaderboards.push_back(read_leaderboard(node));
    else if (name == "call")
        world.calls[text(node, "name")] = {int_value(node, "result", 1), flag(node, "io_failure", false),
                                           flag(node, "refused", false)};
    else if (name == "event")
        world.events.push_back(read_event(node));
    else if (name == "warning")
        world.warnings.push_back(text(node, "text"));
    else
        fail(node, "<" + name + "> is unknown in a world");
}

} // namespace

// The first bad record throws, so a caller never receives a half-filled world.
FakeWorld read_fake_world(const XMLNode &root)
{
    FakeWorld world;
    // The same 24 bits that FakePlatform::game_id masks out, so a world read from a file loses
    // nothing there.
    world.app_id = uint32_t(integer(root, "app_id", 0, 0, 0xFFFFFF));
    world.overlay_enabled = flag(root, "overlay_enabled", true);
    world.current_players = int_value(root, "current_players");
    for (const XMLNode *child : root.children(XMLNode::ELEMENT))
        read_record(*child, world);
    return world;
}

FakeWorld load_fake_world(const std::string &path)
{
    std::string bytes;
    if (read_small_file(path, MAX_WORLD_BYTES, bytes) != SmallFileResult::READ)
        throw FakeWorldError(path + ": cannot be read (a regular file of at most 1 MB)");
    // The extra byte gives even an empty file a real block. It is not written and lies beyond the
    // size passed on below.
    void *copy = ::operator new(bytes.size() + 1);
    std::memcpy(copy, bytes.data(), bytes.size());
    // The size fits 32 bits because the read above stops at MAX_WORLD_BYTES.
    Archive archive(path, new ConstMemoryDataStore(copy, uint32_t(bytes.size()), true), 0, bytes.size(), false);
    XMLDocument document;
    document.set_file_name(path);
    try {
        if (!document.parse(archive))
            throw FakeWorldError(path + ": is no XML document");
    } catch (const FakeWorldError &) {
        // FakeWorldError is itself a std::runtime_error, so this handler must come first; the next
        // one would put the path in front a second time.
        throw;
    } catch (const std::runtime_error &error) {
        // Parser errors are turned into FakeWorldError, so callers can catch one type for a bad
        // file.
        throw FakeWorldError(path + ": " + error.what());
    }
    // Outside the try block, since errors from the readers already carry the file and line that
    // fail() adds.
    return read_fake_world(document);
}

} // namespace vko::platform::steam
