/*
 * Runs the settings reader over short texts and real files and compares the entries, typed values
 * and standard-error output with fixed expectations. The tests get a temporary directory of their
 * own and load files from it by path; the last one makes it the working directory and lets the
 * first getter find the file. The loaded table belongs to the process and not to a test, so the
 * fixture deletes it afterwards. The parsing cases also run on a ConfigFile object built straight
 * from the text, without the disk.
 */
#include "veskox/utility/configfile.h"

#include "tests/support/hostilefiles.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

using Entries = std::map<std::string, std::string>;
using Arguments = std::vector<std::string>;

class ConfigFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A random number in the name keeps test processes that run side by side out of each
        // other's files.
        dir = fs::temp_directory_path() / ("vko_config_" + std::to_string(std::random_device()()));
        fs::create_directories(dir);
    }
    void TearDown() override
    {
        // Without this the next test's getters could answer from the table loaded here, because
        // they read a file only when no table exists.
        vko::ConfigFile::destroy();
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    // The unnamed stream is destroyed at the end of its statement, so the text is on disk before
    // the path is returned. Binary mode keeps CRLF and other bytes exactly as the case spells
    // them. A second call replaces the earlier file.
    std::string write_settings(const std::string &text)
    {
        const fs::path path = dir / "veskox.cfg";
        std::ofstream(path, std::ios::binary) << text;
        return path.string();
    }

    fs::path dir;
};

