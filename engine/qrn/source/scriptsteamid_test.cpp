/*
 * Checks the SteamId script class by running short Lua chunks and comparing the text they return.
 * The fixture publishes the script globals into its own interpreter and defines a Lua helper that
 * packs ten predicate answers into one string, so a row of the first test covers them all with one
 * comparison. The second test sends ids through parsing and formatting. Both build their ids on
 * the Lua side with SteamId:new.
 */
#include "qrn/scriptsteamid.h"
#include "qrn/steam.h"

#include "platform/steam/steamid.h"

#include "tests/support/scripttesting.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using vko::network::steam::make_steam_id;
using vko::network::steam::steam_id_to_string;

class SteamIdScript : public vko::testing::ScriptTest {
protected:
    SteamIdScript() : interpreter(vko::MAIN_THREAD, false, false, false, vko::LuaInterpreter::DEFAULT_HEAP_ALLOCATOR)
    {
        qrn::publish_script_globals(interpreter);
        // The predicate is looked up by a computed name, so the id is passed by hand as self. Any
        // true answer becomes 1, and false or nil becomes 0.
        vko::testing::run(interpreter, R"(
            function predicates(id)
                local out = ""
                local names = {"valid", "blank_anonymous", "gameserver", "contentserver", "clan", "chat",
                               "lobby", "individual", "anonymous", "anonymous_user"}
                for i = 1, #names do
                    out = out .. (id[names[i]](id) and "1" or "0")
                end
                return out
            end)");
    }
    std::string run(const std::string &code) { return vko::testing::run(interpreter, code.c_str()); }

    vko::LuaInterpreter interpreter;
};

// Predicates in the order valid, blank_anonymous, gameserver, contentserver,
// clan, chat, lobby, individual, anonymous, anonymous_user.
TEST_F(SteamIdScript, PredicatesOfEachKindOfId)
{
    // The argument is Lua source, so text ids bring their own quotes and the bare 12 is a number.
    // Read predicates by position: "1000000100" has its ones at places 1 and 8, valid and
    // individual.
    struct Case {
        const char *what;
        std::string argument;   // Lua expression given to new
        const char *predicates;
    } cases[] = {
        {"no argument", "", "0000000000"},
        {"not a number text", "'abc'", "0000000000"},
        {"a number, not a text", "12", "0000000000"},
        {"individual instance 0", "'" + steam_id_to_string(make_steam_id(7, 0, 1, 1)) + "'", "0000000100"},
        {"individual instance 1", "'" + steam_id_to_string(make_steam_id(7, 1, 1, 1)) + "'", "1000000100"},
        {"chat without the lobby bit", "'" + steam_id_to_string(make_steam_id(7, 0, 8, 1)) + "'", "1000010000"},
        {"lobby", "'" + steam_id_to_string(make_steam_id(7, 0x40000, 8, 1)) + "'", "1000011000"},
        {"game server, universe 6", "'" + steam_id_to_string(make_steam_id(7, 0, 3, 6)) + "'", "0010000000"},
        {"anonymous game server", "'" + steam_id_to_string(make_steam_id(0, 0, 4, 1)) + "'", "1110000010"},
        {"anonymous user", "'" + steam_id_to_string(make_steam_id(0, 0, 10, 1)) + "'", "1100000011"},
        {"content server", "'" + steam_id_to_string(make_steam_id(5, 0, 6, 1)) + "'", "1001000000"},
        {"clan", "'" + steam_id_to_string(make_steam_id(5, 0, 7, 1)) + "'", "1000100000"},
        {"first individual account number", "'76561197960265728'", "0000000100"},
        {"one more", "'76561197960265729'", "1000000100"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(run("return predicates(SteamId:new(" + c.argument + "))"), c.predicates);
    }
}

TEST_F(SteamIdScript, TextRoundTrips)
{
    EXPECT_EQ(run("return SteamId:new():__tostring()"), "0");
    EXPECT_EQ(run("return SteamId:new('abc'):tostring()"), "0");
    for (const char *text : {"76561197960265729", "-1", "109775241058418688"}) {
        SCOPED_TRACE(text);
        // The inner id's text builds the outer id, so the text is parsed and formatted twice and
        // must come out unchanged, the sign of "-1" included.
        EXPECT_EQ(run(std::string("return SteamId:new(SteamId:new('") + text + "'):tostring()):tostring()"), text);
    }
    EXPECT_EQ(run("return SteamId:new('5').type_name"), "SteamId");
}

} // namespace
