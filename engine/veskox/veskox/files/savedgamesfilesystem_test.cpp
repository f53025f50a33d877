/*
 * Runs saves against a real temporary folder, writing through archives and then looking at the
 * folder directly to see what reached the disk. The fixture mounts one SavedGamesFileSystem under
 * a PriorityFileSystem, so a test can go through the mounted path or call the file system itself.
 * Besides plain writing and reading, the tests provoke refusals, exceptions, blocked renames,
 * planted temporary files and a killed process, and check what is left of the old save.
 */
#include "veskox/files/savedgamesfilesystem.h"

#include "tests/support/errortext.h"
#include "tests/support/tempdir.h"
#include "veskox/utility/error.h"
#include "veskox/files/priorityfilesystem.h"
#include "veskox/files/savedgamedatastore.h"

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using vko::Archive;
using vko::SavedGamesFileSystem;
using vko::testing::message_of;
using vko::testing::TempDir;

// Writes at the archive's own position and moves it on, so repeated calls on one archive append.
void write_text(Archive &archive, const std::string &text)
{
    archive.checked_write(text.data(), static_cast<uint32_t>(text.size()));
}

class SavedGamesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Mounted as the start-up mounts it.
        root.mount("/saves/", &saves, 5, vko::PriorityFileSystem::SEARCH_LIST, false);
        root.mount("/saves/", &saves, 100, vko::PriorityFileSystem::WRITE_LIST, false);
    }

    // Goes past the file system under test, so it shows what is really on the disk.
    std::string on_disk(const std::string &name) const { return dir.read("saves/" + name); }

    // The order matters: saves is built from dir's path, and root holds a plain pointer to saves.
    // Destruction runs backwards, so root goes first and the folder last.
    TempDir dir;
    SavedGamesFileSystem saves{dir.path()};
    vko::PriorityFileSystem root;
};

TEST_F(SavedGamesTest, WritingASaveProducesTheBytesWritten)
{
    dir.write("saves/save3.sav", "the previous save");
    Archive out = root.open_savegame("/saves/save3.sav", "w", 0, nullptr, "", 0);
    ASSERT_TRUE(Archive::valid(out));
    EXPECT_EQ(out.size(), 0u);
    // The name is the path below the mount point, without "/saves/".
    EXPECT_EQ(out.name(), "save3.sav");
    write_text(out, "level=4;");
    Archive copy = out;
    write_text(copy, "hp=");  // a copy keeps its own position
    write_text(out, "gold=7");
    // After "level=4;" both archives stand at 8. The copy puts "hp=" there, then out writes
    // "gold=7" over it from the same position, which gives 8 + 6 = 14 bytes.
    EXPECT_EQ(out.size(), 14u);
    EXPECT_EQ(on_disk("save3.sav"), "the previous save");  // nothing on disk before the close
    SavedGamesFileSystem::close_savegame(out);
    EXPECT_EQ(on_disk("save3.sav"), "level=4;gold=7");
    EXPECT_FALSE(dir.exists("saves/save3.sav.tmp"));
    EXPECT_THROW(write_text(copy, "x"), vko::ErrorWithCStack);  // the save was closed

    // Without an explicit close the last archive to go puts the save in place.
    {
        Archive later = saves.open_savegame("save4.sav", "w", 0, nullptr, "", 0);
        write_text(later, "late");
    }
    EXPECT_EQ(on_disk("save4.sav"), "late");

    // Two saves of one slot at once: each close puts its whole save in place.
    Archive longer = saves.open_savegame("save5.sav", "w", 0, nullptr, "", 0);
    Archive shorter = saves.open_savegame("save5.sav", "w", 0, nullptr, "", 0);
    write_text(longer, "a much longer save");
    write_text(shorter, "short");
    // The longer save is closed first, so that any remains of its 18 bytes would show behind
    // "short" if the second close did not start from a new file.
    SavedGamesFileSystem::close_savegame(longer);
    SavedGamesFileSystem::close_savegame(shorter);
    EXPECT_EQ(on_disk("save5.sav"), "short");
}

