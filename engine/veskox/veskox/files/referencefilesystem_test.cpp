/*
 * Checks the reference against a fake target whose answers contain the path it was given, so the
 * prefixing can be read back from each result. The first test covers the prefix and the forwarded
 * calls. The second tries the calls that would change something and then looks at the fake's
 * records to see that none arrived.
 */
#include "veskox/files/referencefilesystem.h"

#include "tests/support/fakefilesystem.h"

#include <gtest/gtest.h>

namespace {

using vko::Archive;
using vko::VFSReferenceFileSystem;
using vko::testing::FakeFileSystem;

TEST(ReferenceFileSystem, PrefixesEveryPathForItsTarget)
{
    FakeFileSystem target("t", {"levels\\a\\x.xml", "levels\\a\\y.xml"}, {"levels\\a\\gone.xml"},
                          {"levels", "levels\\a", "levels\\a\\sub"});
    VFSReferenceFileSystem ref(&target, "levels\\a");
    EXPECT_EQ(ref.prefix(), "levels\\a\\");
    EXPECT_EQ(VFSReferenceFileSystem(&target, "levels\\a\\").prefix(), "levels\\a\\");
    EXPECT_EQ(VFSReferenceFileSystem(&target, "").prefix(), "");

    EXPECT_TRUE(ref.exists("x.xml"));
    // The prefix is added whatever the path holds: this one becomes "levels\a\levels\a\x.xml",
    // which the target does not have.
    EXPECT_FALSE(ref.exists("levels\\a\\x.xml"));
    EXPECT_EQ(ref.locate("gone.xml"), 2);
    EXPECT_TRUE(ref.is_dir("sub"));
    EXPECT_EQ(ref.system_path("x.xml"), "sys:t:levels\\a\\x.xml");
    uint64_t offset = 0;
    EXPECT_EQ(ref.system_path("x.xml", &offset, nullptr), "sys:t:levels\\a\\x.xml");
    EXPECT_EQ(offset, 7u);
    EXPECT_EQ(ref.full_path("x.xml"), "t:levels\\a\\x.xml");
    EXPECT_EQ(ref.last_modified("x.xml"), 1001u);
    EXPECT_EQ(ref.open("x.xml", "r", "", 0).name(), "t:levels\\a\\x.xml");
    EXPECT_EQ(ref.open_savegame("x.xml", "rcl", 0, nullptr, "", 0).name(), "t:levels\\a\\x.xml");

    std::vector<std::string> names;
    ref.list(names, "", false);  // the prefix directory itself
    EXPECT_EQ(names, (std::vector<std::string>{"x.xml", "y.xml", "gone.xml~"}));
    names.clear();
    ref.list(names, "/", true);
    EXPECT_EQ(names, std::vector<std::string>{"sub"});
}

TEST(ReferenceFileSystem, IsReadOnlyAndRefusesWrites)
{
    FakeFileSystem target("t", {"p\\x.xml"}, {}, {"p"});
    VFSReferenceFileSystem ref(&target, "p");
    EXPECT_TRUE(ref.read_only());
    // "r+" belongs here although it contains an 'r': it allows writing too, so it has to be
    // refused.
    const char *writing_modes[] = {"w", "a", "r+", "w+", "a+"};
    for (const char *mode : writing_modes) {
        EXPECT_FALSE(Archive::valid(ref.open("x.xml", mode, "", 0))) << mode;
        EXPECT_FALSE(Archive::valid(ref.open_savegame("x.xml", mode, 0, nullptr, "", 0))) << mode;
    }
    EXPECT_FALSE(ref.make_dir("new"));
    EXPECT_FALSE(ref.delete_file("x.xml"));
    ref.refresh("x.xml");
    // Empty records show that the refusals came from the reference itself, before the target was
    // asked.
    EXPECT_TRUE(target.opened.empty());
    EXPECT_TRUE(target.made.empty());
    EXPECT_TRUE(target.refreshed.empty());
    EXPECT_TRUE(target.exists("p\\x.xml"));
}

} // namespace
