/*
 * Exercises the registry functions against real files: round trips, key matching, missing and
 * oversized values, damaged stores, failed writes and concurrent writers. The fixture points
 * XDG_CONFIG_HOME at a new temporary directory, so the user's real store is not touched. Some
 * tests write the store's bytes directly to see how the reader copes with lines the writer would
 * not produce.
 */
#include "veskox/utility/registry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

namespace {

namespace fs = std::filesystem;

// Every test gets its own user store under a fresh XDG_CONFIG_HOME.
class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Kept as an optional so that a variable that was unset can be told from one that was set
        // but empty.
        if (const char *old = std::getenv("XDG_CONFIG_HOME"))
            _previous = old;
        char pattern[] = "/tmp/vko_registry_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        _dir = pattern;
        ::setenv("XDG_CONFIG_HOME", _dir.c_str(), 1);
    }
    // The environment belongs to the whole process, so it is put back for whatever runs next,
    // before the directory it named is deleted.
    void TearDown() override
    {
        if (_previous)
            ::setenv("XDG_CONFIG_HOME", _previous->c_str(), 1);
        else
            ::unsetenv("XDG_CONFIG_HOME");
        fs::remove_all(_dir);
    }

    // Where the user's store is expected below the temporary directory; the tests that plant or
    // inspect the file depend on this path.
    fs::path store() const { return fs::path(_dir) / "corvalen" / "registry"; }

    // Replaces the whole store. The directory is made first because no registry write may have
    // created it yet, and the temporary stream closes at the end of the statement, so the bytes
    // are in the file before the next read.
    void write_store(const std::string &bytes) const
    {
        fs::create_directories(store().parent_path());
        std::ofstream(store(), std::ios::binary) << bytes;
    }

    static std::string read(const std::string &key, const std::string &name, bool *found = nullptr)
    {
        // No test stores this default text, so getting it back means the value was not found,
        // while an empty result is a stored empty value.
        return vko::registry_read_string(vko::HKEY_CURRENT_USER, key, name, "<default>", found);
    }

    std::string _dir;
    std::optional<std::string> _previous;
};

TEST_F(RegistryTest, RoundTripOfValues)
{
    // Tabs, line breaks and backslashes also have a meaning in the store's own format, so they
    // must survive both as names and as values. The last row passes its length of 8 because a
    // plain literal would end at the zero byte; reading it gives just "cut".
    struct Case {
        std::string key, name, value, read_back;
    } cases[] = {
        {"Software/Corvalen/Server", "InstallPath", "/srv/corvalen", "/srv/corvalen"},
        {"Software/Corvalen/Server", "Version", "1.0", "1.0"},
        {"Software/Corvalen/Server", "", "default value of the key", "default value of the key"},
        {"", "at the root", "r", "r"},
        {"Software/Corvalen/Odd", "tab\tname", "line\nbreak\r\\back\\slash\t#", "line\nbreak\r\\back\\slash\t#"},
        {"#comment-like/key", "=", "\x01\x7f caf\xc3\xa9", "\x01\x7f caf\xc3\xa9"},
        {"Software/Corvalen/Odd", "empty", "", ""},
        {"Software/Corvalen/Odd", "zero", std::string("cut\0here", 8), "cut"},
    };
    // Everything is written before anything is read, so a write that damaged an earlier value is
    // caught.
    for (const Case &c : cases)
        ASSERT_TRUE(vko::registry_write_string(vko::HKEY_CURRENT_USER, c.key, c.name, c.value)) << c.name;
    for (const Case &c : cases) {
        bool found = false;
        EXPECT_EQ(read(c.key, c.name, &found), c.read_back) << c.name;
        EXPECT_TRUE(found) << c.name;
    }
    // Replacing a value keeps the others.
    ASSERT_TRUE(vko::registry_write_string(vko::HKEY_CURRENT_USER, "Software/Corvalen/Server", "Version", "2.0"));
    EXPECT_EQ(read("Software/Corvalen/Server", "Version"), "2.0");
    EXPECT_EQ(read("Software/Corvalen/Server", "InstallPath"), "/srv/corvalen");

    // Written atomically: the store and nothing left beside it.
    EXPECT_TRUE(fs::is_regular_file(store()));
    // Counts the entries in the directory; a leftover temporary file would make it 2.
    EXPECT_EQ(std::distance(fs::directory_iterator(store().parent_path()), fs::directory_iterator()), 1);
}

TEST_F(RegistryTest, KeyPathsWithEitherSeparatorAndAnyCaseNameOneKey)
{
    ASSERT_TRUE(vko::registry_write_string(vko::HKEY_CURRENT_USER, "Software/x/y", "Name", "v"));
    // Value names ignore case too: it was stored as "Name" and is read as "name".
    for (const char *key : {"Software/x/y", "Software\\x\\y", "Software/x\\y", "SOFTWARE/X/Y"})
        EXPECT_EQ(read(key, "name"), "v") << key;
    // A different spelling must replace the value and not add a second one, so the first spelling
    // now reads "w".
    ASSERT_TRUE(vko::registry_write_string(vko::HKEY_CURRENT_USER, "Software\\x\\y", "NAME", "w"));
    EXPECT_EQ(read("Software/x/y", "Name"), "w");
    EXPECT_EQ(read("Software/x", "Name"), "<default>");  // a parent is another key
}