TEST_F(SavedGamesTest, ReadingASave)
{
    dir.write("saves/save1.sav", "0123456789");
    Archive in = root.open_savegame("/saves/save1.sav", "r", 0, nullptr, "", 0);
    ASSERT_TRUE(Archive::valid(in));
    EXPECT_EQ(in.size(), 10u);
    // Zeroed, so the six bytes read below are followed by the terminator EXPECT_STREQ needs.
    char buffer[32] = {};
    in.set_position(4, 0);
    in.checked_read(buffer, 6);
    EXPECT_STREQ(buffer, "456789");
    // Past the end only the bytes up to the file's end come.
    EXPECT_EQ(in.store()->read(7, buffer, 20), 3u);
    // Position 12 lies beyond the 10 bytes. The store returns before it computes size - position,
    // which is unsigned and would wrap round.
    EXPECT_EQ(in.store()->read(12, buffer, 20), 0u);
    EXPECT_EQ(message_of<vko::ErrorWithCStack>([&] { in.store()->write(0, "x", 1); }).find("Cannot write in a file open for reading") !=
                  std::string::npos,
              true);
    Archive out = saves.open_savegame("save2.sav", "w", 0, nullptr, "", 0);
    EXPECT_NE(message_of<vko::ErrorWithCStack>([&] { out.store()->read(0, buffer, 1); })
                  .find("Cannot read in a file open for writing"),
              std::string::npos);

    EXPECT_THROW(saves.open_savegame("save5.sav", "r", 0, nullptr, "", 0), vko::DiskError);
    // The same missing save raises when asked of the file system directly, but through the root it
    // gives a not-open archive.
    EXPECT_FALSE(Archive::valid(root.open_savegame("/saves/save5.sav", "r", 0, nullptr, "", 0)));
}

TEST_F(SavedGamesTest, InvalidNamesAndModesAreRefused)
{
    // Both files really exist, so a false from exists below comes from the name alone. The listing
    // further down still shows them.
    dir.write("saves/save10.sav", "x");
    dir.write("saves/Save1.sav", "x");
    // Each name breaks the pattern in its own way: "save10.sav" is one character too long,
    // "Save1.sav" has a capital, "savex.sav" has the right length but no digit, and others carry a
    // directory part.
    for (const char *name : {"save10.sav", "Save1.sav", "saves/save1.sav", "save1.savx", "savex.sav", "", "/save1.sav",
                             "..\\save1.sav"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(saves.exists(name));
        // The caller's own value: an error a script can catch.
        const std::string text = message_of<vko::ArgumentError>(
            [&] { saves.open_savegame(name, "w", 0, nullptr, "", 0); });
        // The text begins with the checked condition exactly as check_name spells it, so
        // reformatting that line changes this message.
        EXPECT_NE(text.find("is_valid_path( path ) Saves must be named saveX.sav, with X between 0 and 9 inclusive. "
                            "Wrong filename: " +
                            std::string(name)),
                  std::string::npos)
            << text;
        EXPECT_THROW(saves.delete_file(name), vko::ArgumentError);
        EXPECT_THROW(saves.last_modified(name), vko::ArgumentError);
    }
    for (const char *mode : {"a", "w+", "r+"})
        EXPECT_NE(message_of<vko::ErrorWithCStack>([&] { saves.open_savegame("save1.sav", mode, 0, nullptr, "", 0); })
                      .find("false The 'a' and '+' file flags attributes are not allowed for saves"),
                  std::string::npos)
            << mode;
    EXPECT_NE(message_of<vko::ErrorWithCStack>([&] { saves.open("save1.sav", "r", "", 0); })
                  .find("[SavedGamesFileSystem]: Wrong call to function 'open'. 'open_savegame' should be used instead"),
              std::string::npos);
    EXPECT_FALSE(dir.exists("saves/save1.sav"));

    std::vector<std::string> files;
    saves.list(files, "", false);
    // The order of a directory listing is not fixed. Sorted by bytes, 'S' comes before 's'.
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"Save1.sav", "save10.sav"}));
    EXPECT_FALSE(saves.is_dir(""));
    EXPECT_FALSE(saves.make_dir("x"));
    EXPECT_FALSE(saves.read_only());
}

