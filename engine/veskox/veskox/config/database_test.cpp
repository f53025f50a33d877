/*
 * Checks the resource database from C++ and from scripts: the reading of the info file, the choice
 * among variants, editing with its list of local changes, entry files on disk and the refusals of
 * a read-only database. The fixtures read an info file before they add entries, because the
 * resolution order decides which properties belong to an entry's key. Tests that need real files
 * work in a scratch directory reached through a mounted file system, and compare the database's
 * answers with what lies on disk. The script tests publish the same C++ object to an interpreter,
 * so a change made on one side shows on the other. Expected error texts are compared whole,
 * including the source place that some of them begin with.
 */
#include "veskox/config/database.h"

#include "tests/support/databasetesting.h"
#include "tests/support/diskvfs.h"
#include "tests/support/errortext.h"
#include "tests/support/fakefilesystem.h"
#include "tests/support/scripttesting.h"
#include "veskox/config/node.h"
#include "veskox/config/scriptfilesystem.h"
#include "veskox/script/luaerror.h"
#include "veskox/script/scripthost.h"
#include "veskox/utility/error.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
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
using vko::testing::script_error_message;
using vko::testing::props;
using vko::testing::read_info_text;

// Keeps the order of the vector, so a comparison with the result also checks the order in which
// the resolution properties were declared.
std::vector<std::string> texts(const std::vector<idstring> &ids)
{
    std::vector<std::string> out;
    for (idstring id : ids)
        out.push_back(id.s());
    return out;
}

// A set of ids iterates in the order of the ids themselves, which need not be the alphabetical
// order of their texts. Sorting the texts lets the expected lists be written alphabetically.
std::vector<std::string> texts(const std::set<idstring> &ids)
{
    std::vector<std::string> out;
    for (idstring id : ids)
        out.push_back(id.s());
    std::sort(out.begin(), out.end());
    return out;
}

// For tests that hand the info text over directly, so a fake file system without a disk behind it
// is enough.
class InfoFile : public ::testing::Test {
protected:
    // The database keeps a pointer to the file system. Members are destroyed in reverse order of
    // declaration, so declaring the files first keeps them alive for the database's whole life.
    vko::testing::FakeFileSystem files{"fake", {}};
    Database database{false, &files, "db"};
};

// One file with each kind of element the reader knows, plus an unknown one that must be passed
// over without an error.
TEST_F(InfoFile, DeclaresPropertiesOrderAndUses)
{
    read_info_text(database, "<info name=\"main\">"
                             "<declare_property name=\"platform\" values=\"win32,x360\"/>"
                             "<declare_property name=\"language\" values=\"english,french\"/>"
                             "<resolution_order property0=\"platform\" property1=\"language\"/>"
                             "<default uses_properties=\"platform\"/>"
                             "<type name=\"texture\" uses_properties=\"language\"/>"
                             "<unknown/>"
                             "</info>");
    EXPECT_EQ(database.name(), idstring("main"));
    // The order is that of the property0 and property1 attributes of the resolution order,
    // platform being the stronger property.
    EXPECT_EQ(texts(database.copy_property_names()), (std::vector<std::string>{"platform", "language"}));
    ASSERT_EQ(database.declared_properties().size(), 2u);
    EXPECT_EQ(texts(database.declared_properties().at(idstring("platform"))),
              (std::vector<std::string>{"win32", "x360"}));
    EXPECT_EQ(texts(database.default_uses()), (std::vector<std::string>{"platform"}));
    // The default uses stand before the type element in the file, so the type gets them in
    // addition to its own: language from itself, platform from the default.
    EXPECT_EQ(texts(database.type_uses().at(idstring("texture"))), (std::vector<std::string>{"language", "platform"}));
}

