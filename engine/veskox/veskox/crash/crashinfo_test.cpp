/*
 * Fills the process-wide crash table in scrambled order, replacing one value on the way, then
 * searches a single to_text dump for whole lines and checks that their positions rise in name
 * order.
 */
#include "veskox/crash/crashinfo.h"

#include <gtest/gtest.h>

namespace {

TEST(CrashInfoTable, ListsEntriesInByteOrderAndReplacesValues)
{
    vko::CrashInfoTable::set("Sound", "none");
    vko::CrashInfoTable::set("OS", "Linux");
    vko::CrashInfoTable::set("Memory", "");
    vko::CrashInfoTable::set("OS", "Linux 6");
    vko::CrashInfoTable::set("application version", "1.0"); // lower case sorts after upper case

    std::string text = vko::CrashInfoTable::to_text();
    // The patterns run from the tab to the line break, so a partial line cannot match.
    size_t memory = text.find("\tMemory\n");
    size_t os = text.find("\tOS : Linux 6\n");
    size_t sound = text.find("\tSound : none\n");
    size_t version = text.find("\tapplication version : 1.0\n");
    ASSERT_NE(memory, std::string::npos) << text;
    ASSERT_NE(os, std::string::npos) << text;
    ASSERT_NE(sound, std::string::npos) << text;
    ASSERT_NE(version, std::string::npos) << text;
    EXPECT_LT(memory, os);
    EXPECT_LT(os, sound);
    EXPECT_LT(sound, version);
    EXPECT_EQ(text.find("\tOS : Linux\n"), std::string::npos);
}

} // namespace