TEST_F(SavedGamesTest, AFailedSaveIsReportedAndKeepsNothingHalfDone)
{
    dir.write("saves/save6.sav", "old");
    // A save abandoned by an error in the middle of writing.
    try {
        Archive out = saves.open_savegame("save6.sav", "w", 0, nullptr, "", 0);
        write_text(out, "half");
        // Leaving the block destroys the archive while this exception is in flight. The store then
        // counts more uncaught exceptions than at its opening and drops the save instead of
        // closing it.
        throw std::runtime_error("serialising failed");
    } catch (const std::runtime_error &) {
    }
    EXPECT_EQ(on_disk("save6.sav"), "old");
    EXPECT_FALSE(dir.exists("saves/save6.sav.tmp"));

    // A save its writer gives up without an error: neither a close nor its
    // last archive puts it in place.
    {
        Archive out = saves.open_savegame("save6.sav", "w", 0, nullptr, "", 0);
        write_text(out, "half");
        dynamic_cast<vko::SavedGameDataStore &>(*out.store()).abandon();
        // abandon has already marked the store as closed, so its close returns at once and only
        // the archive is closed.
        SavedGamesFileSystem::close_savegame(out);
    }
    EXPECT_EQ(on_disk("save6.sav"), "old");
    EXPECT_FALSE(dir.exists("saves/save6.sav.tmp"));

    // A save that cannot replace its target: the close raises, the
    // destructor of an unclosed one only logs.
    std::filesystem::create_directories(dir / "saves/save7.sav/inside");
    // Opening succeeds because it tries only the temporary name. The folder at the target's name
    // is met later, by the rename in close.
    Archive out = saves.open_savegame("save7.sav", "w", 0, nullptr, "", 0);
    write_text(out, "new");
    EXPECT_NE(message_of<vko::DiskError>([&] { SavedGamesFileSystem::close_savegame(out); }).find("Cannot replace"),
              std::string::npos);
    EXPECT_FALSE(dir.exists("saves/save7.sav.tmp"));
    EXPECT_NO_THROW({
        Archive unclosed = saves.open_savegame("save7.sav", "w", 0, nullptr, "", 0);
        write_text(unclosed, "new");
    });
    EXPECT_TRUE(std::filesystem::is_directory(dir / "saves/save7.sav"));
}

// Whatever somebody put at the temporary file's name, before the save was
// opened or while it was written: the save lands where it belongs, or fails
// with a message naming the temporary file, and no byte goes elsewhere.
TEST_F(SavedGamesTest, WhatSitsAtTheTemporaryNameIsNeverFollowed)
{
    TempDir outside;
    outside.write("precious.txt", "precious");
    std::filesystem::create_directories(outside / "folder");
    // One thing planted at the temporary name. after_open picks the moment: false meets the trial
    // creation at opening, true the creation in close. lands tells whether the save succeeds: a
    // link or a plain file can be removed and replaced, a folder with something in it cannot.
    struct Case {
        const char *name;
        std::function<void(const std::string &temporary)> plant;
        bool after_open;
        bool lands;
    } cases[] = {
        {"a link to a file outside",
         [&](const std::string &t) { std::filesystem::create_symlink(outside / "precious.txt", t); }, false, true},
        {"a link to nowhere outside",
         [&](const std::string &t) { std::filesystem::create_symlink(outside / "made.txt", t); }, false, true},
        {"a link to a folder outside",
         [&](const std::string &t) { std::filesystem::create_symlink(outside / "folder", t); }, false, true},
        {"a link planted while the save is written",
         [&](const std::string &t) { std::filesystem::create_symlink(outside / "precious.txt", t); }, true, true},
        {"a link to nowhere planted while the save is written",
         [&](const std::string &t) { std::filesystem::create_symlink(outside / "made.txt", t); }, true, true},
        {"a file a crash left", [&](const std::string &t) { std::ofstream(t) << "half of an old save"; }, false,
         true},
        {"a folder", [&](const std::string &t) { std::filesystem::create_directories(t + "/inside"); }, false,
         false},
        {"a folder made while the save is written",
         [&](const std::string &t) { std::filesystem::create_directories(t + "/inside"); }, true, false},
    };
    // Eight cases take slots 0 to 7; a name has room for one digit, so ten cases are the limit.
    int slot = 0; // a slot of its own for each
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "save" + std::to_string(slot++) + ".sav";
        // Must match the name open_savegame builds, the target plus ".tmp".
        const std::string temporary = dir / ("saves/" + name + ".tmp");
        dir.write("saves/" + name, "old");
        if (!c.after_open)
            c.plant(temporary);
        std::string error;
        // Opening and closing both stand inside the try, since a folder planted early fails the
        // first and one planted late the second.
        try {
            Archive out = saves.open_savegame(name, "w", 0, nullptr, "", 0);
            write_text(out, "new");
            if (c.after_open)
                c.plant(temporary);
            SavedGamesFileSystem::close_savegame(out);
        } catch (const vko::DiskError &e) {
            error = e.what();
        }
        if (c.lands) {
            EXPECT_EQ(error, "");
            EXPECT_EQ(on_disk(name), "new");
            // symlink_status looks at the link itself. A plain exists would follow it and miss a
            // leftover link to nowhere.
            EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(temporary)));
        } else {
            // The constructor and close word this failure alike, so one check serves both moments.
            EXPECT_NE(error.find("Cannot open \"" + temporary + "\""), std::string::npos) << error;
            EXPECT_EQ(on_disk(name), "old");
        }
        EXPECT_EQ(outside.read("precious.txt"), "precious");
        // This file would appear if creating the temporary file had followed the link to nowhere.
        EXPECT_FALSE(std::filesystem::exists(outside / "made.txt"));
        EXPECT_TRUE(std::filesystem::is_empty(outside / "folder"));
    }
}