// Each case is a small body with the one rule it shows. The bodies depend on the order of their
// elements, since the reader applies an element to what it has read so far.
TEST_F(InfoFile, EdgeCasesOfTheInfoReader)
{
    struct Case {
        const char *what;
        const char *body;
        std::function<void(const Database &)> check;
    };
    const Case cases[] = {
        {"the order stops at the first missing index",
         "<declare_property name=\"a\" values=\"x\"/><resolution_order property1=\"a\"/>",
         [](const Database &d) { EXPECT_TRUE(d.copy_property_names().empty()); }},
        {"values split at commas keep their blanks", "<declare_property name=\"a\" values=\"a, b,,\"/>",
         [](const Database &d) {
             // The text "a, b,," splits into "a", " b" and two empty pieces. The empty ones are
             // dropped, the blank before b stays part of the value, and a blank sorts before a
             // letter, so " b" comes first.
             EXPECT_EQ(texts(d.declared_properties().at(idstring("a"))), (std::vector<std::string>{" b", "a"}));
         }},
        {"a type before the default lacks the default uses",
         "<type name=\"early\" uses_properties=\"x\"/><default uses_properties=\"p\"/>"
         "<type name=\"late\" uses_properties=\"y\"/>",
         [](const Database &d) {
             // The type "early" is read while there are no default uses yet, and a default that
             // follows does not reach back to it. The type "late" gets p from the default and y
             // from its own attribute.
             EXPECT_EQ(texts(d.type_uses().at(idstring("early"))), (std::vector<std::string>{"x"}));
             EXPECT_EQ(texts(d.type_uses().at(idstring("late"))), (std::vector<std::string>{"p", "y"}));
         }},
        {"a type named twice has the union",
         "<default uses_properties=\"p\"/><type name=\"t\" uses_properties=\"x\"/>"
         "<default uses_properties=\"q\"/><type name=\"t\" uses_properties=\"y\"/>",
         [](const Database &d) {
             // The first mention of t yields p and x. The second adds y but not q, which had
             // joined the defaults in between: a type takes the defaults when it is first named,
             // and a later mention adds just its own uses.
             EXPECT_EQ(texts(d.type_uses().at(idstring("t"))), (std::vector<std::string>{"p", "x", "y"}));
         }},
        {"a property declared twice keeps its first values",
         "<declare_property name=\"a\" values=\"x\"/><declare_property name=\"a\" values=\"y\"/>",
         [](const Database &d) {
             // The second declaration is neither an error nor a union, unlike the uses of a type
             // named twice.
             EXPECT_EQ(texts(d.declared_properties().at(idstring("a"))), (std::vector<std::string>{"x"}));
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A database of its own for each case, because declarations and uses add up over the files
        // read and would leak from one case into the next.
        Database fresh(false, &files, "db");
        read_info_text(fresh, std::string("<info>") + c.body + "</info>");
        c.check(fresh);
    }
}

// Faults in the info file raise an engine error that names the file, so the whole text is compared
// and not just the fact that something was raised.
TEST_F(InfoFile, FaultyFilesRaiseTheirTexts)
{
    // Builds p0 to p32, which is 33 declared properties listed in one resolution order. The limit
    // is 32, so p0 to p31 are accepted and the error names p32. Each property has to be declared
    // as well, or the error about an undeclared property would come first.
    std::string many = "<info>";
    std::string order = "<resolution_order";
    for (int i = 0; i < 33; ++i) {
        many += "<declare_property name=\"p" + std::to_string(i) + "\" values=\"x\"/>";
        order += " property" + std::to_string(i) + "=\"p" + std::to_string(i) + "\"";
    }
    many += order + "/></info>";
    struct Case {
        std::string text;
        const char *message;
    };
    const Case cases[] = {
        {"<info><resolution_order property0=\"platform\"/></info>",
         "Undeclared property platform referenced in resolution order in db/info.xml"},
        {"<info><declare_property name=\"a\" values=\"x\"/>"
         "<resolution_order property0=\"a\" property1=\"a\"/></info>",
         "Property a referenced twice in resolution order in db/info.xml"},
        {many, "More than 32 properties in resolution order at p32 in db/info.xml"},
        {"<info><declare_property", "config/xmlparse:246 p < e Error parsing XML file -- reading past end of file. "
                                    "in db/info.xml"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        Database fresh(false, &files, "db");
        // The archive is given its name with a backslash while the messages show "db/info.xml", so
        // the case also covers the separator in reported paths.
        vko::Archive info = vko::testing::file_archive(c.text, "db\\info.xml");
        EXPECT_EQ(message_of<vko::ErrorWithCStack>([&] { fresh.read_info(info); }), c.message);
    }
    // A default-constructed archive is not open. Reading the info from it must raise an error and
    // not be taken for an empty file.
    vko::Archive closed;
    EXPECT_EQ(message_of<vko::ErrorWithCStack>([&] { database.read_info(closed); }),
              "config/database:1174 in Database: unable to load info xml");
}

// A writeable database with the platform/language order over a scratch
// directory mounted as the data root.
class EditableDatabase : public vko::testing::ScriptTest {
protected:
    // The members are ready when this body runs, although they are declared further down. The
    // directory is made first so that entries have a place to go, and the info is read before an
    // entry is added because the index compares entries by the resolution order.
    EditableDatabase()
    {
        std::filesystem::create_directories(disk.dir / "db");
        read_info_text(database, vko::testing::platform_language_info());
    }

    // Adds to the index alone: no local change is recorded, no listener is told and no directory
    // is made. The tests use it to set up entries without disturbing what they count. The pointer
    // answered lasts until the next add.
    const DatabaseEntry *quiet_add(const DatabaseEntry &entry) { return database.add_entry(entry, false, true); }
    // Validity is tested first because asking an invalid entry for its path raises an engine
    // error. The placeholder lets a failed lookup stand in the same tables of expected paths as a
    // successful one.
    std::string path_of(const DatabaseEntry *entry) { return entry->valid() ? entry->path() : "(invalid)"; }

    // Declared before the database, which points into it, so that it is destroyed after it.
    vko::testing::DiskVFS disk;
    Database database{false, &disk.vfs, "db"};
};

// Four variants of one texture and no plain one. A variant is ruled out when it has a value that
// differs from the context; a property it lacks does not rule it out. Among those left, the one
// matching the stronger property wins, and platform is stronger than language.
TEST_F(EditableDatabase, ResolutionPrefersTheStrongestMatchingProperty)
{
    quiet_add(letter_entry("texture", "rock", props({{"platform", "win32"}}), "dds"));
    quiet_add(letter_entry("texture", "rock", props({{"platform", "win32"}, {"language", "french"}}), "dds"));
    quiet_add(letter_entry("texture", "rock", props({{"language", "french"}}), "dds"));
    quiet_add(letter_entry("texture", "rock", props({{"platform", "x360"}}), "dds"));
    struct Case {
        KeyValuePairs context;
        const char *expected;
    };
    // With x360 and french, both rock_x360 and rock_french fit, and x360 wins because platform
    // comes first in the order. With win32 and english, rock_french_win32 is ruled out by its
    // language and rock_win32 remains. The empty context finds nothing, since each variant asks
    // for some value.
    const Case cases[] = {
        {props({{"platform", "win32"}, {"language", "french"}}), "texture/r/rock_french_win32.dds"},
        {props({{"platform", "win32"}}), "texture/r/rock_win32.dds"},
        {props({{"platform", "win32"}, {"language", "english"}}), "texture/r/rock_win32.dds"},
        {props({{"language", "french"}}), "texture/r/rock_french.dds"},
        {props({{"platform", "x360"}, {"language", "french"}}), "texture/r/rock_x360.dds"},
        {props({}), "(invalid)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.context.to_string());
        EXPECT_EQ(path_of(database.lookup_with_properties(idstring("texture"), idstring("rock"), c.context)),
                  c.expected);
    }
    // The lookup without a context uses the globals. With platform alone set to win32, the answer
    // is the same as for the explicit context of that one property above.
    database.set_global(idstring("platform"), idstring("win32"));
    EXPECT_EQ(path_of(database.lookup(idstring("texture"), idstring("rock"))), "texture/r/rock_win32.dds");
    EXPECT_EQ(path_of(database.lookup(idstring("texture"), idstring("pebble"))), "(invalid)");
    // The very object is compared and not just its validity: a failed lookup answers the shared
    // invalid entry, so callers can use the result without testing for null.
    EXPECT_EQ(database.lookup(idstring("texture"), idstring("pebble")), &Database::invalid_entry());

    // A removed variant no longer answers; the next best does.
    const KeyValuePairs both = props({{"platform", "win32"}, {"language", "french"}});
    // The context stays win32 and french while the candidates disappear one by one: first the
    // variant with both values, then the one for win32, which leaves rock_french.
    database.remove_entry(idstring("texture"), idstring("rock"), both, false, true);
    EXPECT_EQ(path_of(database.lookup_with_properties(idstring("texture"), idstring("rock"), both)),
              "texture/r/rock_win32.dds");
    database.remove_entry(idstring("texture"), idstring("rock"), props({{"platform", "win32"}}), false, true);
    EXPECT_EQ(path_of(database.lookup_with_properties(idstring("texture"), idstring("rock"), both)),
              "texture/r/rock_french.dds");
    // A removed key can be added again, and lookup must then prefer it as before, ahead of
    // rock_french, which answered a moment ago.
    quiet_add(letter_entry("texture", "rock", both, "dds"));
    EXPECT_EQ(path_of(database.lookup_with_properties(idstring("texture"), idstring("rock"), both)),
              "texture/r/rock_french_win32.dds");
}

// An empty resolution order leaves type and name as the whole key. The platform takes no part, so
// the x360 variant answers a win32 context, which it would not do in a database that has platform
// in its order.
TEST_F(EditableDatabase, WithoutAnOrderTheOnlyVariantIsFound)
{
    Database plain(false, &disk.vfs, "db");
    read_info_text(plain, "<info/>");
    plain.add_entry(letter_entry("unit", "scout", props({{"platform", "x360"}}), "unit"), false, true);
    EXPECT_EQ(plain.lookup_with_properties(idstring("unit"), idstring("scout"), props({{"platform", "win32"}}))->path(),
              "unit/s/scout_x360.unit");
}

// The property "quality" is not in the resolution order, so entries that differ in it alone share
// one key. The test shows this first on the comparison and then on adding and asking for entries.
TEST_F(EditableDatabase, KeysAreTheOrderedPropertiesOnly)
{
    // Built from the database's own property order, so these comparisons follow the same order as
    // its index.
    const Database::EntryKeyLess less{database.copy_property_names()};
    // Two keys are the same when neither is less than the other, the sense in which an ordered
    // container treats keys as duplicates.
    const auto same_key = [&](const KeyValuePairs &a, const KeyValuePairs &b) {
        const Database::EntryKey left{idstring("texture"), idstring("rock"), a};
        const Database::EntryKey right{idstring("texture"), idstring("rock"), b};
        return !less(left, right) && !less(right, left);
    };
    EXPECT_TRUE(same_key(props({{"platform", "win32"}}), props({{"platform", "win32"}, {"quality", "high"}})));
    EXPECT_FALSE(same_key(props({{"platform", "win32"}}), props({{"platform", "x360"}})));
    EXPECT_FALSE(same_key(props({{"platform", "win32"}}), props({})));

    quiet_add(letter_entry("texture", "rock", props({{"platform", "win32"}}), "dds"));
    const KeyValuePairs extra = props({{"platform", "win32"}, {"quality", "high"}});
    // The file names would differ, rock_win32.dds and rock_win32_high.dds, yet the key is taken.
    // The duplicate is decided by the key and not by the path, which only appears in the message.
    EXPECT_EQ(message_of<vko::ErrorWithCStack>(
                  [&] { quiet_add(letter_entry("texture", "rock", extra, "dds")); }),
              "Unable to add duplicate entry texture/r/rock_win32_high.dds");
    EXPECT_TRUE(database.has(idstring("texture"), idstring("rock"), props({{"platform", "win32"}})));
    EXPECT_TRUE(database.has(idstring("texture"), idstring("rock"), extra));
    // Exact: leaving a property empty is another key, although it resolves.
    EXPECT_FALSE(database.has(idstring("texture"), idstring("rock"), props({})));
    EXPECT_FALSE(database.has(idstring("texture"), idstring("rock"), props({{"platform", "x360"}})));
    quiet_add(letter_entry("texture", "rock", props({{"platform", "x360"}}), "dds"));
    // Two entries are stored, win32 and x360: the refused duplicate left nothing behind.
    EXPECT_EQ(database.num_stored_entries(), 2u);
}

// Has variants that resolve to one entry, a name whose sole variant does not fit the globals, and
// another type that must stay out of the listing.
TEST_F(EditableDatabase, ListingWithAndWithoutResolving)
{
    database.set_global(idstring("platform"), idstring("win32"));
    quiet_add(letter_entry("texture", "rock", props({{"platform", "win32"}}), "dds"));
    quiet_add(letter_entry("texture", "rock", props({}), "dds"));
    quiet_add(letter_entry("texture", "sand", props({{"platform", "x360"}}), "dds"));
    quiet_add(letter_entry("unit", "scout", props({}), "unit"));
    // The index is ordered by handles and not by text, so the paths are sorted before they are
    // compared. The pointers are used up inside the lambda, before an entry could be added.
    const auto listed = [&](idstring type, bool resolve) {
        std::vector<const DatabaseEntry *> out;
        database.find_entries(type, out, resolve);
        std::vector<std::string> paths;
        for (const DatabaseEntry *entry : out)
            paths.push_back(entry->path());
        std::sort(paths.begin(), paths.end());
        return paths;
    };
    EXPECT_EQ(listed(idstring("texture"), false),
              (std::vector<std::string>{"texture/r/rock.dds", "texture/r/rock_win32.dds", "texture/s/sand_x360.dds"}));
    // One per name, chosen with the globals; sand has no variant for win32.
    EXPECT_EQ(listed(idstring("texture"), true), (std::vector<std::string>{"texture/r/rock_win32.dds"}));
    EXPECT_EQ(listed(idstring("unit"), false), (std::vector<std::string>{"unit/s/scout.unit"}));
    EXPECT_TRUE(listed(idstring("effect"), false).empty());
}

// The limit of 42 bytes covers the file name with its extension, not the directories before it.
// Each returned pointer is read before the next add, which may end its life.
TEST_F(EditableDatabase, AddedFilesGetLetterPathsAndLongNamesAreShortened)
{
    const std::string name33(33, 'n');  // with "_french": 40 bytes, 44 with ".dds"
    const DatabaseEntry *scout = database.add(idstring("unit"), idstring("scout"), props({{"platform", "win32"}}),
                                              idstring("unit"));
    EXPECT_EQ(scout->path(), "unit/s/scout_win32.unit");
    EXPECT_EQ(scout->path_kind(), DatabaseEntry::PATH_LETTER);
    EXPECT_TRUE(std::filesystem::is_directory(disk.dir / "db/unit/s"));

    const std::string shortened = "texture/n/" + name33 + "_f";  // the first 35 bytes of the base
    // The 44 bytes are cut to 42: the extension ".dds" takes 4 and the counter 3, which leaves 35
    // for the base. The 33 letters and "_f" fill these. The result can no longer be derived from
    // name and properties, so the entry keeps an explicit path.
    const DatabaseEntry *first =
        database.add(idstring("texture"), idstring(name33), props({{"language", "french"}}), idstring("dds"));
    EXPECT_EQ(first->path(), shortened + "000.dds");
    EXPECT_EQ(first->path_kind(), DatabaseEntry::PATH_EXPLICIT);
    // The add made no file, so one is put at that path to occupy the counter 000. The next name,
    // with "_fresh", is 43 bytes long and is cut to the same 35 bytes, so it has to move on to
    // 001.
    disk.dir.write("db/" + shortened + "000.dds", "taken");
    const DatabaseEntry *second =
        database.add(idstring("texture"), idstring(name33), props({{"language", "fresh"}}), idstring("dds"));
    EXPECT_EQ(second->path(), shortened + "001.dds");

    // Exactly 42 bytes stay as they are.
    const DatabaseEntry *fits = database.add(idstring("unit"), idstring(std::string(38, 'f')), {}, idstring("dds"));
    EXPECT_EQ(fits->path_kind(), DatabaseEntry::PATH_LETTER);
    // A very long extension keeps 39 bytes, and the name gives way entirely.
    const DatabaseEntry *ext = database.add(idstring("unit"), idstring("e"), {}, idstring(std::string(50, 'x')));
    EXPECT_EQ(ext->path(), "unit/e/000." + std::string(38, 'x'));
}

// A ".." between separators is refused wherever it comes from: the type, the name, a property
// value or the origin of a merged entry. This holds even where the path would end inside the
// directory again, as unit/x/x_/../...u does.
TEST_F(EditableDatabase, PathsLeavingTheDirectoryAreRefused)
{
    const std::string refused = "Database entry path leaves the database directory: ";
    EXPECT_EQ(message_of<vko::ErrorWithCStack>([&] { database.add(idstring(".."), idstring("x"), {}, idstring("u")); }),
              refused + "../x/x.u");
    EXPECT_EQ(message_of<vko::ErrorWithCStack>(
                  [&] { database.add(idstring("unit"), idstring("a/../../../etc"), {}, idstring("u")); }),
              refused + "unit/a/a/../../../etc.u");
    EXPECT_EQ(message_of<vko::ErrorWithCStack>([&] {
                  database.add(idstring("unit"), idstring("x"), props({{"platform", "/../.."}}), idstring("u"));
              }),
              refused + "unit/x/x_/../...u");
    // Building an entry with an absolute path is allowed; the refusal comes when the database is
    // asked to open it. The same goes for the origin set further down.
    DatabaseEntry outside(idstring("unit"), idstring("x"), {}, idstring("u"), "/etc/passwd");
    EXPECT_EQ(message_of<vko::ErrorWithCStack>([&] { database.open_entry(outside, "r"); }), refused + "/etc/passwd");
    DatabaseEntry merged = letter_entry("unit", "x", {}, "u");
    merged.set_origin(idstring(".."));
    EXPECT_EQ(message_of<vko::ErrorWithCStack>([&] { database.open_entry(merged, "w"); }), refused + "../unit/x/x.u");
    // The check comes before the index and the local changes are touched, so the refused adds and
    // opens above have left neither an entry nor a change.
    EXPECT_TRUE(database.local_changes().empty());
    EXPECT_EQ(database.num_stored_entries(), 0u);
    // Dots inside names are no climbing.
    EXPECT_EQ(database.add(idstring("unit"), idstring("..x"), {}, idstring("u"))->path(), "unit/./..x.u");
}

TEST_F(EditableDatabase, EntryFilesOpenReadAndWrite)
{
    // A copy of the entry and not the pointer, so that it stays usable however many entries are
    // added later.
    const DatabaseEntry entry = *database.add(idstring("unit"), idstring("scout"), {}, idstring("unit"));
    EXPECT_FALSE(database.has_file(entry));
    vko::Node node(idstring("unit"), false);
    node.set_parameter(idstring("speed"), std::string("5"));
    database.save_node(node, entry);
    EXPECT_EQ(disk.dir.read("db/unit/s/scout.unit"), "<unit speed=\"5\"/>\n");
    EXPECT_TRUE(database.has_file(entry));
    const std::unique_ptr<vko::Node> loaded = database.load_node(entry);
    EXPECT_EQ(loaded->parameter_ref(idstring("speed")), "5");
    EXPECT_TRUE(loaded->owned_by_script());
    // An invalid entry gives an archive that is not open, even for writing, and raises nothing.
    // The node functions below turn an archive that is not open into an error naming the entry's
    // path.
    EXPECT_FALSE(vko::Archive::valid(database.open_entry(Database::invalid_entry(), "w")));

    const DatabaseEntry missing = letter_entry("unit", "ghost", {}, "unit");
    EXPECT_EQ(message_of<vko::ErrorWithCStack>([&] { database.load_node(missing); }),
              "Failure opening entry unit/g/ghost.unit for reading node");
    // Below a file, nothing can be made.
    const DatabaseEntry blocked(idstring("unit"), idstring("b"), {}, idstring("unit"), "unit/s/scout.unit/b.unit");
    EXPECT_EQ(message_of<vko::ErrorWithCStack>([&] { database.save_node(node, blocked); }),
              "Failure opening entry unit/s/scout.unit/b.unit for saving node");
}

// Directories are made as part of recording an add, so the flags passed here matter: the first two
// adds record, the last one does not.
TEST_F(EditableDatabase, DirectoriesAreMadeLevelByLevelAndOnlyForDirectories)
{
    // The path mixes both separators. Each counts as the end of a level, so deep, er and still are
    // made in turn, and the last part is left out because it is the file.
    database.add_entry(DatabaseEntry(idstring("unit"), idstring("a"), {}, idstring("u"), "deep\\er/still/a.u"), true,
                       true);
    EXPECT_TRUE(std::filesystem::is_directory(disk.dir / "db/deep/er/still"));
    // A file directly in the database directory makes no directory of its name.
    database.add_entry(DatabaseEntry(idstring("unit"), idstring("b"), {}, idstring("u"), "b.u"), true, true);
    EXPECT_FALSE(std::filesystem::exists(disk.dir / "db/b.u"));
    // Without recording nothing is made.
    database.add_entry(DatabaseEntry(idstring("unit"), idstring("c"), {}, idstring("u"), "quiet/c.u"), false, true);
    EXPECT_FALSE(std::filesystem::exists(disk.dir / "db/quiet"));
}

// Rename is an add of the new key and a removal of the old one, with a copy of the file in
// between. What the index and the disk show afterwards therefore differs: the old key is gone, the
// old file is not.
TEST_F(EditableDatabase, RemovingUnindexesAndRenamingCopiesTheFile)
{
    const KeyValuePairs win32 = props({{"platform", "win32"}});
    // Copied, because the entry is still needed as the source of the rename, which adds another
    // entry.
    const DatabaseEntry scout = *database.add(idstring("unit"), idstring("scout"), win32, idstring("unit"));
    disk.dir.write("db/unit/s/scout_win32.unit", "<unit/>");
    const DatabaseEntry *renamed = database.rename(scout, idstring("unit"), idstring("ranger"), win32);
    EXPECT_EQ(renamed->path(), "unit/r/ranger_win32.unit");
    EXPECT_EQ(disk.dir.read("db/unit/r/ranger_win32.unit"), "<unit/>");
    EXPECT_TRUE(disk.dir.exists("db/unit/s/scout_win32.unit"));
    EXPECT_FALSE(database.has(idstring("unit"), idstring("scout"), win32));
    EXPECT_EQ(message_of<vko::ErrorWithCStack>([&] { database.remove(idstring("unit"), idstring("scout"), win32); }),
              "Unable to remove non-existant entry unit, scout, {platform=win32}");
    EXPECT_EQ(message_of<vko::ErrorWithCStack>([&] {
                  database.rename(letter_entry("unit", "ghost", {}, "unit"), idstring("unit"), idstring("x"), win32);
              }),
              "Unable to open source when doing rename");
    // Removing and adding a key again stores a new copy.
    const size_t stored = database.num_stored_entries();
    database.remove(idstring("unit"), idstring("ranger"), win32);
    database.add(idstring("unit"), idstring("ranger"), win32, idstring("unit"));
    EXPECT_EQ(database.num_stored_entries(), stored + 1);
}

// The calls that count are the add and the removal of scout. The quiet add of tank in between is
// not reported, and the removal of tank comes after the listener has left.
TEST_F(EditableDatabase, ListenersHearOfPublicChangesOnly)
{
    struct Counter : Database::Listener {
        void database_changed(Database &) override { ++calls; }
        int calls = 0;
    } counter;
    database.add_listener(&counter);
    database.add(idstring("unit"), idstring("scout"), {}, idstring("unit"));
    quiet_add(letter_entry("unit", "tank", {}, "unit"));
    database.remove(idstring("unit"), idstring("scout"), {});
    EXPECT_EQ(counter.calls, 2);
    database.remove_listener(&counter);
    database.remove(idstring("unit"), idstring("tank"), {});
    EXPECT_EQ(counter.calls, 2);
}

// The list is kept short while changes are recorded, so that it tells the net effect per entry. An
// entry is recognised by type, name and ordered properties; the extension matters where an add
// meets a removal.
TEST_F(EditableDatabase, LocalChangesCoalescePerEntry)
{
    using Op = Database::Operation;
    const auto change = [](Op op, const char *name, const char *extension = "unit", const char *key = "",
                           const char *value = "") {
        return Database::LocalChange{op, letter_entry("unit", name, {}, extension), idstring(key), value};
    };
    // Writes the list as one line in its order, so a case checks positions too. A value outside
    // the table would raise in operation_text, so an unknown operation that had been recorded
    // could not pass unseen.
    const auto listed = [](const Database &d) {
        std::string out;
        for (const Database::LocalChange &c : d.local_changes())
            out += std::string(Database::operation_text(c.operation)) + ":" + c.entry.name().s() + ":" +
                   c.entry.extension().s() + (c.value.empty() ? "" : "=" + c.value) + " ";
        return out;
    };
    struct Case {
        const char *what;
        std::vector<Database::LocalChange> changes;
        const char *expected;
    };
    // A removal of an added entry takes back the ADD and the MODIFY of that entry and is not
    // recorded itself, while changes of other entries keep their places. For metadata, the second
    // SET takes the first one's place with value 2, and the CLEAR is appended without dropping the
    // SET.
    const Case cases[] = {
        {"an add undoes a removal of the same extension", {change(Op::REMOVE, "a"), change(Op::ADD, "a")}, ""},
        {"another extension keeps both", {change(Op::REMOVE, "a"), change(Op::ADD, "a", "xml")},
         "REMOVE:a:unit ADD:a:xml "},
        {"removing an added entry leaves no trace",
         {change(Op::ADD, "a"), change(Op::MODIFY, "b"), change(Op::MODIFY, "a"), change(Op::REMOVE, "a")},
         "MODIFY:b:unit "},
        {"modifications are listed once", {change(Op::MODIFY, "a"), change(Op::MODIFY, "a")}, "MODIFY:a:unit "},
        {"additions are listed once", {change(Op::ADD, "a"), change(Op::MODIFY, "a"), change(Op::ADD, "a")},
         "ADD:a:unit MODIFY:a:unit "},
        {"metadata of one key is overwritten in place",
         {change(Op::SET_METADATA, "a", "unit", "k", "1"), change(Op::MODIFY, "b"),
          change(Op::SET_METADATA, "a", "unit", "k", "2"), change(Op::CLEAR_METADATA, "a", "unit", "k")},
         "SET_METADATA:a:unit=2 MODIFY:b:unit CLEAR_METADATA:a:unit "},
        {"unknown operations record nothing", {change(static_cast<Op>(9), "a")}, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Database fresh(false, &disk.vfs, "db");
        for (const Database::LocalChange &recorded : c.changes)
            fresh.record_local_change(recorded);
        EXPECT_EQ(listed(fresh), c.expected);
    }
    // Entries with the same name but other property keys are other entries.
    database.record_local_change({Op::ADD, letter_entry("unit", "a", props({{"platform", "win32"}}), "unit"), {}, {}});
    database.record_local_change(
        {Op::REMOVE, letter_entry("unit", "a", props({{"language", "french"}}), "unit"), {}, {}});
    EXPECT_EQ(listed(database), "ADD:a:unit REMOVE:a:unit ");
    EXPECT_EQ(message_of<std::runtime_error>([] { Database::operation_from_text("RENAME"); }),
              "Unable to resolve enum RENAME");
    EXPECT_EQ(message_of<std::runtime_error>([] { Database::operation_text(static_cast<Op>(7)); }),
              "Unable to do reverse enum lookup");
    EXPECT_EQ(Database::operation_from_text("CLEAR_METADATA"), Op::CLEAR_METADATA);
}

// Opening for writing counts as a modification, whether or not something is written, and opening
// for reading does not. The add and the removal of tank cancel out, which leaves ADD and MODIFY of
// scout.
TEST_F(EditableDatabase, EditingRecordsChanges)
{
    const DatabaseEntry scout = *database.add(idstring("unit"), idstring("scout"), {}, idstring("unit"));
    database.open_entry(scout, "w");
    database.open_entry(scout, "r");
    database.add(idstring("unit"), idstring("tank"), {}, idstring("unit"));
    database.remove(idstring("unit"), idstring("tank"), {});
    ASSERT_EQ(database.local_changes().size(), 2u);
    EXPECT_EQ(database.local_changes()[0].operation, Database::ADD);
    EXPECT_EQ(database.local_changes()[1].operation, Database::MODIFY);
    EXPECT_NE(database.find_change({Database::MODIFY, scout, {}, {}}), nullptr);
    EXPECT_EQ(database.find_change({Database::REMOVE, scout, {}, {}}), nullptr);
}

// The entry and its file are made while the database is still writeable, so that the refusals come
// from the flag and not from something missing.
TEST_F(EditableDatabase, ReadOnlyDatabasesRefuseEveryChange)
{
    const DatabaseEntry scout = *database.add(idstring("unit"), idstring("scout"), {}, idstring("unit"));
    disk.dir.write("db/unit/s/scout.unit", "<unit/>");
    database.set_readonly(true);
    const vko::Node node;
    // Builds the text of a failed check from the place it reports. The places differ between add,
    // add_entry and rename, so each of them must make the check itself before it hands on to
    // another method.
    const auto refusal = [](int line, const char *text) {
        return "config/database:" + std::to_string(line) + " !_readonly " + text;
    };
    const std::string open_refusal = "config/database:1436 !(_readonly && flags != \"r\") Opening files with mode "
                                     "other than read not possible for read-only databases";
    struct Case {
        const char *what;
        std::function<void()> call;
        std::string message;
    };
    const Case cases[] = {
        {"add_entry", [&] { database.add_entry(scout, false, true); },
         refusal(365, "Add only possible for writeable databases")},
        {"add entry", [&] { database.add(scout); }, refusal(312, "Add only possible for writeable databases")},
        {"add new", [&] { database.add(idstring("unit"), idstring("x"), {}, idstring("unit")); },
         refusal(318, "Add only possible for writeable databases")},
        {"remove_entry", [&] { database.remove_entry(idstring("unit"), idstring("scout"), {}, true, false); },
         refusal(457, "Remove only possible for writeable databases")},
        {"remove", [&] { database.remove(idstring("unit"), idstring("scout"), {}); },
         refusal(451, "Remove only possible for writeable databases")},
        {"rename", [&] { database.rename(scout, idstring("unit"), idstring("x"), {}); },
         refusal(606, "Rename only possible for writeable databases")},
        {"open_entry w", [&] { database.open_entry(scout, "w"); }, open_refusal},
        {"open_entry r+", [&] { database.open_entry(scout, "r+"); }, open_refusal},
        {"script file w", [&] { database.open(scout, "w"); },
         "config/database:683 !(_readonly && flags != \"r\") Opening files with mode other than read not possible "
         "for read-only databases"},
        {"save_node", [&] { database.save_node(node, scout); },
         refusal(728, "Save node not possible for read-only databases")},
        {"record", [&] { database.record_local_change({Database::MODIFY, scout, {}, {}}); },
         refusal(1282, "Local changes only possible for writeable databases")},
    };
    // A copy is needed, because local_changes answers a reference to the list itself, and
    // comparing that with itself would prove nothing.
    const std::vector<Database::LocalChange> before = database.local_changes();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(message_of<vko::ErrorWithCStack>(c.call), c.message);
    }
    EXPECT_EQ(database.local_changes().size(), before.size());
    EXPECT_TRUE(database.has(idstring("unit"), idstring("scout"), {}));
    // Reading stays possible and records nothing.
    EXPECT_TRUE(database.has_file(scout));
    // Loading a node opens the file in mode "r", the one mode that the flag lets through.
    EXPECT_EQ(database.load_node(scout)->name(), idstring("unit"));
}

// The functions here are static and go to the published main database, not to the fixture's own
// one, which stays out of this test.
TEST_F(EditableDatabase, GetEntryReadsFromTheMainDatabase)
{
    {
        // Publishes a main database and destroys it again at once. The lookups that follow then
        // also check that its destructor withdraws it, since a pointer left behind would be
        // answered as the database.
        const vko::MainDatabase gone(false, &disk.vfs, "db");
    }
    const vko::MainDatabase::LookupResult none = vko::MainDatabase::lookup_entry(idstring("unit"), idstring("x"));
    EXPECT_EQ(none.database, nullptr);
    EXPECT_FALSE(none.entry.valid());
    EXPECT_FALSE(vko::Archive::valid(vko::open_main_database_entry(letter_entry("unit", "x", {}, "u"), "r")));

    // From here on this one is the main database. It shares the directory with the fixture's
    // database but has its own index, so it needs the info file and the entry for itself.
    vko::MainDatabase main(false, &disk.vfs, "db");
    read_info_text(main, vko::testing::platform_language_info());
    main.add_entry(letter_entry("unit", "scout", {}, "unit"), false, true);
    disk.dir.write("db/unit/s/scout.unit", "<unit hp=\"3\"/>");
    vko::Node node;
    Database::get_entry(idstring("unit"), idstring("scout"), node);
    EXPECT_EQ(node.parameter_ref(idstring("hp")), "3");
    EXPECT_EQ(message_of<vko::ErrorWithCStack>([&] { Database::get_entry(idstring("unit"), idstring("ghost"), node); }),
              "config/database:1522 entry.valid() Entry ghost of type unit doesn't exist");
    // The result holds the entry by value, so it stays usable after later adds, unlike the pointer
    // that lookup answers.
    const vko::MainDatabase::LookupResult found = vko::MainDatabase::lookup_entry(idstring("unit"), idstring("scout"));
    EXPECT_EQ(found.database, &main);
    EXPECT_EQ(found.entry.path(), "unit/s/scout.unit");
    EXPECT_TRUE(vko::Archive::valid(vko::open_main_database_entry(found.entry, "r")));
}

// The fixture database of tests/data/database (info file with platform and
// language) in a scratch directory, published to a script program as "db".
class DatabaseScript : public vko::testing::ScriptTest {
protected:
    // The files are copied before the info is opened through the mounted directory, and the info
    // is read before the script program starts, so scripts meet a database whose resolution order
    // is in place. Pushing leaves the script object on the stack, and set_global names it.
    void SetUp() override
    {
        std::filesystem::copy(VKO_TEST_DATA_DIR "/database", disk.dir.path(),
                              std::filesystem::copy_options::recursive);
        vko::Archive info = disk.vfs.open("db/info.xml", "r", std::string(), 0);
        database.read_info(info);
        host = std::make_unique<vko::ScriptHost>(vko::ScriptHost::Settings{});
        host->start_program([this](vko::LuaInterpreter &main) {
            database.push(main.state());
            main.set_global("db");
        });
    }
    // The code runs in the main interpreter of one host, so globals set in one call are still
    // there in the next; locals are not. Results come back as text, hence the concatenations in
    // the test code.
    std::string run(const std::string &code) { return vko::testing::run(host->main(), code.c_str()); }
    // For errors that the engine raises below a script call. They leave the script with their own
    // type and text, whereas mistakes of the script itself arrive as Lua errors.
    std::string engine_error(const std::string &code)
    {
        return message_of<vko::ErrorWithCStack>([&] { run(code); });
    }
    // The four variants of the C++ resolution test, with no plain one, so that an empty context
    // finds nothing. They are added without recording, which keeps the list of local changes
    // empty.
    void add_rock_variants()
    {
        for (const KeyValuePairs &variant :
             {props({{"platform", "win32"}}), props({{"platform", "win32"}, {"language", "french"}}),
              props({{"language", "french"}}), props({{"platform", "x360"}})})
            database.add_entry(letter_entry("texture", "rock", variant, "dds"), false, true);
    }

    vko::testing::DiskVFS disk;
    Database database{false, &disk.vfs, "db"};
    // Declared last and so destroyed first: the interpreter and the script objects that refer to
    // the database go before the database does.
    std::unique_ptr<vko::ScriptHost> host;
};

// One story in several steps, each building on the files and entries of those before it: add and
// write, list the changes, load, save, rename, remove.
TEST_F(DatabaseScript, ScriptAddsEntriesWhoseFilesLandAtLetterPaths)
{
    // The file of "long" is written and closed before "again" is added, so its counter 000 is
    // taken on disk and the second entry, cut to the same base, gets 001.
    EXPECT_EQ(run("local scout = db:add('unit', 'scout', {platform = 'win32'}, 'unit')\n"
                  "local f = db:open(scout, 'w') f:write('<unit hp=\"3\"/>') f:close()\n"
                  "local long = db:add('texture', string.rep('n', 33), {language = 'french'}, 'dds')\n"
                  "local g = db:open(long, 'w') g:write('first') g:close()\n"
                  "local again = db:add('texture', string.rep('n', 33), {language = 'fresh'}, 'dds')\n"
                  "return scout:path() .. '|' .. long:path() .. '|' .. again:path()"),
              "unit/s/scout_win32.unit|texture/n/" + std::string(33, 'n') + "_f000.dds|texture/n/" +
                  std::string(33, 'n') + "_f001.dds");
    EXPECT_EQ(disk.dir.read("db/unit/s/scout_win32.unit"), "<unit hp=\"3\"/>");
    EXPECT_EQ(disk.dir.read("db/texture/n/" + std::string(33, 'n') + "_f000.dds"), "first");
    EXPECT_TRUE(std::filesystem::is_directory(disk.dir / "db/texture/n"));
    // Each open for writing adds a MODIFY after the ADD of its entry. The last entry was never
    // opened, so it has just its ADD, which makes five changes in the order of the calls.
    EXPECT_EQ(run("local t = {} for i, c in ipairs(db:local_changes()) do t[i] = c.change .. ' ' .. c.entry:path() end "
                  "return table.concat(t, ', ')"),
              "ADD unit/s/scout_win32.unit, MODIFY unit/s/scout_win32.unit, ADD texture/n/" + std::string(33, 'n') +
                  "_f000.dds, MODIFY texture/n/" + std::string(33, 'n') + "_f000.dds, ADD texture/n/" +
                  std::string(33, 'n') + "_f001.dds");
    EXPECT_EQ(run("local n = db:load_node(db:lookup('unit', 'scout', {platform = 'win32'})) "
                  "return n:name() .. n:parameter('hp')"),
              "unit3");
    EXPECT_EQ(run("local e = db:lookup('unit', 'scout', {platform = 'win32'}) "
                  "local n = Node('unit') n:set_parameter('hp', '4') db:save_node(n, e) "
                  "return db:load_node(e):parameter('hp')"),
              "4");
    EXPECT_EQ(run("local e = db:rename(db:lookup('unit', 'scout', {platform = 'win32'}), 'unit', 'ranger', "
                  "{platform = 'win32'}) return e:path() .. tostring(db:has('unit', 'scout', {platform = 'win32'}))"),
              "unit/r/ranger_win32.unit" "false");
    // The renamed file holds the content saved just before, with hp 4 and the line end that saving
    // a node writes, so the rename copied the current file.
    EXPECT_EQ(disk.dir.read("db/unit/r/ranger_win32.unit"), "<unit hp=\"4\"/>\n");
    EXPECT_EQ(run("db:remove('unit', 'ranger', {platform = 'win32'}) "
                  "return db:has('unit', 'ranger', {platform = 'win32'})"),
              "false");
}

// Without a table the globals are the context; with one the table replaces them and is not merged
// with them. The globals are win32 and french, yet {platform = 'win32'} finds rock_win32 and not
// rock_french_win32, and the empty table finds nothing.
TEST_F(DatabaseScript, LookupResolvesWithTheGlobalsOrWithTheTableAlone)
{
    add_rock_variants();
    database.set_global(idstring("platform"), idstring("win32"));
    database.set_global(idstring("language"), idstring("french"));
    // While lookup falls back to a weaker variant, has wants the exact key: win32 with english is
    // not indexed, though a lookup would answer rock_win32. The digits "414140" are six counts in
    // a row: four variants unresolved, one resolved, the same for the texture type and name, and
    // none for unit.
    const std::pair<const char *, const char *> cases[] = {
        {"return db:lookup('texture', 'rock'):path()", "texture/r/rock_french_win32.dds"},
        {"return db:lookup('texture', 'rock', {platform = 'win32'}):path()", "texture/r/rock_win32.dds"},
        {"return db:lookup('texture', 'rock', {language = 'french'}):path()", "texture/r/rock_french.dds"},
        {"return db:lookup('texture', 'rock', {platform = 'x360', language = 'french'}):path()",
         "texture/r/rock_x360.dds"},
        {"return db:lookup('texture', 'rock', {}):valid()", "false"},
        {"return db:lookup('texture', 'pebble'):valid()", "false"},
        {"return db:has('texture', 'rock')", "true"},
        {"return db:has('texture', 'rock', {platform = 'win32', language = 'english'})", "false"},
        {"return db:has('texture', 'rock', {platform = 'win32', quality = 'high'})", "true"},
        {"return db:has('texture', 'pebble')", "false"},
        {"return table.concat(db:property_names(), ',')", "platform,language"},
        {"return db:root()", "db"},
        {"return #db:all(false) .. #db:all(true) .. #db:all(false, 'texture') .. #db:all(true, 'texture', 'rock') .. "
         "#db:all(false, 'texture', 'rock') .. #db:all(false, 'unit')",
         "414140"},
    };
    for (const auto &[code, expected] : cases) {
        SCOPED_TRACE(code);
        EXPECT_EQ(run(code), expected);
    }
    // A failed lookup gives the script an invalid entry and not nil, so the call to path() reaches
    // the engine and fails there.
    EXPECT_EQ(engine_error("return db:lookup('texture', 'pebble'):path()"), "config/database:218 false unhandled enum");
}

// Uses the variant with two properties, so that the order of keys and the index bounds can be told
// apart.
TEST_F(DatabaseScript, EntriesAnswerTheirFieldsAndProperties)
{
    add_rock_variants();
    // Without "local", so that e is a global and the later calls can use it.
    run("e = db:lookup('texture', 'rock', {platform = 'win32', language = 'french'})");
    // The result "22" is two numbers side by side, the count of properties and the length of the
    // key list. A property the entry lacks answers the empty text and not nil, which is why the
    // concatenation with quality works.
    const std::pair<const char *, const char *> cases[] = {
        {"return e:type() .. ' ' .. e:name() .. ' ' .. e:extension()", "texture rock dds"},
        {"return e:num_properties() .. #e:property_keys()", "22"},
        {"return e:has_property('language') and not e:has_property('quality')", "true"},
        {"return e:property('language') .. '|' .. e:property('quality') .. '|'", "french||"},
        {"local p = e:properties() return p.platform .. p.language", "win32french"},
        {"return e:property_value(1) == e:properties()[e:property_key(1)]", "true"},
        {"return e:valid() and e:describe() == e:path()", "true"},
        {"return tostring(e:alive())", "true"},
    };
    for (const auto &[code, expected] : cases) {
        SCOPED_TRACE(code);
        EXPECT_EQ(run(code), expected);
    }
    // Keys are listed in the entry's order, which is handle order.
    const std::string keys = run("local k = e:property_keys() return k[1] .. ',' .. k[2]");
    EXPECT_TRUE(keys == "platform,language" || keys == "language,platform") << keys;
    // property_key counts from 0 as in C++, while the table of property_keys counts from 1 as in
    // Lua, so index 0 matches k[1].
    EXPECT_EQ(run("return e:property_key(0)") + "," + run("return e:property_key(1)"), keys);
    // With two properties the valid indices are 0 and 1. The first index past the end and a
    // negative one must both raise an error in the script.
    EXPECT_THROW(run("return e:property_key(2)"), vko::LuaError);
    EXPECT_THROW(run("return e:property_value(-1)"), vko::LuaError);
}

TEST_F(DatabaseScript, ArgumentCountsAndReadOnlyRefusals)
{
    add_rock_variants();
    // Fetched as globals before the flag is set, so the calls below have a valid entry and node
    // and fail for no other reason than the one tested.
    run("rock = db:lookup('texture', 'rock', {platform = 'win32'}) node = Node('x')");
    database.set_readonly(true);
    const std::string opening = "Opening files with mode other than read not possible for read-only databases";
    // Wrong argument counts are the script's errors, the read-only refusals the database's.
    const std::pair<const char *, std::string> refusals[] = {
        {"db:has('texture')", "Invalid number of arguments supplied to script_has()"},
        {"db:has('texture', 'rock', {}, 1)", "Invalid number of arguments supplied to script_has()"},
        {"db:lookup('texture')", "Invalid number of arguments supplied to script_lookup()"},
        {"db:all()", "Insufficient arguments supplied to all()"},
        {"db:all(true, 'a', 'b', 'c')", "Too many arguments supplied to all()"},
    };
    for (const auto &[code, message] : refusals) {
        SCOPED_TRACE(code);
        EXPECT_EQ(script_error_message(message_of<vko::LuaRuntimeError>([&] { run(code); })), message);
    }
    // For add, remove and rename the reported places differ from those of the C++ methods, so the
    // script functions check the flag themselves. Opening and saving report the same places as in
    // the C++ test, because both ways share one check.
    const std::pair<const char *, std::string> cases[] = {
        {"db:add('unit', 'x', {}, 'unit')", "config/database:642 !_readonly Add only possible for writeable databases"},
        {"db:remove('texture', 'rock', {platform = 'win32'})",
         "config/database:656 !_readonly Remove only possible for writeable databases"},
        {"db:rename(rock, 'texture', 'stone', {})",
         "config/database:627 !_readonly Rename only possible for writeable databases"},
        {"db:open(rock, 'w')", "config/database:683 !(_readonly && flags != \"r\") " + opening},
        {"db:save_node(node, rock)", "config/database:728 !_readonly Save node not possible for read-only databases"},
    };
    for (const auto &[code, message] : cases) {
        SCOPED_TRACE(code);
        EXPECT_EQ(engine_error(code), message);
    }
    // The variants were added without recording and each refused call stopped before it could
    // record, so the list is still empty.
    EXPECT_EQ(run("return #db:local_changes()"), "0");
    // A nil in place of the entry is a fault in the script's arguments and raises a Lua error. The
    // mode is "r", so the read-only flag has no part in it.
    EXPECT_THROW(run("db:open(nil, 'r')"), vko::LuaError);
}

} // namespace
