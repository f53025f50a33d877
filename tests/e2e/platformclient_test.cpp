// The platform service's client side as scripts see it on the server: with
// the fake backend a test build serves from a world file, and without it,
// as a dedicated server runs.

#include "harness.h"
#include "startuptree.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Runs one boot program three times over the same tree: with a readable fake world, with no
// setting, and with a setting that names an absent file. run_with writes world.xml each time, so
// the settings text alone decides if it is used. The script asks its questions in init, then
// counts updates and quits at the eighth, after the events of pumps 5 to 7 have reached its
// listeners. expect_classes holds the part of the answers that is the same in the three runs.
const std::string ANN = "76561197960265730";
// The ids stay text because they are above 2^53, where a double no longer holds each integer. This
// one and ann's, which is one less, would both round to 76561197960265728.
const std::string BOB = "76561197960265731";
// WORLD and PROGRAM are joined from these strings at start-up. Objects of one file are initialised
// in the order they stand, so the ids have to come before them.
const std::string LOBBY = "109212290963734529";

// Two friends, ann playing this application in its one lobby; the overlay
// opens at the fifth pump, ann's lobby is asked to be joined at the sixth
// and a server change at the seventh.
const std::string WORLD = "<world app_id='480'>"
                          "<user id='76561197960265729' name='me'/>"
                          "<friend id='" + ANN + "' name='ann' state='1' game_app='480' lobby='" + LOBBY + "'/>"
                          "<friend id='" + BOB + "' name='bob' state='3'/>"
                          "<lobby id='" + LOBBY + "' owner='" + ANN + "' member_limit='4'>"
                          "<member id='" + ANN + "' name='ann'/><data key='mode' value='ctf'/></lobby>"
                          "<event pump='5' callback='331' active='1'/>"
                          "<event pump='6' callback='333' lobby='" + LOBBY + "' friend='" + ANN + "'/>"
                          "<event pump='7' callback='332' server='10.0.0.1:27015' password='pw'/>"
                          "</world>";

// Frame n pumps the platform's events before its update: a listener called
// in it has seen n - 1 updates.
const std::string PROGRAM = R"(
local updates = 0
local last
function init()
    for _, class in ipairs({ScriptSteamUser, ScriptSteamLobby, ScriptSteamOverlayListener,
                            ScriptSteamRequestListener}) do
        show('class', class.type_name, class.type_id)
    end
    missing(Steam, 'overlay_activate overlay_set_position overlay_open overlay_show_webpage overlay_listener ' ..
                   'request_listener lobby friends')
    missing(ScriptSteamUser, 'id name state lobby invite tostring __tostring')
    missing(ScriptSteamLobby, 'id owned owners_id owners_name member_limit num_members key_value set_key_value ' ..
                              'server_details tostring __tostring')
    missing(ScriptSteamOverlayListener, 'activate deactivate')
    missing(ScriptSteamRequestListener, 'activate deactivate')
    local friends = Steam:friends()
    show('friends', friends and #friends)
    for _, user in ipairs(friends or {}) do
        show('friend', user:id(), user:state(), user:name(), user:lobby() and user:lobby():id())
    end
    view = Steam:lobby(')" + LOBBY + R"(')
    last = view:key_value('mode')
    show('mode', last)
    show('lobby', view:owned(), view:owners_id(), view:member_limit(), view:server_details())
    listener = Steam:overlay_listener(function() show('overlay opened in frame', updates + 1) end,
                                      function() show('overlay closed') end)
    requests = Steam:request_listener(function(...) show('join requested', ...) end,
                                      function(...) show('server change', ...) end)
    Steam:overlay_activate('Stats')
    Steam:overlay_show_webpage('http://example.invalid/')
end
function update()
    updates = updates + 1
    local mode = view:key_value('mode')
    if mode ~= last then show('mode in frame ' .. updates, mode) last = mode end
    if updates == 8 then Application:quit() end
end
function render() end
)";

// The two helper parts come first because the script calls show and missing. Unlike other boot
// programs, this one gets no quitting part: it has to live for eight updates and quits by itself.
vko_e2e::ServerRun run_with(const std::string &settings)
{
    vko_e2e::StartupTree tree("<context/>", settings);
    tree.add_application_data();
    tree.add_unit_types({"crate"});
    tree.tree.write("world.xml", WORLD);
    tree.tree.write(vko_e2e::BOOT_PROGRAM, std::string(vko_e2e::SHOW_ANSWERS) + vko_e2e::MISSING_METHODS + PROGRAM);
    return tree.run(VKO_SERVER_BINARY, {});
}

std::string both(const vko_e2e::ServerRun &run) { return run.out + "\n--- stderr ---\n" + run.err; }

