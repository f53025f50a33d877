// Lobbies through the server: a script creates one and hears another user
// enter and chat, and a lobby browser lists the lobbies that carry its
// interest key, all served by the fake world of a test build.

#include "harness.h"
#include "startuptree.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The ids are kept as text because they are spliced into WORLD. ANN also goes into the expected
// output, so the event the fake sends and the line the script prints for it stay in step.
const std::string ME = "76561197960265729";
const std::string ANN = "76561197960265730";
const std::string BOB = "76561197960265731";
// The fake gives the first lobby created this id.
const std::string CREATED = "109212290963735529";

// Two public lobbies, one of them with a mode; ann enters the lobby we
// create at the third pump and chats at the fourth.
const std::string WORLD = "<world app_id='480'>"
                          "<user id='" + ME + "' name='me'/>"
                          "<lobby id='109212290963734529' owner='" + ANN + "' member_limit='4'>"
                          "<member id='" + ANN + "' name='ann'/><data key='mode' value='ctf'/></lobby>"
                          "<lobby id='109212290963734530' owner='" + BOB + "' member_limit='4'>"
                          "<member id='" + BOB + "' name='bob'/></lobby>"
                          "<event pump='3' callback='506' lobby='" + CREATED + "' user='" + ANN +
                          "' change='1' name='ann'/>"
                          "<event pump='4' callback='507' lobby='" + CREATED + "' user='" + ANN +
                          "' text='score:10'/>"
                          "</world>";

// Both tests run this script, once with a world and once without, so it must reach its quit either
// way: the sixth update quits whether or not a callback ever came, and whatever the tests expect
// has to arrive before that. `show` and `missing` are not defined here; the tests put their
// definitions in front. `lobby` and `browser` are globals, which keeps them referenced after
// `init` and the creation callback return. The 'friend' given to `create_lobby` comes back through
// `lobby_type`, hence the expected "created = success, friend".
const std::string PROGRAM = R"(
local updates = 0
function init()
    show('class', LobbyHandler.type_name, LobbyHandler.type_id)
    show('class', LobbyBrowser.type_name, LobbyBrowser.type_id)
    missing(Steam, 'create_lobby join_lobby')
    missing(LobbyHandler, 'id setup_callbacks owned get_lobby_data set_lobby_data delete_lobby_data ' ..
                          'set_member_data get_member_data get_latest_data set_lobby_type publish lobby_type ' ..
                          'member_limit set_member_limit lobby_members send_message set_joinable leave_lobby ' ..
                          'publish_server_details get_server_details')
    missing(LobbyBrowser, 'new refresh lobbies setup_callbacks cancel_query set_interest_keys clear_interest_keys ' ..
                          'set_lobby_filter clear_lobby_filters set_lobby_filter_slots clear_lobby_filter_slots ' ..
                          'set_max_lobby_return_count set_distance_filter tostring __tostring')
    local asked = Steam:create_lobby(function(result, handler)
        show('created', result, handler and handler:lobby_type())
        lobby = handler
        if handler then
            handler:setup_callbacks(function(status) show('status', status) end,
                                    function(data) show('data', type(data), data.lobby_type) end,
                                    function(message) show('message', message) end)
        end
    end, 4, 'friend')
    show('asked', asked)
    browser = LobbyBrowser:new()
    browser:set_interest_keys('mode')
    browser:setup_callbacks(function()
        local found = browser:lobbies()
        show('lobbies', found and #found or 0, found and found[1]:key_value('mode'))
    end)
    browser:refresh()
end
function update()
    updates = updates + 1
    if updates == 6 then Application:quit() end
end
function render() end
)";

std::string both(const vko_e2e::ServerRun &run) { return run.out + "\n--- stderr ---\n" + run.err; }

// The lobby classes, by name and type id, with their methods.
void expect_classes(const std::string &out)
{
    // "lacks = 0, " followed directly by the line end means an empty list of missing names, so one
    // absent method breaks the match. The order is that of the calls at the top of `init`.
    vko_e2e::expect_in_order(out, {"class = LobbyHandler, userdata: 0x3bfd0519\n",
                                   "class = LobbyBrowser, userdata: 0x3bfd0517\n", "Steam lacks = 0, \n",
                                   "LobbyHandler lacks = 0, \n", "LobbyBrowser lacks = 0, \n"});
}

TEST(Lobbies, CreatedLobbyAndBrowserThroughTheServer)
{
    // The setting names the world by a path relative to the tree, so it must match the name WORLD
    // is written under below.
    vko_e2e::StartupTree tree("<context/>", "steam_fake_world = world.xml\n");
    tree.add_application_data();
    tree.add_unit_types({"crate"});
    tree.tree.write("world.xml", WORLD);
    tree.tree.write(vko_e2e::BOOT_PROGRAM, std::string(vko_e2e::SHOW_ANSWERS) + vko_e2e::MISSING_METHODS + PROGRAM);
    const vko_e2e::ServerRun run = tree.run(VKO_SERVER_BINARY, {});
    ASSERT_EQ(run.exit_code, 0) << both(run);
    // All of stderr follows all of stdout here, so the order checked below is the order of events
    // only among lines of the same stream.
    const std::string out = run.out + run.err;
    // "asked" comes before "created" because the call returns before its callback runs. One lobby
    // is found out of the two in WORLD, as only ann's carries `mode`. The `c_str()` pointers stay
    // valid because their temporary strings live until the call ends.
    vko_e2e::expect_in_order(out, {"INF\tLobbyCreationHandler::activate( NOT ACTIVE )\n", "asked = true\n",
                                   "INF\t[STEAM] SteamLobbyCreationHandler::on_lobby_created_cb( success )\n",
                                   "created = success, friend\n", "data = table, friend\n", "lobbies = 1, ctf\n",
                                   ("status = " + ANN + ":entered\n").c_str(),
                                   ("message = " + ANN + ":score:10\n").c_str()});
    // Bob's lobby has no `mode` and is turned down, once for the script's single `refresh`.
    EXPECT_EQ(vko_e2e::count_of(out, "on_lobby_match_callback( ) missing interest key ( mode ) INVALID lobby"), 1u)
        << both(run);
    EXPECT_EQ(vko_e2e::count_of(out, "Can not deref/call lua callback"), 0u) << both(run);
    expect_classes(out);
}

// Without the client side nothing is started and nothing answers.
TEST(Lobbies, WithoutAWorldNothingStarts)
{
    // With empty settings no world is named, and none is written to the tree.
    vko_e2e::StartupTree tree("<context/>", "");
    tree.add_application_data();
    tree.add_unit_types({"crate"});
    tree.tree.write(vko_e2e::BOOT_PROGRAM, std::string(vko_e2e::SHOW_ANSWERS) + vko_e2e::MISSING_METHODS + PROGRAM);
    const vko_e2e::ServerRun run = tree.run(VKO_SERVER_BINARY, {});
    ASSERT_EQ(run.exit_code, 0) << both(run);
    const std::string out = run.out + run.err;
    expect_classes(out);
    EXPECT_EQ(vko_e2e::count_of(out, "asked = false\n"), 1u) << both(run);
    // The callback prints "created = " before it looks at the handler, so a reported failure would
    // be counted too.
    EXPECT_EQ(vko_e2e::count_of(out, "created = "), 0u) << both(run);
    // The browser's callback prints a count of 0 when it gets no list, so no line at all means it
    // was not called.
    EXPECT_EQ(vko_e2e::count_of(out, "lobbies = "), 0u) << both(run);
}

} // namespace
