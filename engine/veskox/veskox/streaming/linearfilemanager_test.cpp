/*
 * Packs small file trees into a descriptor and its data files inside a temporary directory, then
 * checks that what comes back through the virtual file system equals what went in. The usual path
 * is pack_linear_set(), start() to write the set and read its descriptor, mount(), and
 * open_bytes() through vfs, which reaches root and whatever the manager has put there. Captured
 * log channels show which system answered, because the fallback warns at each open. Later tests
 * patch single fields of a packed set and expect an error. Options travel through the global
 * ConfigFile, so settings() comes before start() and TearDown() clears it.
 */
#include "veskox/streaming/linearfilemanager.h"

#include "veskox/streaming/compressedstream.h"
#include "veskox/utility/configfile.h"
#include "veskox/utility/debugstream.h"
#include "veskox/files/diskfilesystem.h"
#include "veskox/utility/path.h"
#include "veskox/utility/error.h"
#include "veskox/files/priorityfilesystem.h"
#include "veskox/threads/threadmanager.h"
#include "veskox/files/virtualfilesystem.h"

#include "../../../../tests/support/channelcapture.h"
#include "../../../../tests/support/errortext.h"
#include "../../../../tests/support/linearpacker.h"
#include "../../../../tests/support/tempdir.h"

#include <gtest/gtest.h>

#include "lauxlib.h"
#include "lua.h"

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

using vko::Archive;
using vko::LinearFileManager;
using vko::testing::ChannelCapture;
using vko::testing::PackedSet;
using vko::testing::PackFile;
using vko::testing::PackLinear;

namespace {

// Builds n bytes of text from repeated words, so it compresses well. The standard fixes the output
// of mt19937 for a given seed, so a test can call this again with the same arguments for the
// expected content instead of keeping a copy.
std::string text_bytes(int seed, size_t n)
{
    static const char *words[] = {"unit ", "tank ", "<node a=\"1\"/>\n", "wheel ", "turret ", "armour ", "level "};
    std::string s;
    std::mt19937 rng(static_cast<uint32_t>(seed));
    while (s.size() < n)
        s += words[rng() % 7];
    // The loop stops at or beyond n, so the last word is cut: a size of 10 can end in the middle
    // of a word.
    s.resize(n);
    return s;
}

// Noise of this kind does not shrink under compression, which is what makes the packer store
// blocks raw. The seed makes it repeatable, as in text_bytes().
std::string random_bytes(int seed, size_t n)
{
    std::string s(n, '\0');
    std::mt19937 rng(static_cast<uint32_t>(seed));
    for (char &c : s)
        c = static_cast<char>(rng());
    return s;
}

// Reads the archive in one call sized by its own size(). An empty archive gives an empty string
// without a read.
std::string read_all(Archive a)
{
    std::string s(static_cast<size_t>(a.size()), '\0');
    if (!s.empty())
        a.checked_read(s.data(), static_cast<uint32_t>(s.size()));
    return s;
}

class LinearFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        disk = new vko::DiskFileSystem(dir.path());
        root.mount("/", disk, 400, vko::PriorityFileSystem::SEARCH_LIST, true);
        vfs.set_root(&root, false);
    }
    void TearDown() override
    {
        // The manager was built on &root and goes first, while the file systems and the
        // configuration still exist. Destroying the configuration keeps the settings of one test
        // from reaching the next.
        manager.reset();
        vko::ConfigFile::destroy();
    }

    // Writes the set the way the manager looks for it: the descriptor as game.lhd and each data
    // file beside it as its name plus .fcl. The folder is a parameter so that a second set can
    // live next to the first.
    void install(const PackedSet &set, const std::string &folder = "bundles/")
    {
        dir.write(folder + "game.lhd", set.descriptor);
        for (const auto &[name, bytes] : set.data_files)
            dir.write(folder + name + ".fcl", bytes);
    }
    // Leaves the descriptor read but nothing mounted, so until a test calls mount() the fallback
    // alone serves the packed files.
    void start(const PackedSet &set)
    {
        install(set);
        manager = std::make_unique<LinearFileManager>(&root, 100, 300, false);
        manager->read_descriptor("game", "bundles/game.lhd");
    }
    // Puts the lines under the [all] section and loads them into the global configuration. The
    // tests that use it call it before start(), so the manager is built with the settings already
    // in place.
    void settings(const std::string &text)
    {
        dir.write("veskox.cfg", "[all]\n" + text);
        vko::ConfigFile::load(dir / "veskox.cfg", {});
    }
    // A failed open is reported but does not end the test. The empty string then returned makes
    // the caller's comparison fail as well, unless it expects empty content.
    std::string open_bytes(const std::string &path)
    {
        Archive a = vfs.open(path, "r", "", 0);
        EXPECT_TRUE(Archive::valid(a)) << path;
        return Archive::valid(a) ? read_all(a) : std::string();
    }

    // Members are destroyed in reverse order of declaration, so the manager goes before the root
    // it points to, and the temporary directory goes last, after the file systems that read from
    // it. Keep that order when adding members.
    vko::testing::TempDir dir;
    vko::ThreadManager threads{"Main"};
    vko::PriorityFileSystem root;
    vko::DiskFileSystem *disk = nullptr;
    vko::VirtualFileSystem vfs;
    std::unique_ptr<LinearFileManager> manager;
};