// The client side's classes, by name and type id, with their methods, in
// either run.
void expect_classes(const std::string &out)
{
    // A line such as "Steam lacks = 0, " gives the number of absent methods and then their names,
    // here none. The classes are there with or without a backend, so scripts can name them in
    // either case.
    vko_e2e::expect_in_order(out, {"class = ScriptSteamUser, userdata: 0x3bfd0523\n",
                                   "class = ScriptSteamLobby, userdata: 0x3bfd0515\n",
                                   "class = ScriptSteamOverlayListener, userdata: 0x3bfd0514\n",
                                   "class = ScriptSteamRequestListener, userdata: 0x3bfd0516\n",
                                   "Steam lacks = 0, \n", "ScriptSteamUser lacks = 0, \n",
                                   "ScriptSteamLobby lacks = 0, \n", "ScriptSteamOverlayListener lacks = 0, \n",
                                   "ScriptSteamRequestListener lacks = 0, \n"});
}

TEST(PlatformClient, FakeWorldReachesTheScripts)
{
    const vko_e2e::ServerRun run = run_with("steam_fake_world = world.xml\n");
    ASSERT_EQ(run.exit_code, 0) << both(run);
    const std::string out = run.out + run.err;
    // The server has to say once, as a warning, that it runs on a fake backend.
    EXPECT_EQ(vko_e2e::count_of(out, "WRN\t[Steam] Fake platform backend: world.xml\n"), 1u) << both(run);
    expect_classes(out);
    // The lobby's data is still pending in init and has arrived by the first update. The overlay
    // opens at pump 5, when four updates have run, so the listener prints 4 + 1 = 5. The lobby
    // line ends after the limit of 4 because server_details returns no value here. The strings
    // behind c_str() are temporaries that live to the end of this statement; pointers stored
    // beforehand would dangle.
    vko_e2e::expect_in_order(out, {"friends = 2\n", ("friend = " + ANN + ", online, ann, " + LOBBY + "\n").c_str(),
                                   ("friend = " + BOB + ", away, bob, nil\n").c_str(), "mode = value_pending\n",
                                   ("lobby = false, " + ANN + ", 4\n").c_str(),
                                   "INF\t[SteamOverlayHandler] enabled TRUE \n", "mode in frame 1 = ctf\n",
                                   "overlay opened in frame = 5\n",
                                   ("join requested = " + LOBBY + ", " + ANN + "\n").c_str(),
                                   "server change = 10.0.0.1:27015, pw\n"});
    EXPECT_EQ(vko_e2e::count_of(out, "Steam handle is invalid"), 0u) << both(run);
    // The world has no event that closes the overlay, so a call of the second listener would be a
    // mistaken one.
    EXPECT_EQ(vko_e2e::count_of(out, "overlay closed"), 0u) << both(run);
}

// Without the setting, or with a world that cannot be read (said once),
// the server runs as a dedicated server does.
TEST(PlatformClient, WithoutAWorldTheClientSideIsAbsent)
{
    // The second number is how often the refusal must be logged. The tree holds world.xml but no
    // missing.xml, so the second case names a file that cannot be opened.
    struct Case {
        const char *settings;
        size_t refusals;
    } cases[] = {{"", 0}, {"steam_fake_world = missing.xml\n", 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.settings);
        const vko_e2e::ServerRun run = run_with(c.settings);
        ASSERT_EQ(run.exit_code, 0) << both(run);
        const std::string out = run.out + run.err;
        // The colon matters: the refusal reads "Fake platform backend not used:", so this text
        // matches just the line of a backend in use.
        EXPECT_EQ(vko_e2e::count_of(out, "[Steam] Fake platform backend:"), 0u) << both(run);
        expect_classes(out);
        EXPECT_EQ(vko_e2e::count_of(out, "ERR\t[Steam] Fake platform backend not used: missing.xml: cannot be read"),
                  c.refusals)
            << both(run);
        // The mode is missing and not pending, since no answer is on its way, and the lobby has
        // owner 0 and limit 0. The two errors come from the overlay calls at the end of init, in
        // the order the script makes them. They are logged and do not stop the script, which still
        // reaches its eighth update and exits with 0.
        vko_e2e::expect_in_order(out, {"friends = nil\n", "mode = value_missing\n", "lobby = false, 0, 0\n",
                                       "ERR\tqrn::SteamOverlayHandler::activate_overlay, Steam handle is invalid\n",
                                       "ERR\tqrn::SteamOverlayHandler::open_web_page, Steam handle is invalid\n"});
        // The mode keeps the value it had in init, so update has no change to print.
        EXPECT_EQ(vko_e2e::count_of(out, "mode in frame"), 0u) << both(run);
        // The script has made its listeners in this run too. With no backend to pump events, they
        // must stay silent for the whole run.
        EXPECT_EQ(vko_e2e::count_of(out, "overlay opened"), 0u) << both(run);
        EXPECT_EQ(vko_e2e::count_of(out, "join requested"), 0u) << both(run);
        EXPECT_EQ(vko_e2e::count_of(out, "server change"), 0u) << both(run);
        EXPECT_EQ(vko_e2e::count_of(out, "[SteamOverlayHandler] enabled"), 0u) << both(run);
    }
}

} // namespace
