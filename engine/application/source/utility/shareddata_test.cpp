/*
 * Exercises the shared registry values, the machine identity, the data digest and the disc id
 * against scratch state: tests that write to the registry redirect it with UserRegistry, and tests
 * that need game files build them in a DiskVFS. Digests are compared between runs or rebuilt by
 * hand rather than held against stored constants. The rows of the identity test depend on their
 * order, since each starts from what the row before left in the registry.
 */
#include "utility/shareddata.h"

#include "tests/support/diskvfs.h"
#include "tests/support/tempdir.h"
#include "veskox/utility/md5.h"
#include "veskox/utility/registry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

// The user's registry in a scratch directory for the test's lifetime.
class UserRegistry {
public:
    UserRegistry()
    {
        // Copied into a string at once, because the pointer from getenv need not survive the
        // setenv below.
        if (const char *old = std::getenv("XDG_CONFIG_HOME"))
            _previous = old;
        setenv("XDG_CONFIG_HOME", _dir.path().c_str(), 1);
    }
    // Runs before _dir is destroyed, so the variable stops naming the scratch directory while that
    // object still exists.
    ~UserRegistry()
    {
        if (_previous)
            setenv("XDG_CONFIG_HOME", _previous->c_str(), 1);
        else
            unsetenv("XDG_CONFIG_HOME");
    }

    std::string read(const char *name) const
    {
        return vko::registry_read_string(vko::HKEY_CURRENT_USER, vko::SHARED_DATA_KEY, name, "");
    }

private:
    vko::testing::TempDir _dir;
    // Empty when the variable was not set at all, which differs from set to an empty text: the
    // first is undone with unsetenv, the second with setenv.
    std::optional<std::string> _previous;
};

TEST(MachineIdentity, AChosenIdentityStaysWhileAnyCandidateStillGivesIt)
{
    UserRegistry registry;
    // The registry carries over from row to row. In the second row "a" is stored and still among
    // the candidates, so it wins over the first one, "c". In the last row "b" is stored, so the
    // return of "a" does not bring the old identity back.
    struct Run {
        std::vector<std::string> candidates;
        const char *identity;
    } runs[] = {
        {{"a", "b", "c"}, "a"},  // the first run takes the first candidate
        {{"c", "a", "b"}, "a"},  // adapters listed in another order
        {{"b", "c"}, "b"},       // "a" is gone: the first one replaces it
        {{"a", "b"}, "b"},
    };
    for (const Run &run : runs) {
        SCOPED_TRACE(run.identity);
        EXPECT_EQ(vko::choose_machine_identity(run.candidates), run.identity);
        EXPECT_EQ(registry.read("engine_id"), run.identity);
    }
}

TEST(MachineIdentity, TheSystemGivesAtLeastOneCandidate)
{
    const std::vector<std::string> candidates = vko::machine_identity_candidates();
    ASSERT_FALSE(candidates.empty());
    for (const std::string &candidate : candidates) {
        SCOPED_TRACE(candidate);
        EXPECT_FALSE(candidate.empty());
        // Addresses are hex bytes joined by '-', the other candidates plain hex numbers, so no
        // other character can occur.
        EXPECT_EQ(candidate.find_first_not_of("0123456789abcdef-"), std::string::npos);
    }
}

TEST(SharedData, BoundValuesCompareOnlyWhenBoundOnBothSides)
{
    UserRegistry registry;
    EXPECT_TRUE(vko::write_shared_data("bound", "value", true));
    EXPECT_TRUE(vko::write_shared_data("plain/with.dots", "value", false));
    // A bound value is stored as a digest of identity and value, so comparing it unbound sets the
    // digest against the plain text and fails. A key that was never written reads as empty, which
    // cannot equal an expected value since that must not be empty.
    struct Case {
        const char *key;
        const char *expected;
        bool bind;
        bool equal;
    } cases[] = {
        {"bound", "value", true, true},
        {"bound", "value", false, false},
        {"bound", "other", true, false},
        {"plain/with.dots", "value", false, true},
        {"plain/with.dots", "value", true, false},
        {"never written", "value", false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.expected + (c.bind ? " bound" : ""));
        EXPECT_EQ(vko::compare_shared_data(c.key, c.expected, c.bind), c.equal);
    }
    EXPECT_EQ(registry.read("plain/with.dots"), "value");
    // The length of an MD5 digest in hex, which shows that the plain text was not stored.
    EXPECT_EQ(registry.read("bound").size(), 32u);
}

TEST(SharedData, EmptyKeysAndValuesFailTheirChecks)
{
    UserRegistry registry;
    struct Case {
        bool write;
        const char *key;
        const char *value;
        const char *check;
    } cases[] = {
        {true, "", "v", "!key.empty()"},
        {true, "k", "", "!value.empty()"},
        {false, "", "v", "!key.empty()"},
        {false, "k", "", "!expected_value.empty()"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.check);
        try {
            if (c.write)
                vko::write_shared_data(c.key, c.value, false);
            else
                vko::compare_shared_data(c.key, c.value, false);
            ADD_FAILURE() << "no check failed";
        } catch (const std::exception &error) {
            // The error must quote the failed condition, which tells the key's check from the
            // value's.
            EXPECT_NE(std::string(error.what()).find(c.check), std::string::npos) << error.what();
        }
    }
    // The check on the value comes before the write, so the refused call left nothing under "k".
    EXPECT_EQ(registry.read("k"), "");
}