// Two linear files over a small tree: text (compressed blocks), noise (raw
// blocks), a file in both linear files, a subdirectory.
std::vector<PackLinear> sample_set()
{
    // The size of c.txt is chosen so that boot's first four files end on a 65536 byte boundary:
    // 150000 % 65536 is 18928 and 200000 % 65536 is 3392, so c.txt gets 131072 - 18928 - 3392 -
    // 700 = 108052 bytes, and the sum is 458752, or 7 * 65536. The ten bytes of top.txt follow
    // that boundary. tank.xml uses the same seed and size in both linear files, so its content is
    // identical in each.
    return {
        {"boot",
         {{"data/a.txt", text_bytes(1, 150000)},
          {"data/units/tank.xml", text_bytes(2, 700)},
          {"data/units/noise.bin", random_bytes(3, 200000)},
          {"data/c.txt", text_bytes(4, 65536 * 2 - 150000 % 65536 - 200000 % 65536 - 700)},
          {"top.txt", text_bytes(5, 10)}}},
        {"level1", {{"data/units/tank.xml", text_bytes(2, 700)}, {"data/levels/one/d.txt", text_bytes(6, 70000)}}},
    };
}

} // namespace

TEST_F(LinearFileTest, EveryFileIsServedByteIdenticalThroughTheLinearAndTheFallbackSystems)
{
    const auto linears = sample_set();
    const PackedSet set = vko::testing::pack_linear_set(linears);
    // Guards the sample itself: without at least one raw and one compressed block in boot, the
    // comparisons below would leave one of the two storage forms untested.
    ASSERT_GT(set.raw_blocks[0], 0);
    ASSERT_GT(set.compressed_blocks[0], 0);
    start(set);
    for (const PackLinear &linear : linears) {
        manager->mount({{linear.name, ""}});
        ChannelCapture wrn(vko::WRN), err(vko::ERR);
        for (const PackFile &f : linear.files) {
            EXPECT_TRUE(vfs.exists("/" + f.path)) << f.path;
            EXPECT_EQ(open_bytes("/" + f.path), f.content) << f.path;
        }
        // In recorded order: not one warning.
        EXPECT_EQ(wrn.text(), "");
        EXPECT_EQ(err.text(), "");
        // served() counts only the opens that the linear file system answered itself, so equality
        // with the file count shows that none was passed on to the fallback.
        EXPECT_EQ(manager->mounted_system(0)->served(), static_cast<int32_t>(linear.files.size()));
        EXPECT_EQ(LinearFileManager::level_load_progress(), 100.0f);
        // Takes this linear file down before the next is mounted, so tank.xml, which both contain,
        // is served by the one under test. After the last round nothing is mounted, as the
        // fallback loop needs.
        manager->unload_unused();
    }
    // Nothing mounted: the fallback serves every file whole.
    for (const PackLinear &linear : linears) {
        for (const PackFile &f : linear.files) {
            ChannelCapture wrn(vko::WRN);
            EXPECT_EQ(open_bytes("/" + f.path), f.content) << f.path;
            EXPECT_EQ(wrn.text(), "[LinearFile] Using fallback for " + f.path + "\n");
        }
    }
    // The disk holds only the bundles folder, so a directory such as /data/units can be known to
    // root only through the fallback. The table below checks the same source, with and without a
    // trailing slash.
    auto *fallback = root.is_dir("/data/units") ? &root : nullptr;
    ASSERT_TRUE(fallback);
    struct Case {
        const char *path;
        bool exists, is_dir;
    } cases[] = {{"/data/units", true, true},          {"/data/units/", true, true},
                 {"/data/units/tank.xml", true, false}, {"/data/levels/one", true, true},
                 {"/data/nothing.txt", false, false},  {"/top.txt", true, false}};
    for (const Case &c : cases) {
        EXPECT_EQ(root.exists(c.path), c.exists) << c.path;
        EXPECT_EQ(root.is_dir(c.path), c.is_dir) << c.path;
    }
    std::vector<std::string> names;
    root.list(names, "/data/units", false);
    // The listing comes back sorted although noise.bin was packed after tank.xml. The last
    // argument selects files when false and directories when true, so the two kinds never mix in
    // one result.
    EXPECT_EQ(names, (std::vector<std::string>{"noise.bin", "tank.xml"}));
    names.clear();
    root.list(names, "/data", true);
    EXPECT_EQ(names, (std::vector<std::string>{"levels", "units"}));
    LinearFileManager::FallbackFileSystem fs(manager.get());
    // The fallback compares the mode with exactly "r", so even "rb", which only reads, is refused
    // with an error. A missing file opened in the right mode is no error and gives an invalid
    // archive.
    EXPECT_THROW(fs.open("data/a.txt", "w", "", 0), vko::ErrorWithCStack);
    EXPECT_THROW(fs.open("data/a.txt", "rb", "", 0), vko::ErrorWithCStack);
    EXPECT_FALSE(Archive::valid(fs.open("data/missing.txt", "r", "", 0)));
}