TEST(SavedGamesFileSystem, CreatesTheSavesFolder)
{
    TempDir dir;
    {
        SavedGamesFileSystem saves(dir.path());
        EXPECT_EQ(saves.saves_dir(), dir.path() + "saves");
        EXPECT_EQ(SavedGamesFileSystem::instance(), &saves);
    }
    // The instance goes with its object, so nothing is left to point at it after the block.
    EXPECT_EQ(SavedGamesFileSystem::instance(), nullptr);
    EXPECT_TRUE(std::filesystem::is_directory(dir / "saves"));
    std::filesystem::create_directories(dir / "user");
    SavedGamesFileSystem unseparated(dir / "user");
    EXPECT_TRUE(std::filesystem::is_directory(dir / "user/saves"));  // inside the base, not beside it
    // Only the last folder, "saves", is created; a base that is itself missing makes the
    // constructor's check fail.
    EXPECT_THROW(SavedGamesFileSystem(dir / "missing/deeper/"), vko::ErrorWithCStack);
}

// A child writes big saves over and over; it is killed while the new save's
// bytes are going to disk. The save must then be whole: the previous one.
TEST_F(SavedGamesTest, KillingTheProcessMidSaveLeavesThePreviousSaveIntact)
{
    // Eight of the store's 1 MiB chunks, so the temporary file passes through several partial
    // sizes that the parent can catch.
    constexpr size_t SIZE = 8 * 1024 * 1024;
    dir.write("saves/save3.sav", "the first save");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        try {
            const std::string block(64 * 1024, '\0');
            for (int round = 1;; ++round) {
                Archive out = saves.open_savegame("save3.sav", "w", 0, nullptr, "", 0);
                // Each round fills its save with a single letter, 'b' in round 1, and the
                // remainder keeps it between 'a' and 'z'. Bytes of two rounds mixed in one file
                // would show.
                std::string fill(block.size(), static_cast<char>('a' + round % 26));
                for (size_t written = 0; written < SIZE; written += fill.size())
                    write_text(out, fill);
                SavedGamesFileSystem::close_savegame(out);
            }
        } catch (...) {
        }
        // Leaves without running destructors or exit handlers, which belong to the parent's test
        // run. The child gets here only when saving raised, and the WIFSIGNALED check below then
        // fails.
        _exit(3);
    }
    const std::string temporary = dir / "saves/save3.sav.tmp";
    bool mid_write = false;
    // The temporary file is missing while a round is collected in memory, so errors are expected
    // and ignored. A size strictly between 0 and SIZE means that close is copying. The limit on
    // polls keeps a stuck child from hanging the test.
    for (int polls = 0; polls < 2000000 && !mid_write; ++polls) {
        std::error_code ignored;
        const uintmax_t size = std::filesystem::file_size(temporary, ignored);
        mid_write = !ignored && size > 0 && size < SIZE;
    }
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));  // the child was still saving
    EXPECT_TRUE(mid_write) << "the kill did not land while the temporary file was written";

    const std::string save = on_disk("save3.sav");
    const bool first = save == "the first save";
    // The child may have finished earlier rounds, or this one between the last poll and the kill,
    // so a complete later save counts as well: full size and one letter throughout. The size is
    // compared first, which makes save[0] valid.
    const bool whole_later = save.size() == SIZE && save.find_first_not_of(save[0]) == std::string::npos;
    EXPECT_TRUE(first || whole_later) << "a save of " << save.size() << " bytes";
}

} // namespace