// Repeatable filler: the same size and seed give the same bytes, while blocks from different
// places or files differ, so a digest shows which blocks were read.
std::string pseudo_random_bytes(size_t size, uint32_t seed)
{
    std::string bytes(size, '\0');
    for (char &byte : bytes) {
        // Unsigned arithmetic wraps at 32 bits. The byte is taken from bits 16 to 23 because the
        // low bits of such a generator repeat after short periods.
        seed = seed * 1103515245u + 12345u;
        byte = static_cast<char>(seed >> 16);
    }
    return bytes;
}

TEST(Sample, TheStartValueChoosesTheBlocks)
{
    vko::testing::DiskVFS files;
    // Every file here is longer than the 512-byte block, so the state decides where in it the
    // block lies.
    files.dir.write("bundles/quick.bundle", pseudo_random_bytes(100000, 1));
    files.dir.write("bundles/patch.bundle", pseudo_random_bytes(3000, 2));
    for (int i = 0; i < 6; ++i)
        files.dir.write("local/f" + std::to_string(i), pseudo_random_bytes(2000 + i * 100, 3 + i));
    const std::string first = vko::sample_data(1.5f, {});
    EXPECT_EQ(first.size(), 32u);
    EXPECT_EQ(vko::sample_data(1.5f, {}), first);
    // The start value goes into the digest itself and also seeds the state that places the blocks
    // and picks the local files.
    EXPECT_NE(vko::sample_data(2.5f, {}), first);
    EXPECT_NE(vko::sample_data(1.5f, {"local/f0"}), first);  // an extra file is sampled too
}

TEST(Sample, ASmallFileIsSampledWholeAndLeavesTheStateAlone)
{
    vko::testing::DiskVFS files;
    files.dir.write("local/a.txt", "abc");
    // Without bundles the seed, the start value, the one path and five
    // picks of the whole file make the digest.
    const float start = 1.5f;
    unsigned char start_bytes[4];
    std::memcpy(start_bytes, &start, 4);  // the test machine is little-endian, as the digest's order
    vko::MD5 expected;
    expected.update("cvsd");
    expected.update(start_bytes, 4);
    expected.update("local/a.txt");
    // Five picks of three bytes. With one path each pick is index 0, and the block position is
    // capped at size - length = 0, so the moving state has no effect. A file of 8 bytes or fewer
    // also adds nothing to the state.
    expected.update("abcabcabcabcabc");
    EXPECT_EQ(vko::sample_data(start, {}), expected.hex_digest());
}

TEST(Sample, SomeFoldersTwoLevelsDownAreNotWalked)
{
    vko::testing::DiskVFS files;
    files.dir.write("local/a/file", "content of a file");
    const std::string before = vko::sample_data(3.0f, {});
    // Only a path with exactly two slashes can be skipped: "local/a/movies" has two and is left
    // out, while "local/movies" has one and is walked.
    struct Case {
        const char *path;
        bool changes;
    } cases[] = {
        {"local/a/movies/m", false}, {"local/a/strings/s", false}, {"local/a/sound/s", false},
        {"local/a/fonts/f", false},  {"local/a/other/o", true},    {"local/movies/m", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        vko::testing::DiskVFS tree;
        tree.dir.write("local/a/file", "content of a file");
        tree.dir.write(c.path, "more");
        // A walked file adds its path to the digest and a skipped one leaves the list as it was,
        // so equal digests mean the folder was not entered.
        EXPECT_EQ(vko::sample_data(3.0f, {}) != before, c.changes);
    }
}

TEST(DiscId, ReadsTheFirstBytesThroughTheTable)
{
    // The unset mark is compared over 22 bytes only, so the text after it does not matter. An
    // empty file leaves the buffer all zero, and zero is not in the table, so the id ends at once.
    // The literal with the hex escape is split because the letters after it would otherwise be
    // read as hex digits.
    struct Case {
        const char *title;
        std::optional<std::string> content;
        const char *id;
    } cases[] = {
        {"no file", std::nullopt, "<id file missing>"},
        {"unset", std::string("_TORVAN_TORVAN_TORVAN_and more"), "<id not set>"},
        {"first byte outside the table", std::string("\x01" "ABCDEFGHIJKLMNOPQRSTU"), ""},
        {"empty file", std::string(), ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.title);
        vko::testing::DiskVFS files;
        if (c.content)
            files.dir.write("bundles/common.des", *c.content);
        EXPECT_EQ(vko::disc_id(), c.id);
    }
}

TEST(DiscId, TheMappingWritesAndReadsAlike)
{
    vko::testing::DiskVFS files;
    const std::string id = "CORVALEN-2026-SERVER-1";
    files.dir.write("bundles/common.des", id);
    // The table has 96 entries and the mapping moves a position by 48, so going through it twice
    // moves by 96, back to the start. That is why the reader can serve here as the writer too.
    const std::string written = vko::disc_id();
    ASSERT_EQ(written.size(), 22u);
    EXPECT_NE(written, id);
    files.dir.write("bundles/common.des", written);
    EXPECT_EQ(vko::disc_id(), id);
    // Byte 5 becomes one the table lacks, so the five bytes before it are still mapped and the
    // intact ones after it are dropped.
    files.dir.write("bundles/common.des", written.substr(0, 5) + '\x80' + written.substr(6));
    EXPECT_EQ(vko::disc_id(), id.substr(0, 5));  // cut at the first byte outside the table
}

} // namespace
