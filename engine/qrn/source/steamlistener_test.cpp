/*
 * Posts Steam client events into the fake platform and checks what the script listeners pass on.
 * The fixture's Lua function hear collects the callbacks' arguments in one text, which heard()
 * returns and clears. The event helpers post an event and then run the callbacks, so the listeners
 * have been called by the time a helper returns. Covered are the argument checks, switching on and
 * off, release, and callbacks that are coroutines or fail.
 */
#include "qrn/steamlistener.h"

#include "tests/support/fakesteam.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using vko::testing::FakeSteamScript;
using vko::testing::lobby_id;
using vko::testing::user_id;

void overlay_event(uint8_t active)
{
    const GameOverlayActivated_t event{active};
    vko::platform::steam::post_client_event(event.k_iCallback, &event, sizeof event);
    SteamGameServer_RunCallbacks();
}

void lobby_join_event(uint64_t lobby, uint64_t friend_id)
{
    const GameLobbyJoinRequested_t event{lobby, friend_id};
    vko::platform::steam::post_client_event(event.k_iCallback, &event, sizeof event);
    SteamGameServer_RunCallbacks();
}

void server_change_event(const std::string &server, const std::string &password)
{
    // Zeroed first, so a shorter text ends with a zero. A text of 64 characters fills its field
    // and leaves no room for one.
    GameServerChangeRequested_t event{};
    std::memcpy(event.m_rgchServer, server.data(), std::min<size_t>(server.size(), 64));
    std::memcpy(event.m_rgchPassword, password.data(), std::min<size_t>(password.size(), 64));
    vko::platform::steam::post_client_event(event.k_iCallback, &event, sizeof event);
    SteamGameServer_RunCallbacks();
}

class SteamListeners : public FakeSteamScript {
protected:
    SteamListeners()
    {
        // Joins the arguments with commas and ends the call with a semicolon: hear('a', 'b') adds
        // "a,b;". Separate calls can thus be told apart in one text.
        run("heard = '' hear = function(...) heard = heard .. table.concat({...}, ',') .. ';' end");
        run("on = function() hear('on') end off = function() hear('off') end");
    }
    // Clears the text after reading, so a check sees just what came since the last one.
    std::string heard()
    {
        const std::string text = run("return heard");
        run("heard = ''");
        return text;
    }
};

TEST_F(SteamListeners, ListenersNeedExactlyTwoCallbacks)
{
    // Too few, too many and values of the wrong type all give nil and raise no error.
    const char *refused[] = {
        "Steam:overlay_listener(on)",        "Steam:overlay_listener(on, 5)",
        "Steam:overlay_listener(on, off, on)", "Steam:request_listener()",
        "Steam:request_listener('a', off)",   "Steam:request_listener(on, {})",
    };
    for (const char *call : refused) {
        SCOPED_TRACE(call);
        EXPECT_EQ(run(std::string("return show(") + call + ")"), "nil");
    }
    // A coroutine counts as a callback just like a function.
    EXPECT_EQ(run("return Steam:overlay_listener(on, coroutine.create(off)).type_name"), "ScriptSteamOverlayListener");
    EXPECT_EQ(run("return Steam:request_listener(on, off).type_name"), "ScriptSteamRequestListener");
}

// The byte chooses the function; a deactivated listener is quiet until
// activated again, a released one for good.
TEST_F(SteamListeners, OverlayListenerCallsByTheActiveByte)
{
    run("l = Steam:overlay_listener(on, off)");
    // The steps share the listener l and build on each other, so their order matters: after
    // deactivate() the next step, with an empty script, is still quiet. The byte 7 shows that any
    // value other than 0 means showing.
    struct Step {
        const char *script;   // run before the event
        uint8_t active;
        const char *heard;
    } steps[] = {
        {"", 1, "on;"},
        {"", 0, "off;"},
        {"", 7, "on;"},
        {"l:deactivate()", 1, ""},
        {"", 0, ""},
        {"l:activate()", 0, "off;"},
        {"l = nil collectgarbage()", 1, ""},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(std::string(s.script) + " / " + std::to_string(s.active));
        run(s.script);
        overlay_event(s.active);
        EXPECT_EQ(heard(), s.heard);
    }
}

TEST_F(SteamListeners, RequestListenerPassesTheRequest)
{
    // hear itself is the lobby callback, so the recorded text shows exactly which arguments it was
    // given.
    run("r = Steam:request_listener(hear, function(s, p) hear('server', s, p) end)");
    const uint64_t lobby = std::stoull(lobby_id(1));
    const uint64_t ann = std::stoull(user_id(2));
    lobby_join_event(lobby, 0);
    EXPECT_EQ(heard(), lobby_id(1) + ";") << "an invalid friend: the lobby alone";
    lobby_join_event(lobby, ann);
    EXPECT_EQ(heard(), lobby_id(1) + "," + user_id(2) + ";");
    server_change_event("10.0.0.1:27015", "secret");
    EXPECT_EQ(heard(), "server,10.0.0.1:27015,secret;");
    server_change_event(std::string(64, 'x'), "");
    EXPECT_EQ(heard(), "server," + std::string(64, 'x') + ",;") << "a full field ends at its size";
    run("r:deactivate()");
    lobby_join_event(lobby, ann);
    EXPECT_EQ(heard(), "");
    run("r = nil collectgarbage()");
    // A listener that is already deactivated can be released as well, and later events no longer
    // reach it.
    run("r2 = Steam:request_listener(hear, hear) r2:deactivate() r2 = nil collectgarbage()");
    server_change_event("a", "b");
    EXPECT_EQ(heard(), "");
}

// A coroutine is resumed with the call's arguments; once it fails or has
// ended it is logged once and forgotten. A failing function stays.
TEST_F(SteamListeners, CallbacksMayBeCoroutines)
{
    // The first event arrives as the function's parameter a, later ones as the result of yield.
    // The loop keeps this coroutine alive, while "once" ends after its first call.
    run("co = coroutine.create(function(a) while true do hear('co', a) a = coroutine.yield() end end)");
    run("once = coroutine.create(function(a) hear('once', a) end)");
    run("bad = coroutine.create(function() error('broken') end)");
    run("l = Steam:request_listener(co, function() error('no') end)");
    run("l2 = Steam:request_listener(once, bad)");
    const uint64_t lobby = std::stoull(lobby_id(1));
    lobby_join_event(lobby, 0);
    EXPECT_EQ(heard(), "co," + lobby_id(1) + ";once," + lobby_id(1) + ";");
    // Both listeners get the event, but "once" has ended, so just co is heard. The dead coroutine
    // is logged now and dropped, which is why the third event adds no line.
    lobby_join_event(lobby, 0);
    EXPECT_EQ(heard(), "co," + lobby_id(1) + ";");
    EXPECT_EQ(lines("ERR|qrn::ScriptSteamRequestListener : callback coroutine is dead, forgotten"), 1u);
    lobby_join_event(lobby, 0);
    EXPECT_EQ(lines("ERR|qrn::ScriptSteamRequestListener : callback coroutine is dead, forgotten"), 1u);

    // The coroutine "bad" fails at the first event and is forgotten, so it gives one line. The
    // failing function is called both times and gives two.
    server_change_event("s", "p");
    server_change_event("s", "p");
    EXPECT_EQ(lines("ERR|qrn::ScriptSteamRequestListener : callback coroutine failed, forgotten"), 1u);
    EXPECT_EQ(lines("ERR|qrn::ScriptSteamRequestListener : callback failed"), 2u) << "the function is kept";
}

} // namespace