TEST_F(LinearFileTest, OutOfOrderOpensLogTheirDistance)
{
    start(vko::testing::pack_linear_set(sample_set()));
    manager->mount({{"boot", ""}});
    // The position counters belong to the linear file rather than to the mounted system, so the
    // test reads them here.
    vko::linearfile::LinearFile *file = manager->mounted_system(0)->file();
    {
        ChannelCapture wrn(vko::WRN);
        EXPECT_EQ(open_bytes("/data/c.txt"), sample_set()[0].files[3].content);
        // The stream moved over two entries: the seek is reported too.
        EXPECT_EQ(wrn.text(), "[LinearFile] Forward read of 3 indices for index 3 : data\\c.txt\n"
                              "[LinearFile] Seek [linear/boot] 192209 bytes - data\\c.txt\n");
        // The stream stood before entry 0 and c.txt is entry 3, hence a distance of 3; opening it
        // moves the expected entry to 4. The next open, tank.xml at index 1, is therefore 4 - 1 =
        // 3 entries back.
        EXPECT_EQ(file->next_index(), 4);
    }
    {
        ChannelCapture wrn(vko::WRN);
        // Behind the expected entry: found by the backward search.
        EXPECT_EQ(open_bytes("/data/units/tank.xml"), sample_set()[0].files[1].content);
        EXPECT_EQ(wrn.text(), "[LinearFile] Backward read of 3 indices for index 1 : data\\units\\tank.xml\n"
                              "[LinearFile] Seek [linear/boot] -214000 bytes - data\\units\\tank.xml\n");
        EXPECT_EQ(file->incorrect_orders(), 2);
    }
    // Read up to the last entry: the system answers for nothing any more.
    open_bytes("/top.txt");
    EXPECT_FALSE(manager->mounted_system(0)->exists("data\\a.txt"));
}