TEST_F(ConfigFileTest, FixturesGiveExactlyTheExpectedEntries)
{
    const std::string sections = "[all]\nbundled_build = true\nMemory_Lua_Limit = 64\n"
                                 "[win32]\nworkmanager_threads_pri = Lowest\n"
                                 "[editor]\nonly_editor = 1\n[ewsext]\nonly_ewsext = 2\n[ps3]\nother = 3\n";
    // Each case pairs a text and arguments with the complete table expected. Some results follow
    // from reading by words, not by lines: in "alpha beta\ngamma = 1" the search for the equals
    // sign passes the line end, so alpha gets 1 and gamma never becomes a key. An empty value, in
    // contrast, does not take its value from the next line. A '#' inside a word stays, as in
    // 4#kept, while one after a blank starts a comment.
    struct Case {
        const char *name;
        std::string text;
        Arguments arguments;
        Entries expected;
    } cases[] = {
        {"platform section win32", sections, {},
         {{"bundled_build", "true"}, {"memory_lua_limit", "64"}, {"workmanager_threads_pri", "lowest"}}},
        {"editor with -ews", sections, {"-data", "x", "-ews"},
         {{"bundled_build", "true"}, {"memory_lua_limit", "64"}, {"only_editor", "1"}}},
        {"ewsext with -ewsext", sections, {"-ewsext"},
         {{"bundled_build", "true"}, {"memory_lua_limit", "64"}, {"only_ewsext", "2"}}},
        {"switches compare whole arguments", sections, {"-ewsx", "/tmp/-ews/data", "--ews"},
         {{"bundled_build", "true"}, {"memory_lua_limit", "64"}, {"workmanager_threads_pri", "lowest"}}},
        {"Key = Value Extra", "[all]\nKey = Value Extra\n", {}, {{"key", "value"}}},
        {"comments", "# head\n[all]\n# hidden = 1\n   # indented = 2\nshown = 3 # trailing\nglued = 4#kept\n", {},
         {{"shown", "3"}, {"glued", "4#kept"}}},
        {"later section wins", "[all]\na = 1\n[win32]\na = 2\n", {}, {{"a", "2"}}},
        {"later all wins", "[win32]\na = 2\n[all]\na = 1\n", {}, {{"a", "1"}}},
        {"entries before the first section", "a = 1\n[all]\nb = 2\n", {}, {{"b", "2"}}},
        {"empty value drops the entry", "[all]\nempty =\nblank = \t\r\nnext = 1\n", {}, {{"next", "1"}}},
        {"last line without line end", "[all]\nlong = 42", {}, {{"long", "42"}}},
        {"one-character value ending the text", "[all]\nb = 7", {}, {{"b", "7"}}},
        {"line without equals runs into the next", "[all]\nalpha beta\ngamma = 1\n", {}, {{"alpha", "1"}}},
        {"capitals and CRLF", "[ALL]\r\nFlag = TRUE\r\n", {}, {{"flag", "true"}}},
        {"reading stops at a zero byte", std::string("[all]\na = 1\n") + '\0' + "b = 2\n", {}, {{"a", "1"}}},
        {"keys start with letters, digits, -, : or _", "[all]\n-k:_1 = v\n.dot = w\n", {},
         {{"-k:_1", "v"}, {"dot", "w"}}},
        {"empty file", "", {}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const vko::ConfigFile table(c.text, vko::ConfigFile::platform_section(c.arguments));
        // Compares the whole map, so an entry from a foreign section such as ps3 fails the case
        // too.
        EXPECT_EQ(table.entries(), c.expected);

        // A file with a zero byte is no text file: HostileFilesGiveOneLineAndTheDefaults.
        if (c.text.find('\0') != std::string::npos)
            continue;
        // The same text goes through the file and the process table, to show that loading gives
        // the same values as parsing directly.
        vko::ConfigFile::load(write_settings(c.text), c.arguments);
        for (const auto &[key, value] : c.expected) {
            std::string out = "stale";
            EXPECT_TRUE(vko::ConfigFile::try_get_string(key, out)) << key;
            EXPECT_EQ(out, value);
        }
    }
}

TEST_F(ConfigFileTest, MissingOrUnreadableFileGivesAnEmptyTable)
{
    // The second path is the directory itself: it exists but cannot be read as a file, and must
    // end in the same empty table as a missing one.
    for (const fs::path &path : {dir / "missing.cfg", dir}) {
        vko::ConfigFile::load(path.string(), {});
        std::string out = "stale";
        EXPECT_FALSE(vko::ConfigFile::try_get_string("bundled_build", out));
        // A failed lookup clears the output argument instead of leaving the caller's old text in
        // it.
        EXPECT_EQ(out, "");
        EXPECT_EQ(vko::ConfigFile::get_string("bundled_build"), "");
        EXPECT_EQ(vko::ConfigFile::get_int("memory_soft_system_limit", 256), 256);
        EXPECT_TRUE(vko::ConfigFile::get_bool("rt_load_wrn", true));
    }
}

TEST_F(ConfigFileTest, HostileFilesGiveOneLineAndTheDefaults)
{
    using vko::testing::HostileKind;
    const std::string settings = "[all]\nlimit = 7\n";
    // Fills the file up to exactly 1 MB with one comment line. The 3 stands for the leading "# "
    // and the line end: 16 bytes of settings and 1048560 of padding make 1048576, the largest size
    // still read. One of the cases below adds a single byte to pass the limit.
    const std::string padding = "# " + std::string(1024 * 1024 - settings.size() - 3, '-') + "\n";
    ASSERT_EQ(settings.size() + padding.size(), 1024u * 1024);
    struct Case {
        const char *name;
        std::optional<HostileKind> kind;   // else the text is written, unless it is missing
        std::string text;
        const char *reason;   // null: read, no line
    };
    std::vector<Case> cases;
    for (const vko::testing::HostileSettingsEntry &entry : vko::testing::HOSTILE_SETTINGS_ENTRIES)
        cases.push_back({entry.name, entry.kind, "", entry.reason});
    // The UTF-16 text needs its length of 12 spelled out, since a string built from the bare
    // literal would end at the first zero byte, after three bytes.
    cases.insert(cases.end(), {
        {"1 MB of settings", std::nullopt, settings + padding, nullptr},
        {"one byte more", std::nullopt, settings + padding + "#", "is larger than 1 MB"},
        {"a program", std::nullopt, "\x7f" "ELF\x02\x01\x01" + settings, "is not a text file"},
        {"UTF-16", std::nullopt, std::string("\xff\xfe[\0a\0l\0l\0]\0", 12), "is not a text file"},
        {"text and a zero byte", std::nullopt, settings + '\0', "is not a text file"},
        {"missing", std::nullopt, "", nullptr},
    });
    int number = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new directory for each case keeps the file name the same and leaves nothing behind
        // from earlier cases, which the missing-file case relies on.
        const fs::path path = dir / std::to_string(++number) / "veskox.cfg";
        fs::create_directories(path.parent_path());
        if (c.kind && !vko::testing::make_hostile(*c.kind, path.string())) {
            std::printf("%s: cannot be made on this machine, left out\n", c.name);
            continue;
        }
        if (!c.kind && !c.text.empty())
            std::ofstream(path, std::ios::binary) << c.text;
        // Has to exist before the load, as a read that blocks on a FIFO would otherwise hang the
        // test.
        vko::testing::FifoRelease release({path.string()});
        ::testing::internal::CaptureStderr();
        vko::ConfigFile::load(path.string(), {});
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_FALSE(release.released) << "the read waited on the FIFO";
        if (c.reason) {
            EXPECT_EQ(err, "[ConfigFile] " + path.string() + " " + c.reason + ", using the defaults\n");
            // The default is -1 because 0 would also be the answer for a value without a number;
            // -1 shows that the key is absent.
            EXPECT_EQ(vko::ConfigFile::get_int("limit", -1), -1);
        } else {
            EXPECT_EQ(err, "");
            // A missing file is as silent as a good one, so only the value tells them apart: -1
            // when nothing was written, 7 when the settings were read.
            EXPECT_EQ(vko::ConfigFile::get_int("limit", -1), c.text.empty() ? -1 : 7);
        }
    }
}

