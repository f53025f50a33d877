/*
 * Checks that databases survive the trip through the binary index form and that several of them
 * merge by fixed rules. Most tests build a Database in memory, turn it into bytes with saved(),
 * feed bytes to another one with load() and compare the sorted paths from paths_of(). Damaged
 * indexes go to read_binary_index() directly, so that the text of the error can be checked. The
 * merge tests go from two small databases up to the start of a MainDatabase, which merges a main
 * index and downloadable content from disk.
 */
#include "veskox/config/database.h"

#include "tests/support/channelcapture.h"
#include "tests/support/databasetesting.h"
#include "tests/support/errortext.h"
#include "tests/support/fakefilesystem.h"
#include "tests/support/memoryarchive.h"
#include "tests/support/tempdir.h"
#include "veskox/files/diskfilesystem.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"
#include "veskox/xml/stringpool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

using vko::Database;
using vko::DatabaseEntry;
using vko::idstring;
using vko::KeyValuePairs;
using vko::testing::letter_entry;
using vko::testing::message_of;
using vko::testing::props;
using vko::testing::read_info_text;

// A file that cannot be opened yields an empty string and no error, so a caller has to check for
// that before it compares.
std::string golden(const std::string &name)
{
    std::ifstream in(std::string(VKO_TEST_DATA_DIR "/database/golden/") + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string saved(const Database &database)
{
    vko::Archive out = vko::testing::writable_archive();
    database.save_binary(out);
    return vko::testing::archive_bytes(out);
}

// Both parts come from strings, so a test needs no files in the database's own file system.
void load(Database &database, const std::string &info, const std::string &index)
{
    vko::Archive info_archive = vko::testing::file_archive(info, "info.xml");
    vko::Archive index_archive = vko::testing::file_archive(index, "index.bdb");
    database.load_binary(info_archive, index_archive);
}

std::vector<std::string> paths_of(const Database &database)
{
    // The bounds take the lowest and the highest id as the first part of the key, so the range
    // spans entries whatever their type.
    std::vector<const DatabaseEntry *> entries;
    database.collect_entries({idstring::lowest(), idstring(), {}}, {idstring::highest(), idstring(), {}}, false,
                             entries);
    std::vector<std::string> paths;
    for (const DatabaseEntry *entry : entries)
        paths.push_back(entry->path());
    // Sorting makes the result independent of the order of collection, so tests can spell out the
    // expected list alphabetically.
    std::sort(paths.begin(), paths.end());
    return paths;
}

// Custom data that writes a text it never collected.
class CarelessData : public DatabaseEntry::CustomData {
public:
    std::unique_ptr<CustomData> clone() const override { return std::make_unique<CarelessData>(*this); }
    void read_child(const vko::Node &) override {}
    // Leaving the pool alone is the point: write_binary() then adds a text the pool was not told
    // of, and the pool grows in the middle of a save.
    void collect_strings(vko::StringPool &) const override {}
    void write_binary(vko::Archive &archive, vko::StringPool &pool) const override
    {
        // add() gives the index of the text, and that four-byte index is all that goes into the
        // record.
        const uint32_t index = static_cast<uint32_t>(pool.add(std::string("never collected")));
        archive.checked_write(&index, 4);
    }
    void read_binary(vko::Archive &archive, vko::StringPool &pool) override
    {
        DatabaseEntry::read_string(archive, pool);
    }
    static std::unique_ptr<CustomData> create() { return std::make_unique<CarelessData>(); }
};

class BinaryIndex : public ::testing::Test {
protected:
    // Starts without files: what these tests load is handed over as bytes.
    vko::testing::FakeFileSystem files{"fake", {}};
};

TEST_F(BinaryIndex, GoldenIndexesLoadAndSaveByteIdentical)
{
    // Saving what was just loaded must give the same bytes. This pins the layout to stored files:
    // a changed field order or width fails here even if writer and reader still agree with each
    // other.
    for (const char *name : {"empty.bdb", "one_entry.bdb"}) {
        SCOPED_TRACE(name);
        const std::string bytes = golden(name);
        ASSERT_FALSE(bytes.empty());
        Database database(false, &files, "db");
        load(database, "<database/>", bytes);
        EXPECT_EQ(saved(database), bytes);
    }
    Database one(false, &files, "db");
    load(one, "<database/>", golden("one_entry.bdb"));
    EXPECT_EQ(paths_of(one), (std::vector<std::string>{"a/b."}));
    // Eight bytes are the two four-byte counts, of pool strings and of records, with nothing
    // behind them.
    EXPECT_EQ(golden("empty.bdb").size(), 8u);
    EXPECT_EQ(golden("one_entry.bdb").size(), 34u);
}

TEST_F(BinaryIndex, WrittenIndexReadsBackWithOriginsKindsAndOrder)
{
    Database source(false, &files, "db");
    read_info_text(source, vko::testing::platform_language_info());
    // Of no type that custom data is registered for: that registration is
    // program-wide, and other tests make it.
    source.add_entry(letter_entry("model", "rock", props({{"platform", "win32"}}), "model"), false, true);
    // This entry has an explicit path, so the index must hold that text itself. The letter entries
    // follow a pattern instead, such as model/r/rock_win32.model.
    source.add_entry(DatabaseEntry(idstring("unit"), idstring("scout"), {}, idstring("unit"), "moved"), false, true);
    DatabaseEntry merged = letter_entry("unit", "tank", props({{"language", "french"}}), "unit");
    // The origin becomes the front of the path: core/coredb and unit/t/tank_french.unit give
    // core/coredb/unit/t/tank_french.unit.
    merged.set_origin(idstring("core/coredb"));
    source.add_entry(merged, false, true);
    const std::string bytes = saved(source);
    // "moved" is stored with its length, 6, and its zero.
    EXPECT_NE(bytes.find(std::string("\x06\0\0\0moved\0", 10)), std::string::npos);

    Database copy(false, &files, "db");
    load(copy, vko::testing::platform_language_info(), bytes);
    EXPECT_EQ(paths_of(copy), paths_of(source));
    // The comparison above shows that both sides agree; this one fixes the actual paths, since two
    // equally wrong lists would pass the first.
    EXPECT_EQ(paths_of(copy),
              (std::vector<std::string>{"core/coredb/unit/t/tank_french.unit", "model/r/rock_win32.model", "moved"}));
    // Equal path text does not prove that the kind survived: a letter path read back as an
    // explicit one would be spelled the same.
    EXPECT_EQ(copy.lookup_with_properties(idstring("unit"), idstring("tank"), props({{"language", "french"}}))
                  ->path_kind(),
              DatabaseEntry::PATH_LETTER);
    // The bytes must not depend on whether the entries were added one by one or loaded from an
    // index.
    EXPECT_EQ(saved(copy), bytes);
    // Loading is not an edit, so the entries read must not show up as local changes.
    EXPECT_TRUE(copy.local_changes().empty());
}

TEST_F(BinaryIndex, RefusalsOfTheBinaryForm)
{
    // The first argument turns metadata on. The index given is a valid one, so the refusal comes
    // from that setting.
    Database metadata(true, &files, "db");
    EXPECT_EQ(message_of<vko::ErrorWithCStack>([&] { load(metadata, "<database/>", golden("empty.bdb")); }),
              "config/database:1160 !_use_metadata Load binary not possible for databases using metadata");

    // The registration outlasts this test, hence a type name that the other tests here do not use.
    DatabaseEntry::register_custom_data(idstring("careless"), &CarelessData::create);
    Database careless(false, &files, "db");
    read_info_text(careless, "<database/>");
    DatabaseEntry entry = letter_entry("careless", "x", {}, "c");
    // With this data attached, the pool has grown by "never collected" once the records are
    // written. The save compares the pool's size with the one before and raises.
    entry.set_custom_data(CarelessData::create());
    careless.add_entry(entry, false, true);
    EXPECT_EQ(message_of<vko::ErrorWithCStack>([&] { saved(careless); }),
              "config/database:778 before_save == string_table.size() Added strings during save");
}

TEST_F(BinaryIndex, CorruptIndexesFailCleanly)
{
    // Gives the four bytes of a number as they lie in memory, the form in which the index stores
    // its counts and string indexes.
    const auto u32 = [](uint32_t v) { return std::string(reinterpret_cast<const char *>(&v), 4); };
    const std::string good = golden("one_entry.bdb");
    struct Case {
        const char *what;
        std::string bytes;
        const char *message;
    };
    // The first case declares no strings and 1000 records, then ends. The second overwrites the
    // string index in bytes 17 to 20 with 3, one past the last valid value, since a pool of 3 has
    // the indexes 0 to 2. The third announces 4294967295 strings with a single byte behind the
    // count.
    const Case cases[] = {
        {"more records than the file could hold", u32(0) + u32(1000), "1000 records in 0 bytes"},
        {"a string index beyond the pool", good.substr(0, 17) + u32(3) + good.substr(21), "string 3 of a pool of 3"},
        {"a pool count beyond the file", u32(0xFFFFFFFF) + "a", "the file ends early"},
    };
    // Named as a data-tree path, with '/'.
    const std::string corrupt = "Corrupt database index compiled/win32/index.bdb: ";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Database database(false, &files, "db");
        read_info_text(database, "<database/>");
        vko::Archive in = vko::testing::file_archive(c.bytes, "compiled\\win32\\index.bdb");
        const std::string message = message_of<vko::ErrorWithCStack>([&] { database.read_binary_index(in); });
        // rfind() from position 0 tests for a prefix: 0 means that the message starts with the
        // expected text.
        EXPECT_EQ(message.rfind(corrupt, 0), 0u) << message;
        EXPECT_NE(message.find(c.message), std::string::npos) << message;
        // A failed read must leave no entries behind.
        EXPECT_EQ(database.num_stored_entries(), 0u);
    }
    // Every cut of a good index raises the same error; none reads past what
    // it holds.
    for (size_t cut = 0; cut < good.size(); ++cut) {
        // A new database for each cut keeps one failure from influencing the next. The index has
        // 34 bytes, so the cuts keep 0 to 33 of them and the complete index is not among the
        // cases.
        Database database(false, &files, "db");
        read_info_text(database, "<database/>");
        vko::Archive in = vko::testing::file_archive(good.substr(0, cut), "compiled\\win32\\index.bdb");
        const std::string message = message_of<vko::ErrorWithCStack>([&] { database.read_binary_index(in); });
        EXPECT_EQ(message.rfind(corrupt, 0), 0u) << cut << ": " << message;
    }
}

// Two databases of the platform/language order, read-only receivers.
class Merging : public ::testing::Test {
protected:
    // The resolution order consists of platform alone, so other properties do not take part in
    // telling entries apart. The directory later shows up as the front of the merged paths.
    std::unique_ptr<Database> make(const char *directory, const char *name)
    {
        auto database = std::make_unique<Database>(false, &files, directory);
        read_info_text(*database, std::string("<database name=\"") + name +
                                      "\"><declare_property name=\"platform\" values=\"win32\"/>"
                                      "<resolution_order property0=\"platform\"/>"
                                      "<default uses_properties=\"platform\"/>"
                                      "</database>");
        return database;
    }
    vko::testing::FakeFileSystem files{"fake", {}};
};

// The extension of each entry tells which database it came from. The two entries x for win32
// collide and a's stays; b's x without properties is another key and survives next to it, as do
// only_a and only_b.
TEST_F(Merging, TheDatabaseMergedFirstWins)
{
    const std::unique_ptr<Database> a = make("db", "a");
    const std::unique_ptr<Database> b = make("core/coredb", "b");
    a->add_entry(letter_entry("unit", "x", props({{"platform", "win32"}}), "a"), false, true);
    a->add_entry(letter_entry("unit", "only_a", {}, "a"), false, true);
    // Differs from a's x only in a property outside the order: the same key.
    b->add_entry(letter_entry("unit", "x", props({{"platform", "win32"}, {"quality", "high"}}), "b"), false, true);
    b->add_entry(letter_entry("unit", "x", {}, "b"), false, true);
    b->add_entry(letter_entry("unit", "only_b", {}, "b"), false, true);

    const Database merged(false, &files, *a, *b);
    EXPECT_TRUE(merged.readonly());
    EXPECT_EQ(merged.name(), idstring("a+b"));
    // The entries come from two directories, so the merged database has none of its own and each
    // path starts with its source directory instead.
    EXPECT_EQ(merged.directory(), "");
    EXPECT_EQ(paths_of(merged), (std::vector<std::string>{"core/coredb/unit/o/only_b.b", "core/coredb/unit/x/x.b",
                                                          "db/unit/o/only_a.a", "db/unit/x/x_win32.a"}));
    EXPECT_EQ(merged.copy_property_names(), a->copy_property_names());
    EXPECT_EQ(merged.default_uses(), a->default_uses());
    // Both databases declare platform, and the merged one holds that declaration once.
    EXPECT_EQ(merged.declared_properties().size(), 1u);
}

// The first merge gives the receiver its globals and name; later ones must match its globals and
// its property order.
TEST_F(Merging, ReceiverAdoptsTheFirstGlobalsAndRefusesOthers)
{
    Database receiver(false, &files, "");
    const std::unique_ptr<Database> first = make("dlc1", "first");
    const std::unique_ptr<Database> other = make("dlc2", "other");
    first->set_global(idstring("platform"), idstring("win32"));
    first->add_entry(letter_entry("unit", "x", {}, "u"), false, true);
    other->set_global(idstring("platform"), idstring("x360"));
    other->add_entry(letter_entry("unit", "y", {}, "u"), false, true);

    EXPECT_EQ(message_of<vko::ErrorWithCStack>([&] { receiver.merge(*first); }),
              "config/database:80 _readonly Merge only possible for read-only databases");
    receiver.set_readonly(true);
    receiver.merge(*first);
    EXPECT_EQ(receiver.globals().to_string(), "{platform=win32}");
    EXPECT_EQ(receiver.name(), idstring("first"));
    // Refused because platform is win32 in the receiver and x360 in the other. The paths checked
    // next show that nothing of the refused database came in.
    EXPECT_EQ(message_of<vko::ErrorWithCStack>([&] { receiver.merge(*other); }),
              "config/database:94 _globals == db->_globals Merge between databases with differing globals");
    EXPECT_EQ(paths_of(receiver), (std::vector<std::string>{"dlc1/unit/x/x.u"}));

    Database unordered(false, &files, "dlc3");
    read_info_text(unordered, "<database name=\"u\"/>");
    // The same global as the receiver's gets this merge past the check of the globals, so that the
    // missing resolution order is what stops it.
    unordered.set_global(idstring("platform"), idstring("win32"));
    EXPECT_EQ(message_of<vko::ErrorWithCStack>([&] { receiver.merge(unordered); }),
              "config/database:95 _property_order == db->_property_order Merge between databases with differing "
              "property orders");
    EXPECT_EQ(receiver.name(), idstring("first"));
}

// A disk file system that lists in reverse order, as a directory may list
// on any machine.
class ReverseListing : public vko::DiskFileSystem {
public:
    using DiskFileSystem::DiskFileSystem;
    void list(std::vector<std::string> &out, const std::string &directory, bool directories) override
    {
        // Collected apart from out, so that the sort leaves alone what out already holds. Sorting
        // over reverse iterators gives descending order: index_b.bdb comes before index_a.bdb.
        std::vector<std::string> names;
        DiskFileSystem::list(names, directory, directories);
        std::sort(names.rbegin(), names.rend());
        out.insert(out.end(), names.begin(), names.end());
    }
};

TEST(MainDatabaseStartUp, DownloadableContentMergesInSortedNameOrder)
{
    vko::testing::TempDir dir;
    ReverseListing files(dir.path());
    const char *info = "<database name=\"main\"><declare_property name=\"platform\" values=\"win32\"/>"
                       "<declare_property name=\"localization\" values=\"english\"/>"
                       "<resolution_order property0=\"platform\" property1=\"localization\"/></database>";
    dir.write("db/info.xml", info);
    // Builds the bytes of an index through a temporary Database with the same description that the
    // main database will read.
    const auto index_with = [&](std::vector<DatabaseEntry> entries) {
        Database database(false, &files, "db");
        read_info_text(database, info);
        for (const DatabaseEntry &entry : entries)
            database.add_entry(entry, false, true);
        return saved(database);
    };
    // The entry base is in the main index and in index_b, shared is in both content indexes, and
    // a_only is in one. The extension shows which copy won.
    dir.write("compiled/win32/index.bdb", index_with({letter_entry("unit", "base", {}, "main")}));
    dir.write("compiled/win32/dlc/index_b.bdb",
              index_with({letter_entry("unit", "shared", {}, "b"), letter_entry("unit", "base", {}, "b")}));
    dir.write("compiled/win32/dlc/index_a.bdb",
              index_with({letter_entry("unit", "shared", {}, "a"), letter_entry("unit", "a_only", {}, "a")}));
    // Lies next to the indexes and must be passed over: the log expected below names two files.
    dir.write("compiled/win32/dlc/readme.txt", "not an index");

    vko::testing::ChannelCapture inf(vko::INF);
    vko::MainDatabase main(false, &files, "");
    // The argument becomes the localization global.
    main.load_compiled(idstring("english"));
    EXPECT_EQ(vko::MainDatabase::instance(), &main);
    EXPECT_TRUE(main.readonly());
    EXPECT_EQ(main.globals().to_string(), "{platform=win32, localization=english}");
    EXPECT_EQ(inf.text(), "[Application] Merging compiled dlc database index compiled/win32/dlc/index_a.bdb\n"
                          "[Application] Merging compiled dlc database index compiled/win32/dlc/index_b.bdb\n");
    // Although the listing gives index_b first, index_a is merged first and supplies shared. The
    // main index comes before both and supplies base. Entries from the content indexes get db/ in
    // front of their path, while base from the main index does not.
    EXPECT_EQ(vko::MainDatabase::lookup(idstring("unit"), idstring("shared"))->path(), "db/unit/s/shared.a");
    EXPECT_EQ(vko::MainDatabase::lookup(idstring("unit"), idstring("base"))->path(), "unit/b/base.main");
    EXPECT_EQ(vko::MainDatabase::lookup(idstring("unit"), idstring("a_only"))->path(), "db/unit/a/a_only.a");
    // The main index and the two content indexes are all called main by the description, and
    // merging joins the three names.
    EXPECT_EQ(main.name(), idstring("main+main+main"));
}

TEST(MainDatabaseStartUp, MissingFilesNameTheirCheck)
{
    // The description is opened first, then the compiled index.
    struct Case {
        // The one file that exists, or null for none. With none the description is missing; with
        // the description there, the compiled index is.
        const char *file;
        std::string expected;
    } cases[] = {
        {nullptr, " info_xml Unable to open info.xml for project db"},
        {"db/info.xml", " index_bdb Cannot open compiled/win32/index.bdb"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expected);
        vko::testing::TempDir dir;
        if (c.file != nullptr)
            dir.write(c.file, "<database name=\"main\"/>");
        vko::DiskFileSystem files(dir.path());
        vko::MainDatabase main(false, &files, "");
        const std::string message =
            message_of<vko::ErrorWithCStack>([&] { main.load_compiled(idstring("english")); });
        // Searched for inside the message, because other text may stand before the name of the
        // check.
        EXPECT_NE(message.find(c.expected), std::string::npos) << message;
    }
}

} // namespace