TEST_F(LinearFileTest, MountSetsOrderUnmountAndProgress)
{
    // Before a manager exists the progress is -1, which differs from the 0 reported once a
    // descriptor is read and nothing is mounted.
    EXPECT_EQ(LinearFileManager::level_load_progress(), -1.0f);
    auto linears = sample_set();
    // Inserted in front, so the indices in the descriptor are boot_common 0, boot 1 and level1 2.
    // The check of loaded[2] further down relies on this.
    linears.insert(linears.begin(), PackLinear{"boot_common", {{"common/x.txt", "x"}, {"common/y.txt", "yy"}}});
    start(vko::testing::pack_linear_set(linears));
    EXPECT_EQ(LinearFileManager::level_load_progress(), 0.0f);
    {
        ChannelCapture inf(vko::INF), err(vko::ERR);
        // Asks for three names, the last of them unknown. That one is logged as an error and
        // skipped, and the other two are still mounted.
        manager->mount({{"boot_common", ""}, {"level1", "level"}, {"nowhere", ""}});
        EXPECT_EQ(err.text(), "[LinearFile] Cannot mount: nowhere\n");
        const auto &ids = manager->mount_ids();
        ASSERT_EQ(ids.size(), 2u);
        // The ids stand in the reverse of the requested order: slot 0 is level1 and slot 1 is
        // boot_common. Each system remembers the id of the set mounted before it, so that it can
        // retire it.
        EXPECT_NE(inf.text().find("[LinearFile] Mounting level1 (" + std::to_string(ids[0]) + ")"),
                  std::string::npos);
        EXPECT_NE(inf.text().find("[LinearFile] Mounting boot_common (" + std::to_string(ids[1]) + ")"),
                  std::string::npos);
        EXPECT_EQ(manager->mounted_system(0)->earlier_mount_id, ids[1]);
    }
    EXPECT_EQ(open_bytes("/common/x.txt"), "x");
    EXPECT_EQ(open_bytes("/common/y.txt"), "yy");
    // Two of the four mounted entries have been opened, which gives 50. One more from level1 makes
    // it three of four, the 75 expected below.
    EXPECT_EQ(LinearFileManager::level_load_progress(), 50.0f);
    const int32_t common_id = manager->mount_ids()[1];
    {
        ChannelCapture inf(vko::INF);
        // The first open answered by level1 unmounts boot_common. The captured log must show this
        // exactly once, and the slot of the old id then reads -1 instead of disappearing.
        EXPECT_EQ(open_bytes("/data/units/tank.xml"), text_bytes(2, 700));
        EXPECT_EQ(vko::testing::count_of(inf.text(), "[LinearFile] Unmounting linearfile " +
                                                         std::to_string(common_id) + "\n"),
                  1u);
    }
    EXPECT_EQ(manager->mount_ids()[1], -1);
    // boot_common finished (2 entries), level1 one of two.
    EXPECT_EQ(LinearFileManager::level_load_progress(), 75.0f);
    {
        // The loading screen's script asks the same number.
        lua_State *L = luaL_newstate();
        LinearFileManager::register_script_functions(L);
        ASSERT_EQ(luaL_dostring(L, "return level_load_progress()"), 0);
        EXPECT_EQ(lua_tonumber(L, -1), 75.0f);
        lua_close(L);
    }
    // The frame's end unmounts the set; the next one unloads what only the
    // descriptor still holds.
    manager->unload_unused();
    EXPECT_TRUE(manager->descriptors().front().loaded[2]);
    manager->unload_unused();
    // After the second call the descriptor's own references are gone too, so each slot tests
    // false.
    for (const auto &slot : manager->descriptors().front().loaded)
        EXPECT_FALSE(slot);
    // A second descriptor keeps the one fallback.
    install(vko::testing::pack_linear_set({{"dlc", {{"dlc/z.txt", "zz"}}}}), "dlc/pack/");
    manager->read_descriptor("pack", "dlc/pack/game.lhd");
    // Nothing is mounted by now, so both files come from the fallback, which searches the new
    // descriptor as well as the old one.
    EXPECT_EQ(open_bytes("/dlc/z.txt"), "zz");
    EXPECT_EQ(open_bytes("/common/y.txt"), "yy");
}