TEST_F(ConfigFileTest, TypedGetters)
{
    vko::ConfigFile::load(write_settings("[all]\nyes = TRUE\nno = false\nmaybe = yes\n"
                                         "number = -12\nprefix = 34mb\nword = none\nhuge = 99999999999\n"),
                          {});
    // Where the value is a real true or false, the default is its opposite, so the result cannot
    // come from the default. "maybe" holds neither word and is asked with both defaults, each of
    // which must come back.
    struct BoolCase {
        const char *key;
        bool default_value;
        bool expected;
    } bools[] = {
        {"yes", false, true}, {"no", true, false}, {"maybe", true, true}, {"maybe", false, false},
        {"absent", true, true},
    };
    for (const BoolCase &c : bools)
        EXPECT_EQ(vko::ConfigFile::get_bool(c.key, c.default_value), c.expected) << c.key;

    // All are asked with the default 5. Only the absent key returns it: "none" gives 0, "34mb"
    // gives its leading 34, and 99999999999 stops at INT_MAX instead of wrapping.
    struct IntCase {
        const char *key;
        int expected;
    } ints[] = {
        {"NUMBER", -12}, {"prefix", 34}, {"word", 0}, {"huge", INT_MAX}, {"absent", 5},
    };
    for (const IntCase &c : ints)
        EXPECT_EQ(vko::ConfigFile::get_int(c.key, 5), c.expected) << c.key;

    EXPECT_EQ(vko::ConfigFile::get_string("Word"), "none");
}

// Lists may have blanks between their items: the whole line is kept beside
// the first word.
TEST_F(ConfigFileTest, ListsReadTheWholeLine)
{
    vko::ConfigFile::load(write_settings("[all]\nlist = 1000, 1001 ,7\t\ncommented = A , B # not this\n"
                                         "one = word\n[ps3]\nother = 3, 4\n"),
                          {});
    // The first word ends at a blank and not at a comma, so the list "1000, 1001 ,7" has the word
    // "1000,". The whole line loses its trailing tab and anything from '#' on, but keeps the
    // blanks between items.
    struct Case {
        const char *key;
        bool found;
        const char *text;
        const char *word;
    } cases[] = {
        {"list", true, "1000, 1001 ,7", "1000,"},
        {"commented", true, "a , b", "a"},
        {"one", true, "word", "word"},
        {"other", false, "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        std::string text;
        EXPECT_EQ(vko::ConfigFile::try_get_text(c.key, text), c.found);
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(vko::ConfigFile::get_string(c.key), c.word);
    }
}

TEST_F(ConfigFileTest, FirstRequestReadsTheWorkingDirectoryAndDestroyForgets)
{
    const fs::path previous = fs::current_path();
    fs::current_path(dir);
    // Makes sure that the getter below is the first request and has to read the file.
    vko::ConfigFile::destroy();

    write_settings("[all]\nlimit = 1\n");
    EXPECT_EQ(vko::ConfigFile::get_int("limit", 0), 1);
    write_settings("[all]\nlimit = 2\n");
    EXPECT_EQ(vko::ConfigFile::get_int("limit", 0), 1);  // read once
    vko::ConfigFile::destroy();
    EXPECT_EQ(vko::ConfigFile::get_int("limit", 0), 2);

    // Goes back before TearDown removes the directory, so that later tests do not run in a deleted
    // one. The checks above are all EXPECTs, so a failure still reaches this line.
    fs::current_path(previous);
}

} // namespace
