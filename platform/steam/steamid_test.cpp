#include "platform/steam/steamid.h"

#include <gtest/gtest.h>

namespace {

using namespace vko::network::steam;

TEST(SteamIdText, ReadsOneSignedDecimal)
{
    struct Case {
        const char *text;
        bool ok;
        uint64_t id;
    } cases[] = {
        {"76561197960265729", true, 76561197960265729ull},
        {"-1", true, ~0ull},   // the signed form of the all-ones id
        {"0", true, 0},
        {"  42tail", true, 42},
        {"abc", false, 0},
        {"", false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        uint64_t id = 99;
        EXPECT_EQ(steam_id_from_string(c.text, id), c.ok);
        EXPECT_EQ(id, c.id);
    }
    for (uint64_t id : {uint64_t(0), uint64_t(76561197960265729ull), make_steam_id(5, 0x40000, 8, 1), ~uint64_t(0)}) {
        uint64_t back = 0;
        ASSERT_TRUE(steam_id_from_string(steam_id_to_string(id), back));
        EXPECT_EQ(back, id);
    }
    EXPECT_EQ(steam_id_to_string(~0ull), "-1");
}

TEST(SteamIdValidity, FollowsTypeUniverseAndInstanceRules)
{
    struct Case {
        const char *what;
        uint64_t id;
        bool valid;
    } cases[] = {
        {"nil", 0, false},
        {"individual instance 0", make_steam_id(7, 0, 1, 1), false},
        {"individual instance 1", make_steam_id(7, 1, 1, 1), true},
        {"individual account 0", make_steam_id(0, 1, 1, 1), false},
        {"first individual account number", 76561197960265728ull, false},
        {"one more", 76561197960265729ull, true},
        {"clan instance 0", make_steam_id(9, 0, 7, 1), true},
        {"clan instance 1", make_steam_id(9, 1, 7, 1), false},
        {"game server any instance", make_steam_id(0, 3, 3, 1), true},
        {"universe 5", make_steam_id(9, 0, 3, 5), true},
        {"universe 6", make_steam_id(9, 0, 3, 6), false},
        {"universe 0", make_steam_id(9, 1, 1, 0), false},
        {"type 11", make_steam_id(9, 0, 11, 1), false},
        {"type 10", make_steam_id(0, 0, 10, 1), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(steam_id_is_valid(c.id), c.valid);
    }
}

} // namespace