TEST_F(LinearFileTest, OptionsComeFromDefaultThenSuffixThenName)
{
    // Each read_options() call overrides only what its suffix sets. decompress_blocks goes 4, 5, 6
    // as default, level and level1 are read in turn, while read_blocksizekb has no key and keeps
    // 64.
    settings("lf_decompress_blocks_default = 4\nlf_decompress_blocks_level = 5\nlf_decompress_blocks_level1 = 6\n"
             "lf_read_blockcount_default = 0\nlf_decompress_threaded_level = true\n");
    vko::LinearFileOptions o;
    LinearFileManager::read_options(o, "default");
    EXPECT_EQ(o.decompress_blocks, 4);
    EXPECT_EQ(o.read_blockcount, 0);
    EXPECT_EQ(o.read_blocksizekb, 64);
    LinearFileManager::read_options(o, "level");
    EXPECT_EQ(o.decompress_blocks, 5);
    EXPECT_TRUE(o.threaded);
    LinearFileManager::read_options(o, "level1");
    EXPECT_EQ(o.decompress_blocks, 6);
    // Mounted with those options: threaded, no read cache, still right.
    start(vko::testing::pack_linear_set(sample_set()));
    manager->mount({{"level1", "level"}});
    EXPECT_EQ(open_bytes("/data/units/tank.xml"), text_bytes(2, 700));
    EXPECT_EQ(open_bytes("/data/levels/one/d.txt"), text_bytes(6, 70000));
}

TEST_F(LinearFileTest, PreloadedLinearFilesReadTheSame)
{
    // Must be set before start(), because the mount below names no suffix and so depends on the
    // default options.
    settings("lf_decompress_preload_default = true\n");
    start(vko::testing::pack_linear_set(sample_set()));
    manager->mount({{"boot", ""}});
    const auto linears = sample_set();
    for (const PackFile &f : linears[0].files)
        EXPECT_EQ(open_bytes("/" + f.path), f.content) << f.path;
}

