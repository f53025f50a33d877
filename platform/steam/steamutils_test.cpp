#include "platform/steam/steamutils.h"

#include "tests/support/loopbackgameserver.h"

#include <gtest/gtest.h>

namespace {

TEST(SteamUtilities, TheApplicationIdComesFromItsSetting)
{
    struct Case {
        const char *value;   // null: not set
        uint32 id;
    } cases[] = {
        {nullptr, 0}, {"4242", 4242}, {" 7 ", 7}, {"4294967295", 4294967295u}, {"4294967296", 0},
        {"12abc", 0}, {"-1", 0},      {"", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(not set)");
        vko::testing::PlatformSettings settings;
        if (c.value)
            settings.set("steam_app_id", c.value);
        else
            vko::platform::steam::set_setting_reader(nullptr);
        EXPECT_EQ(SteamUtils()->GetAppID(), c.id);
    }
    SteamUtils()->SetOverlayNotificationPosition(k_EPositionBottomRight);   // no overlay: nothing to place
    EXPECT_FALSE(SteamUtils()->IsOverlayEnabled());
}

} // namespace