TEST_F(RegistryTest, MissingKeysAndValuesGiveTheDefault)
{
    // Starts as true so that the false checked below must have been set by the call.
    bool found = true;
    EXPECT_EQ(read("Software/none", "x", &found), "<default>");  // no store file at all
    EXPECT_FALSE(found);
    ASSERT_TRUE(vko::registry_write_string(vko::HKEY_CURRENT_USER, "Software/some", "x", "1"));
    found = true;
    EXPECT_EQ(read("Software/some", "y", &found), "<default>");
    EXPECT_FALSE(found);
    EXPECT_EQ(read("Software/other", "x"), "<default>");
}

TEST_F(RegistryTest, ValuesMustFitTheReadBufferWithTheirTerminator)
{
    // The limit of 2048 includes the terminator, so 2047 characters are the longest that can be
    // read. Writing succeeds for every length here; only the read refuses.
    struct Case {
        size_t length;
        bool fits;
    } cases[] = {{2046, true}, {2047, true}, {2048, false}, {5000, false}};
    for (const Case &c : cases) {
        const std::string value(c.length, 'v');
        ASSERT_TRUE(vko::registry_write_string(vko::HKEY_CURRENT_USER, "Software/big", "v", value));
        // Starts as the opposite of the expected answer, so a call that left it alone would fail.
        bool found = !c.fits;
        EXPECT_EQ(read("Software/big", "v", &found), c.fits ? value : "<default>") << c.length;
        EXPECT_EQ(found, c.fits) << c.length;
    }
}

TEST_F(RegistryTest, ABrokenStoreReadsAsDefaultsAndCanBeWrittenAgain)
{
    // A good line has three fields separated by tabs: key, name and value. Each entry breaks that
    // form or the escapes within it, and the reader must answer with the default instead of
    // failing.
    const std::string cases[] = {
        std::string("\0\0\xff\xfe garbage \x01", 14),
        "no tabs at all\n",
        "Software/k\tname\n",                      // two fields
        "Software/k\tname\tvalue\textra\n",        // four fields
        "Software/k\tname\tbad escape \\q\n",
        "Software/k\tname\tcut escape \\x4\n",
        "Software/k\tname\tcut escape \\",
        std::string(100000, '\t'),
    };
    for (const std::string &bytes : cases) {
        write_store(bytes);
        bool found = true;
        EXPECT_EQ(read("Software/k", "name", &found), "<default>");
        EXPECT_FALSE(found);
    }
    // Readable lines survive among broken ones, CR LF line ends included.
    write_store("junk\nSoftware/k\tname\tgood\r\nmore junk\\\n");
    // The carriage return belongs to the line end and must not show up in the value.
    EXPECT_EQ(read("Software/k", "name"), "good");
    // Writing into a damaged store must carry the readable line over along with the new value.
    ASSERT_TRUE(vko::registry_write_string(vko::HKEY_CURRENT_USER, "Software/k", "other", "new"));
    EXPECT_EQ(read("Software/k", "name"), "good");
    EXPECT_EQ(read("Software/k", "other"), "new");
}

TEST_F(RegistryTest, AStoreThatCannotBeWrittenGivesFalse)
{
    // The store's directory is taken by a plain file.
    std::ofstream(fs::path(_dir) / "corvalen") << "in the way";
    EXPECT_FALSE(vko::registry_write_string(vko::HKEY_CURRENT_USER, "Software/k", "v", "x"));
    // The blocked path also has to read as a missing value, not as an error.
    EXPECT_EQ(read("Software/k", "v"), "<default>");
}

TEST_F(RegistryTest, TheMachineStoreIsReadOnly)
{
    EXPECT_FALSE(vko::registry_write_string(vko::HKEY_LOCAL_MACHINE, "Software/Corvalen", "v", "x"));
    // The same key and name in the user's store show that a read of the machine root does not fall
    // back to it.
    ASSERT_TRUE(vko::registry_write_string(vko::HKEY_CURRENT_USER, "Software/Corvalen", "v", "user"));
    // The machine's file lies outside the temporary directory and may really exist on the host, so
    // the missing value is checked only when it does not.
    if (!fs::exists("/etc/corvalen/registry")) {
        bool found = true;
        EXPECT_EQ(vko::registry_read_string(vko::HKEY_LOCAL_MACHINE, "Software/Corvalen", "v", "d", &found), "d");
        EXPECT_FALSE(found);
    }
}

TEST_F(RegistryTest, WritersOnSeveralThreadsLoseNothing)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            // The keys differ per thread but the file is the same one, so a writer that saved an
            // outdated copy would drop values of the others.
            for (int i = 0; i < 10; ++i)
                vko::registry_write_string(vko::HKEY_CURRENT_USER, "Software/t" + std::to_string(t),
                                           "v" + std::to_string(i), std::to_string(t * 100 + i));
        });
    for (std::thread &thread : threads)
        thread.join();
    // The results of the writes are not checked in the threads; a failed or lost one shows here as
    // the default text. Thread 3 in round 7, for example, must have left 307 under v7.
    for (int t = 0; t < 4; ++t)
        for (int i = 0; i < 10; ++i)
            EXPECT_EQ(read("Software/t" + std::to_string(t), "v" + std::to_string(i)), std::to_string(t * 100 + i));
}

} // namespace