TEST_F(LinearFileTest, ThreadedStreamWithTwoChunksReads50MBAndDecompressesEachBlockOnce)
{
    // Redundant enough to pack fast, varied enough that every block differs.
    std::string big(50u << 20, '\0');
    for (size_t i = 0; i < big.size(); i += 8) {
        // The value changes every 4096 bytes, so a 65536 byte block holds 16 different runs and no
        // two blocks are alike. A block delivered in the wrong place would therefore show up in
        // the final comparison.
        const uint64_t v = (i / 4096) * 0x9E3779B97F4A7C15ull;
        std::memcpy(&big[i], &v, 8);
    }
    const PackedSet set = vko::testing::pack_linear_set({{"big", {{"big.bin", big}, {"tail.txt", "end"}}}});
    start(set);
    vko::LinearFileOptions options;
    options.threaded = true;
    options.decompress_blocks = 2;
    vko::linearfile::Descriptor *d = &const_cast<vko::linearfile::Descriptor &>(manager->descriptors().front());
    // Fetches the linear file directly with its own options instead of mounting it, so the test
    // controls the chunk count and can read the decompression counter. The tiny tail.txt gives the
    // stream one more block after the 800 of big.bin.
    auto file = manager->get_linear_file(d, 0, options, false);
    std::unique_ptr<vko::DataStore> store(file->open("", "big.bin"));
    ASSERT_TRUE(store);
    std::string out(big.size(), '\0');
    const uint32_t piece = 100003;  // never block aligned
    // Pieces of 100003 bytes straddle block borders, since a block has 65536. The last piece
    // starts at 524 * 100003 = 52401572 and is cut to the 27228 bytes that remain, which is what
    // the min() expects.
    for (uint64_t at = 0; at < big.size(); at += piece)
        ASSERT_EQ(store->read(at, &out[at], piece), std::min<uint64_t>(piece, big.size() - at));
    EXPECT_TRUE(out == big);
    // 800 blocks of big.bin, and the last block (tail.txt) when the cache
    // thread saw the request of block 799 early enough to fetch it ahead;
    // nothing twice, however the two sides interleave: a block the thread
    // holds out of the list, even one it only moves, is waited for.
    EXPECT_GE(file->current_stream()->decompressions(), 800);
    EXPECT_LE(file->current_stream()->decompressions(), 801);
    // A count beyond the entry is cut to it; 0 reads nothing; past the end
    // nothing; a write changes nothing.
    EXPECT_EQ(store->read(big.size() - 10, &out[0], 1000), 10u);
    EXPECT_EQ(out.substr(0, 10), big.substr(big.size() - 10));
    EXPECT_EQ(store->read(0, &out[0], 0), 0u);
    char c;
    EXPECT_EQ(store->read(big.size(), &c, 1), 0u);
    EXPECT_EQ(store->write(0, "x", 1), 0u);
}

namespace {

// Copies the bytes instead of casting the pointer, because the offsets patched here need not be
// aligned to four.
uint32_t get_u32(const std::string &s, size_t at)
{
    uint32_t v;
    std::memcpy(&v, s.data() + at, 4);
    return v;
}

// Where the unique-file table starts: behind the string pool and its count.
size_t entries_at(const std::string &descriptor)
{
    // Skips the count, then one terminated string per round. With a count of 2 and the strings
    // "ab" and "c", the position goes from 4 to 7 to 9, which is where the table starts.
    size_t at = 4;
    for (uint32_t i = get_u32(descriptor, 0); i > 0; --i)
        at = descriptor.find('\0', at) + 1;
    return at;
}

// The trailing length of block b of a data file.
size_t trailing_length_at(const std::string &data, uint32_t b)
{
    // The block table starts at byte 8 with eight bytes per block: its offset, then its stored
    // size. The length is in the last four bytes of the stored block, so offset 100 and stored
    // size 50 put it at 146.
    return get_u32(data, 8 + 8 * b) + get_u32(data, 12 + 8 * b) - 4;
}

} // namespace

TEST_F(LinearFileTest, CorruptSetsEndInAnErrorNeverWrongBytes)
{
    using Damage = void (*)(PackedSet &);
    // Each case damages one field of an otherwise good set, so an error can be traced to the check
    // it was meant to trigger.
    struct Case {
        const char *name;
        Damage damage;
    } cases[] = {
        {"negative length", [](PackedSet &s) {
             std::string &d = s.data_files["boot"];
             vko::testing::set_u32(d, trailing_length_at(d, 0), 0xFFFFFFFFu);
         }},
        {"oversized stored size", [](PackedSet &s) { vko::testing::set_u32(s.data_files["boot"], 12, 70000); }},
        {"stored size below the length field", [](PackedSet &s) { vko::testing::set_u32(s.data_files["boot"], 12, 3); }},
        {"block beyond the file", [](PackedSet &s) { vko::testing::set_u32(s.data_files["boot"], 8, 0x7FFFFF00); }},
        {"block count beyond the file", [](PackedSet &s) { vko::testing::set_u32(s.data_files["boot"], 0, 1000000); }},
        {"truncated data file", [](PackedSet &s) { s.data_files["boot"].resize(s.data_files["boot"].size() - 100); }},
        {"short inflate of the last block", [](PackedSet &s) {
             std::string &d = s.data_files["level1"];
             const uint32_t last = get_u32(d, 0) - 1;
             // Claims 100 more bytes than the last block inflates to. The last block is used
             // because it may be shorter than a full one, so the raised length can still look
             // plausible.
             const size_t at = trailing_length_at(d, last);
             vko::testing::set_u32(d, at, get_u32(d, at) + 100);
         }},
        {"short block in the middle", [](PackedSet &s) {
             std::string &d = s.data_files["boot"];
             vko::testing::set_u32(d, trailing_length_at(d, 0), 1000);
         }},
        {"damaged zlib data", [](PackedSet &s) {
             std::string &d = s.data_files["boot"];
             d[get_u32(d, 8) + 40] ^= 0x33;
             d[get_u32(d, 8) + 41] ^= 0x55;
         }},
        {"string index out of range", [](PackedSet &s) {
             // Behind the entry count the first entry starts with its string index, so plus 4
             // lands on it.
             vko::testing::set_u32(s.descriptor, entries_at(s.descriptor) + 4, 999);
         }},
        {"entry index out of range", [](PackedSet &s) {
             const size_t at = entries_at(s.descriptor);
             const size_t linear = at + 4 + 16 * get_u32(s.descriptor, at);
             // Steps over the 16 byte entries to the linear file count, then over that count and
             // the first linear file's name and entry count, 4 + 8 bytes, to its first entry
             // index.
             vko::testing::set_u32(s.descriptor, linear + 4 + 8, 999);
         }},
        {"linear file index out of range", [](PackedSet &s) {
             // Skips the count and the first 16 byte entry and patches the last field of the
             // second one, at offset 12. The sample has two linear files, so 7 names none.
             vko::testing::set_u32(s.descriptor, entries_at(s.descriptor) + 4 + 12 + 16, 7);
         }},
        {"negative entry count", [](PackedSet &s) {
             vko::testing::set_u32(s.descriptor, entries_at(s.descriptor), 0x80000000u);
         }},
        {"string count beyond the file", [](PackedSet &s) { vko::testing::set_u32(s.descriptor, 0, 1u << 30); }},
        {"truncated descriptor", [](PackedSet &s) { s.descriptor.resize(s.descriptor.size() - 6); }},
    };
    const auto linears = sample_set();
    for (const Case &c : cases) {
        PackedSet set = vko::testing::pack_linear_set(linears);
        c.damage(set);
        install(set);
        manager = std::make_unique<LinearFileManager>(&root, 100, 300, false);
        ChannelCapture quiet_err(vko::ERR), quiet_wrn(vko::WRN), quiet_inf(vko::INF);
        int failures = 0;
        try {
            // Some damage is caught here already. A failure then skips both passes, as no
            // descriptor is there to read files through.
            manager->read_descriptor("game", "bundles/game.lhd");
        } catch (const std::exception &) {
            ++failures;
        }
        // Every file through its linear file system, then through the
        // fallback: right bytes or an error.
        for (int pass = 0; pass < 2 && failures == 0; ++pass) {
            // An exception ends the loop over this linear file only, and the next one is still
            // tried. The fallback pass runs only if the first pass met no error. An invalid
            // archive does not count as a failure, so each case has to end in at least one
            // exception.
            for (const PackLinear &linear : linears) {
                try {
                    if (pass == 0)
                        manager->mount({{linear.name, ""}});
                    for (const PackFile &f : linear.files) {
                        Archive a = vfs.open("/" + f.path, "r", "", 0);
                        if (Archive::valid(a)) {
                            EXPECT_EQ(read_all(a), f.content) << c.name << ": " << f.path;
                        }
                    }
                } catch (const std::exception &) {
                    ++failures;
                }
                // Outside the try block, so the mount is also released after a failure and does
                // not stay in front of the next linear file or the fallback.
                manager->unload_unused();
            }
        }
        EXPECT_GT(failures, 0) << c.name;
        manager.reset();
    }
}

namespace {

// Where the count of linear files and the count of directories stand.
size_t linear_count_at(const std::string &descriptor)
{
    // Skips the entry count and the entries: with 6 entries, 4 + 16 * 6 = 100 bytes behind the
    // start of the table.
    const size_t at = entries_at(descriptor);
    return at + 4 + 16 * size_t(get_u32(descriptor, at));
}

size_t directory_count_at(const std::string &descriptor)
{
    const size_t count_at = linear_count_at(descriptor);
    size_t at = count_at + 4;
    // Each linear file takes 8 + 8 * n bytes. With five entries that is 48, and the entry count is
    // read at offset 4 of the record before moving on.
    for (uint32_t k = 0; k < get_u32(descriptor, count_at); ++k)
        at += 8 + 8 * size_t(get_u32(descriptor, at + 4));  // name, count, entries, positions
    return at;
}

} // namespace

// Each failure names its check as the format's reader does; the INF line of
// each section is written as the section begins, so the log shows how far
// the read got.
TEST_F(LinearFileTest, DescriptorFailuresNameTheirCheckAndLogWhatWasRead)
{
    const PackedSet good = vko::testing::pack_linear_set(sample_set());
    const std::string entries_line =
        "[LinearFile] The bundles/game.lhd descriptor contains " +
        std::to_string(get_u32(good.descriptor, entries_at(good.descriptor))) + " unique files\n";
    const std::string linear_line = "[LinearFile] The descriptor contains 2 linear files\n";
    // Describes one count to zero and the expected end of the error, along with the log lines
    // written before it. Later sections expect longer logs, since the sections before them were
    // read.
    struct Case {
        const char *name;
        size_t zero_at;  // the count set to 0; none for the missing file
        std::string path;
        std::string failure;  // the end of the message: expression and text
        std::string log;
    } cases[] = {
        {"missing descriptor", 0, "bundles/none.lhd", " descriptor could not open file bundles/none.lhd", ""},
        {"no entries", entries_at(good.descriptor), "bundles/game.lhd", " num_entries > 0 ", ""},
        {"no linear files", linear_count_at(good.descriptor), "bundles/game.lhd", " num_linear_files > 0 ",
         entries_line},
        {"no directories", directory_count_at(good.descriptor), "bundles/game.lhd", " num_dirs > 0 ",
         entries_line + linear_line},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PackedSet set = good;
        // Offset 0 holds the string count, which none of these cases patches, so it can stand for
        // no change at all.
        if (c.zero_at)
            vko::testing::set_u32(set.descriptor, c.zero_at, 0);
        install(set);
        manager = std::make_unique<LinearFileManager>(&root, 100, 300, false);
        ChannelCapture inf(vko::INF);
        const std::string error =
            vko::testing::message_of<vko::ErrorWithCStack>([&] { manager->read_descriptor("game", c.path); });
        ASSERT_GE(error.size(), c.failure.size()) << error;
        // Only the end of the message is compared, so whatever precedes the failed expression is
        // free to vary. The length check before it keeps substr() from starting beyond a shorter
        // message.
        EXPECT_EQ(error.substr(error.size() - c.failure.size()), c.failure) << error;
        EXPECT_EQ(inf.text(), c.log);
        // A descriptor that failed halfway must not stay registered, or later lookups would search
        // incomplete tables.
        EXPECT_TRUE(manager->descriptors().empty());
        manager.reset();
    }
}
