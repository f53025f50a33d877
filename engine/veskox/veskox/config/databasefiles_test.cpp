/*
 * Runs a Database against real index, info and local-changes files and checks what load, save and
 * revert leave in memory and on disk. The fixture class copies a sample directory for each test
 * and builds an unloaded Database on it, so a test calls load first and then compares the list of
 * local changes with the files. A derived fixture loads up front and adds a script host and a
 * recording version-control client for the revert tests. A wrapper file system that writes slowly
 * lets one test kill a forked process in mid-save and load what remains.
 */
#include "veskox/config/database.h"

#include "tests/support/databasetesting.h"
#include "tests/support/diskvfs.h"
#include "tests/support/errortext.h"
#include "tests/support/fakeversioncontrol.h"
#include "tests/support/writablememoryfilesystem.h"
#include "tests/support/scripttesting.h"
#include "veskox/config/node.h"
#include "veskox/config/versioncontrolsystem.h"
#include "veskox/files/datastore.h"
#include "veskox/files/filesystem.h"
#include "veskox/script/luaerror.h"
#include "veskox/script/scripthost.h"
#include "veskox/utility/error.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace {

using vko::Database;
using vko::DatabaseEntry;
using vko::EntrySet;
using vko::idstring;
using vko::KeyValuePairs;
using vko::Node;
using vko::testing::letter_entry;
using vko::testing::message_of;
using vko::testing::script_error_message;
using vko::testing::ops_in;
using vko::testing::props;

using Op = Database::Operation;

// An entry without properties whose path is built from its name: unit("a") has the path
// unit/a/a.unit.
DatabaseEntry unit(const char *name) { return letter_entry("unit", name, {}, "unit"); }

// The changes as "OPERATION path", comma separated.
std::string changes_of(const Database &database)
{
    std::string out;
    // The separator goes in front of every item but the first, so an empty list of changes gives
    // an empty string, which tests compare with "".
    for (const Database::LocalChange &change : database.local_changes())
        out += std::string(out.empty() ? "" : ", ") + Database::operation_text(change.operation) + " " +
               change.entry.path();
    return out;
}

// The root's children of a written file: one line per element with its
// parameters in order.
std::string elements_of(const std::string &text)
{
    Node root;
    Node::parse(root, text);
    std::string out;
    // Only the first level is listed: the property elements below an entry do not show. Tests that
    // care about them compare the whole text of the file instead. A parameter with an empty value
    // still prints, as in "extension=".
    for (const Node &child : root.children()) {
        out += child.name().s();
        for (const Node::Parameter &parameter : child.parameters())
            out += " " + parameter.key.s() + "=" + parameter.value;
        out += "\n";
    }
    return out;
}

// The database directory "db" of the fixture: info, index and local changes.
void copy_fixture(vko::testing::DiskVFS &disk)
{
    // The macro is joined to the literal next to it, so it has to be defined as a string literal.
    // Tests change and delete files in their copy; the source directory stays as it is for the
    // next test.
    std::filesystem::copy(VKO_TEST_DATA_DIR "/database", disk.dir.path(), std::filesystem::copy_options::recursive);
}

// A database directory with info, index and local-changes files.
class DatabaseFiles : public vko::testing::ScriptTest {
protected:
    // The constructor body runs after the members are built, so the database is created before the
    // fixture's files are in place. A test sees their content once it has called load.
    DatabaseFiles() { copy_fixture(disk); }

    void write(const std::string &file, const std::string &text) { disk.dir.write("db/" + file, text); }
    std::string read(const std::string &file) { return disk.dir.read("db/" + file); }
    // Asks with no properties, so a unit stored only with properties, such as a platform, would
    // not be found by it.
    bool has_unit(const char *name) { return database.has(idstring("unit"), idstring(name), {}); }

    // Declared before the database, which is given the address of its vfs: members are built in
    // this order and destroyed in reverse, so the file system outlives its user.
    vko::testing::DiskVFS disk;
    Database database{false, &disk.vfs, "db"};
};

// A full load: the index is read, then the changes from local.xml are applied over it, and the
// list of those changes is kept in the order given further down.
TEST_F(DatabaseFiles, LoadingAppliesTheIndexAndCoalescesTheLocalChanges)
{
    // The empty set stands for no restriction: changes of all entries are applied. A set with
    // members limits that, as a later test shows.
    ASSERT_TRUE(database.load(EntrySet()));
    EXPECT_EQ(database.name(), idstring("fixture"));
    // Children are entries by position, whatever their names; the jeep was
    // added by its change, the french rock removed by its change.
    EXPECT_EQ(database.lookup(idstring("unit"), idstring("tank"))->path(), "units/heavy/tank.unit");
    EXPECT_EQ(database.lookup(idstring("sound"), idstring("horn"))->path_kind(), DatabaseEntry::PATH_FLAT);
    EXPECT_EQ(database.lookup(idstring("unit"), idstring("scout"))->path_kind(), DatabaseEntry::PATH_LETTER);
    EXPECT_TRUE(has_unit("jeep"));
    // Applying the jeep's addition also makes the directory its file belongs in, so a later write
    // of that file finds it.
    EXPECT_TRUE(std::filesystem::is_directory(disk.dir / "db/unit/j"));
    EXPECT_FALSE(has_unit("ranger"));
    EXPECT_FALSE(has_unit("ghost"));
    EXPECT_FALSE(database.has(idstring("texture"), idstring("rock"), props({{"language", "french"}})));
    EXPECT_TRUE(database.has(idstring("texture"), idstring("rock"), props({{"platform", "win32"}})));
    EXPECT_EQ(database.local_changes_time(), disk.vfs.last_modified("db/local.xml"));

    // The host is local to the test and so is destroyed before the fixture's database, which the
    // script global refers to.
    auto host = std::make_unique<vko::ScriptHost>(vko::ScriptHost::Settings{});
    host->start_program([this](vko::LuaInterpreter &main) {
        database.push(main.state());
        main.set_global("db");
    });
    // The script loads a second time before it lists the changes. Load has to replace the list
    // rather than append to it: there are still seven changes, in the same order as in the
    // partial-load test.
    EXPECT_EQ(vko::testing::run(host->main(),
                                "assert(db:load()) local t = {} for i, c in ipairs(db:local_changes()) do "
                                "t[i] = c.change .. ' ' .. c.entry:name() end return table.concat(t, ', ')"),
              "MODIFY scout, ADD ranger, MODIFY ranger, ADD jeep, MODIFY jeep, REMOVE rock, SET_METADATA tank");
    // The last change is the tank's SET_METADATA, the one kind in this list that carries a key and
    // a value.
    EXPECT_EQ(database.local_changes().back().key, idstring("owner"));
    EXPECT_EQ(database.local_changes().back().value, "ana");
}

// Local changes are optional, and a missing local.xml counts as no changes with a time of 0. Index
// and info are both required: without either, load answers false and leaves the database empty. A
// read-only database raises instead of answering false.
TEST_F(DatabaseFiles, MissingFilesAndReadOnlyDatabases)
{
    std::filesystem::remove(disk.dir / "db/local.xml");
    ASSERT_TRUE(database.load(EntrySet()));
    EXPECT_TRUE(database.local_changes().empty());
    EXPECT_EQ(database.local_changes_time(), 0u);
    EXPECT_TRUE(has_unit("scout"));

    for (const char *missing : {"db/index.xml", "db/info.xml"}) {
        SCOPED_TRACE(missing);
        vko::testing::DiskVFS other;
        copy_fixture(other);
        std::filesystem::remove(other.dir / missing);
        Database fresh(false, &other.vfs, "db");
        // Put in before the load so that the count of 0 below proves something: a failing load has
        // to clear what was there, not just add nothing.
        fresh.add_entry(unit("stale"), false, true);
        EXPECT_FALSE(fresh.load(EntrySet()));
        EXPECT_EQ(fresh.num_stored_entries(), 0u);
        EXPECT_TRUE(fresh.copy_property_names().empty());
    }

    // The flag is set on a database that is already loaded, so the last check can show that a
    // refused load leaves the content alone.
    database.set_readonly(true);
    EXPECT_EQ(message_of<vko::ErrorWithCStack>([&] { database.load(EntrySet()); }),
              "config/database:1139 !_readonly Load only possible for writeable databases");
    EXPECT_EQ(message_of<vko::ErrorWithCStack>([&] { database.save(false, EntrySet()); }),
              "config/database:783 !_readonly Saving not possible for read-only databases");
    EXPECT_TRUE(has_unit("scout"));
}

// The set passed to load decides which changes are applied, not which are listed. Scout and ranger
// are in it; jeep and the french rock are not.
TEST_F(DatabaseFiles, ChangesOfEntriesOutsideTheLoadedSetAreOnlyRecorded)
{
    ASSERT_TRUE(database.load(EntrySet{unit("scout"), letter_entry("unit", "ranger", {}, "unit")}));
    // The same list as a full load: recording does not depend on the set.
    EXPECT_EQ(changes_of(database),
              "MODIFY unit/s/scout.unit, ADD unit/r/ranger.unit, MODIFY unit/r/ranger.unit, ADD unit/j/jeep.unit, "
              "MODIFY unit/j/jeep.unit, REMOVE texture/r/rock_french.dds, SET_METADATA units/heavy/tank.unit");
    EXPECT_FALSE(has_unit("jeep"));
    // The counterpart of the full load, which makes this directory when it applies the jeep's
    // addition.
    EXPECT_FALSE(std::filesystem::exists(disk.dir / "db/unit/j"));
    // The rock's removal is listed but not applied. The rock itself is present although it is not
    // in the set, so the set does not filter the entries read from the index.
    EXPECT_TRUE(database.has(idstring("texture"), idstring("rock"), props({{"language", "french"}})));
}

// Each case replaces one file of a new copy of the fixture and compares the complete message, so
// wording, path and line are all held fast.
TEST_F(DatabaseFiles, MalformedFilesAreErrorsNamingFileAndLine)
{
    // Has no line break of its own, so the line of a fault can be counted from the breaks written
    // out in each case.
    const std::string scout = "<entry type=\"unit\" name=\"scout\" extension=\"unit\" path=\"unit/s/scout.unit\"/>";
    struct Case {
        const char *what;
        const char *file;
        std::string text;
        std::string message;
    };
    const Case cases[] = {
        {"a change without an entry", "local.xml", "<local>\n<op operation=\"ADD\">" + scout + "</op>\n<op operation=\"ADD\"/>\n</local>",
         "Error in local changes at db/local.xml:3"},
        {"an unknown operation", "local.xml", "<local>\n\n  <op operation=\"RENAME\">\n" + scout + "</op></local>",
         "Unable to resolve enum RENAME at db/local.xml:3"},
        {"no operation", "local.xml", "<local><op>" + scout + "</op></local>",
         "Unable to resolve enum  at db/local.xml:1"},
        {"a property without its value", "index.xml",
         "<database>\n<entry type=\"unit\" name=\"a\">\n<property key=\"platform\"/>\n</entry>\n</database>",
         "Property element without key or value at db/index.xml:2"},
        {"a property without its key", "local.xml",
         "<local>\n<op operation=\"ADD\"><entry type=\"unit\" name=\"a\">\n<property value=\"win32\"/>\n</entry></op></local>",
         "Property element without key or value at db/local.xml:2"},
        {"the same key twice", "index.xml", "<database>\n" + scout + "\n<!-- again -->\n" + scout + "\n</database>",
         "Unable to add duplicate entry unit/s/scout.unit at db/index.xml:4"},
        {"an entry without a name", "index.xml", "<database>\n\n<entry type=\"unit\"/></database>",
         "config/database:289 name.s().size() != 0 attempt to construct path on empty name at db/index.xml:3"},
        {"an added path leaving the directory", "local.xml",
         "<local><op operation=\"ADD\"><entry type=\"unit\" name=\"x\" path=\"../../x.unit\"/></op></local>",
         "Database entry path leaves the database directory: ../../x.unit at db/local.xml:1"},
        {"a modified path leaving the directory", "local.xml",
         "<local>\n<op operation=\"MODIFY\"><entry type=\"unit\" name=\"x\" path=\"/etc/x.unit\"/></op></local>",
         "Database entry path leaves the database directory: /etc/x.unit at db/local.xml:2"},
        {"a cut-off file", "index.xml", "<database>\n" + scout + "\n<entry type=\"unit\" name=\"b\"",
         "config/xmlparse:246 p < e Error parsing XML file -- reading past end of file. in db/index.xml"},
        {"an empty file", "local.xml", "",
         "config/xmlparse:246 p < e Error parsing XML file -- reading past end of file. in db/local.xml"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A new directory and a new Database for every case, so that nothing a failed load left
        // behind reaches the next one.
        vko::testing::DiskVFS other;
        copy_fixture(other);
        other.dir.write(std::string("db/") + c.file, c.text);
        Database fresh(false, &other.vfs, "db");
        EXPECT_EQ(message_of<std::runtime_error>([&] { fresh.load(EntrySet()); }), c.message);
    }
}

// In the file the modification comes first; after loading, the addition is listed ahead of it.
// Each appears once, so the reordering neither loses the modification nor repeats the addition.
TEST_F(DatabaseFiles, AModificationBeforeItsAdditionListsTheAdditionOnce)
{
    write("local.xml", "<local><op operation=\"MODIFY\"><entry type=\"unit\" name=\"kite\" extension=\"unit\" "
                       "path=\"unit/k/kite.unit\"/></op><op operation=\"ADD\"><entry type=\"unit\" name=\"kite\" "
                       "extension=\"unit\" path=\"unit/k/kite.unit\"/></op></local>");
    // The second round reads what the first one saved, which shows that the corrected order
    // survives the file and that loading it again changes nothing more.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(database.load(EntrySet()));
        EXPECT_EQ(changes_of(database), "ADD unit/k/kite.unit, MODIFY unit/k/kite.unit");
        EXPECT_TRUE(has_unit("kite"));
        database.save(false, EntrySet());
    }
}

// Unlike a missing index, which leaves the database empty, a malformed element makes load throw
// with a partly filled database: the index is in, and so are the changes ahead of the bad one.
// Nothing is rolled back, so a caller that catches the error must not take the content for
// complete.
TEST_F(DatabaseFiles, AFailedLoadKeepsWhatWasReadBeforeTheBadElement)
{
    write("local.xml", "<local><op operation=\"ADD\"><entry type=\"unit\" name=\"jeep\" path=\"unit/j/jeep.unit\"/></op>"
                       "<op operation=\"FLY\"><entry type=\"unit\" name=\"scout\"/></op></local>");
    EXPECT_THROW(database.load(EntrySet()), std::runtime_error);
    EXPECT_TRUE(has_unit("scout"));
    EXPECT_EQ(changes_of(database), "ADD unit/j/jeep.unit");
}

// Saving has to be stable, so that a database nobody changed gives no differences in its files.
// Both forms of save are tried, with and without the index.
TEST_F(DatabaseFiles, LoadSaveLoadSaveGivesTheSameBytes)
{
    struct Case {
        const char *what;
        bool write_index;
    };
    for (const Case &c : {Case{"local changes only (Database:save)", false}, Case{"with the index", true}}) {
        SCOPED_TRACE(c.what);
        vko::testing::DiskVFS other;
        copy_fixture(other);
        std::string index, local;
        for (int round = 0; round < 2; ++round) {
            Database fresh(false, &other.vfs, "db");
            ASSERT_TRUE(fresh.load(EntrySet()));
            fresh.save(c.write_index, EntrySet());
            // The first round may write the fixture's text in another form, so its output is the
            // reference and the comparison starts with the second round, made by a new Database.
            if (round == 1) {
                EXPECT_EQ(other.dir.read("db/index.xml"), index);
                EXPECT_EQ(other.dir.read("db/local.xml"), local);
            }
            index = other.dir.read("db/index.xml");
            local = other.dir.read("db/local.xml");
        }
        // Without the index the seven changes stay in local.xml. Writing the index with an empty
        // set moves them all into it, and no op element is left.
        EXPECT_EQ(elements_of(local), c.write_index ? "" : "op operation=MODIFY\nop operation=ADD\nop operation=MODIFY\n"
                                                           "op operation=ADD\nop operation=MODIFY\nop operation=REMOVE\n"
                                                           "op operation=SET_METADATA key=owner value=ana\n");
    }
}

// The order in the file must not depend on the order in which entries or their strings came into
// being, or the same content would give different files.
TEST_F(DatabaseFiles, TheIndexIsWrittenInByteOrderOfItsTexts)
{
    write("index.xml", "<database/>");
    std::filesystem::remove(disk.dir / "db/local.xml");
    ASSERT_TRUE(database.load(EntrySet()));
    // Interned in an order unlike the byte order of their texts.
    const DatabaseEntry entries[] = {
        letter_entry("unit", "tank", {}, "unit"),
        letter_entry("unit", "Tank", {}, "unit"),
        letter_entry("Unit", "zebra", {}, "unit"),
        letter_entry("texture", "rock", props({{"language", "french"}}), "dds"),
        letter_entry("texture", "rock", props({{"platform", "x360"}}), "dds"),
        letter_entry("texture", "rock", props({{"platform", "win32"}, {"language", "german"}}), "dds"),
        letter_entry("texture", "rock", props({{"platform", "win32"}, {"language", "english"}}), "dds"),
        DatabaseEntry(idstring("sound"), idstring("horn"), {}, idstring(), "horn"),
    };
    // Insertion order is that of the table, which differs from the order expected in the file, so
    // the order has to come from save.
    for (const DatabaseEntry &entry : entries)
        database.add_entry(entry, false, true);
    database.save(true, EntrySet());
    // Type is compared first, then name, then properties. Capitals precede small letters in bytes,
    // so Unit comes before sound, and Tank before tank. Among the rocks the french one leads
    // because its key, language, sorts before platform; then win32 goes before x360, and english
    // before german within win32. Paths do not decide: rock_french stands ahead of
    // rock_english_win32.
    EXPECT_EQ(elements_of(read("index.xml")),
              "entry type=Unit name=zebra extension=unit path=Unit/z/zebra.unit\n"
              "entry type=sound name=horn extension= path=horn\n"
              "entry type=texture name=rock extension=dds path=texture/r/rock_french.dds\n"
              "entry type=texture name=rock extension=dds path=texture/r/rock_english_win32.dds\n"
              "entry type=texture name=rock extension=dds path=texture/r/rock_german_win32.dds\n"
              "entry type=texture name=rock extension=dds path=texture/r/rock_x360.dds\n"
              "entry type=unit name=Tank extension=unit path=unit/T/Tank.unit\n"
              "entry type=unit name=tank extension=unit path=unit/t/tank.unit\n");
    // The whole form of one entry, and of a file without changes.
    Database single(false, &disk.vfs, "db");
    // The save above filled this file with eight entries; it is emptied so that the text compared
    // below holds a single one.
    write("index.xml", "<database/>");
    ASSERT_TRUE(single.load(EntrySet()));
    single.add_entry(letter_entry("texture", "rock", props({{"platform", "x360"}}), "dds"), false, true);
    single.save(true, EntrySet());
    // Compared as raw text because elements_of would hide the indentation, the nested property and
    // the final line break.
    EXPECT_EQ(read("index.xml"),
              "<database>\n"
              "    <entry type=\"texture\" name=\"rock\" extension=\"dds\" path=\"texture/r/rock_x360.dds\">\n"
              "        <property key=\"platform\" value=\"x360\"/>\n"
              "    </entry>\n"
              "</database>\n");
    EXPECT_EQ(read("local.xml"), "<local/>\n");
}

// The set passed to save names the entries being committed. It matters only when the index is
// written; then the changes of those entries are dropped from the list, and an empty set stands
// for all of them.
TEST_F(DatabaseFiles, SavingTheIndexDropsTheChangesOfTheCommittedEntries)
{
    struct Case {
        const char *what;
        bool write_index;
        EntrySet committed;
        const char *left;
    };
    // All cases start from the same four changes: MODIFY a, ADD b, SET_METADATA a, MODIFY c.
    // Committing a drops its two and keeps b and c. Committing a win32 variant of a together with
    // c drops just c's change, because the a in the list has no properties and so is a different
    // entry.
    const Case cases[] = {
        {"local changes only: nothing dropped", false, EntrySet{unit("a")},
         "MODIFY unit/a/a.unit, ADD unit/b/b.unit, SET_METADATA unit/a/a.unit, MODIFY unit/c/c.unit"},
        {"every change for the empty set", true, EntrySet(), ""},
        {"the committed entry's changes", true, EntrySet{unit("a")}, "ADD unit/b/b.unit, MODIFY unit/c/c.unit"},
        {"an entry of other properties is another entry", true,
         EntrySet{letter_entry("unit", "a", props({{"platform", "win32"}}), "unit"), unit("c")},
         "MODIFY unit/a/a.unit, ADD unit/b/b.unit, SET_METADATA unit/a/a.unit"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The previous case saved to the same directory, so its remaining changes are wiped before
        // the next load.
        write("local.xml", "<local/>");
        Database fresh(false, &disk.vfs, "db");
        ASSERT_TRUE(fresh.load(EntrySet()));
        // Changes are recorded directly, without adding the units to the database first: the list
        // can name entries the test never added.
        fresh.record_local_change({Op::MODIFY, unit("a"), {}, {}});
        fresh.record_local_change({Op::ADD, unit("b"), {}, {}});
        fresh.record_local_change({Op::SET_METADATA, unit("a"), idstring("owner"), "ana"});
        fresh.record_local_change({Op::MODIFY, unit("c"), {}, {}});
        fresh.save(c.write_index, c.committed);
        // List and file are checked separately: a save that dropped changes from one of them alone
        // would bring them back, or lose them, at the next load.
        EXPECT_EQ(changes_of(fresh), c.left);
        EXPECT_EQ(ops_in(read("local.xml")), c.left);
    }
}

// Which of key and value get written depends on the operation: both for SET_METADATA, the key
// alone for CLEAR_METADATA, neither for ADD, REMOVE and MODIFY. The "ignored" texts would show up
// in the output if that choice went wrong.
TEST_F(DatabaseFiles, ChangesWriteTheirOperationKeyAndValue)
{
    const DatabaseEntry rock = letter_entry("texture", "rock", props({{"platform", "win32"}}), "dds");
    struct Case {
        Database::LocalChange change;
        const char *parameters;
    };
    const Case cases[] = {
        {{Op::ADD, rock, idstring("ignored"), "ignored"}, "operation=ADD"},
        {{Op::REMOVE, rock, {}, {}}, "operation=REMOVE"},
        {{Op::MODIFY, rock, {}, {}}, "operation=MODIFY"},
        {{Op::SET_METADATA, rock, idstring("owner"), "a \"b\" <c>"}, "operation=SET_METADATA key=owner value=a \"b\" <c>"},
        {{Op::CLEAR_METADATA, rock, idstring("owner"), "ignored"}, "operation=CLEAR_METADATA key=owner"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.parameters);
        Node op(idstring("op"), false);
        // The caller makes and names the op element; to_node adds the parameters and one child
        // that holds the entry.
        c.change.to_node(op);
        std::string parameters;
        for (const Node::Parameter &parameter : op.parameters())
            parameters += std::string(parameters.empty() ? "" : " ") + parameter.key.s() + "=" + parameter.value;
        EXPECT_EQ(parameters, c.parameters);
        // An assertion that stops the test, since the lines after it reach for child 0.
        ASSERT_EQ(op.num_children(), 1u);
        DatabaseEntry back;
        back.read_index_node(op.child(0));
        EXPECT_EQ(op.child(0).name(), idstring("entry"));
        EXPECT_EQ(back.path(), rock.path());
        EXPECT_TRUE(back.properties().same_pairs(rock.properties()));
    }
    // Through a saved file and back, the value with its escapes.
    write("local.xml", "<local/>");
    ASSERT_TRUE(database.load(EntrySet()));
    // Taken by position: index 3 is the SET_METADATA case with quotes and angle brackets, the
    // characters XML has to escape. Adding a case ahead of it means changing this number.
    database.record_local_change(cases[3].change);
    database.save(false, EntrySet());
    // Loading replaces the list in memory, so the value checked below comes from the file and not
    // from the change just recorded.
    ASSERT_TRUE(database.load(EntrySet()));
    ASSERT_EQ(database.local_changes().size(), 1u);
    EXPECT_EQ(database.local_changes()[0].value, "a \"b\" <c>");
}

// Save writes to a temporary file and renames it over the old one. A refused rename therefore
// leaves the old file whole, and the error must reach the caller with the list of changes intact.
TEST_F(DatabaseFiles, AFailingWriteKeepsTheOldFileAndRaises)
{
    vko::testing::WritableMemoryFileSystem memory;
    memory.write("db/info.xml", vko::testing::platform_language_info());
    memory.write("db/index.xml", "<database/>");
    memory.write("db/local.xml", "<local/>");
    Database stored(false, &memory, "db");
    ASSERT_TRUE(stored.load(EntrySet()));
    EXPECT_EQ(stored.local_changes_time(), memory.last_modified("db/local.xml"));
    stored.add(unit("scout"));
    stored.save(false, EntrySet());
    // The remembered time follows the database's own save, so it still matches the file it has
    // just written.
    EXPECT_EQ(stored.local_changes_time(), memory.last_modified("db/local.xml"));
    const std::string saved = memory.read("db/local.xml");
    EXPECT_NE(saved, "<local/>");

    stored.add(unit("tank"));
    memory.refuse_rename = true;
    // The error names the index, which shows that it is written ahead of local.xml. That order
    // matters: until the new index is in place, the changes must stay in the other file, or a
    // failure between the two would lose them.
    EXPECT_EQ(message_of<vko::ErrorWithCStack>([&] { stored.save(true, EntrySet()); }), "Cannot write db/index.xml");
    EXPECT_EQ(memory.read("db/index.xml"), "<database/>");
    EXPECT_EQ(memory.read("db/local.xml"), saved);
    EXPECT_EQ(memory.files.size(), 3u) << "the temporary file is gone";
    // The two are the additions of scout and tank. Both are still listed, so a later save can
    // write them.
    EXPECT_EQ(stored.local_changes().size(), 2u) << "nothing dropped before the index is in place";
}

// The disk, with writes that go out in small pieces and take their time,
// as a big file does on a busy disk: a kill can land between the pieces.
class SlowWrites : public vko::FileSystem {
public:
    // Keeps a reference, so the wrapped file system has to outlive this object and the archives
    // opened through it.
    explicit SlowWrites(vko::FileSystem &disk) : _disk(disk) {}

    bool exists(const std::string &path) override { return _disk.exists(path); }
    bool is_dir(const std::string &path) override { return _disk.is_dir(path); }
    std::string system_path(const std::string &path, uint64_t *offset, uint32_t *size) override
    {
        return _disk.system_path(path, offset, size);
    }
    std::string system_path(const std::string &path) override { return _disk.system_path(path); }
    std::string full_path(const std::string &path) override { return _disk.full_path(path); }
    vko::Archive open(const std::string &path, const std::string &mode, const std::string &text, int number) override
    {
        vko::Archive file = _disk.open(path, mode, text, number);
        // Reading is left at full speed, and a file that failed to open goes back as it is, so the
        // caller sees the same failure as without the wrapper.
        if (reads_only(mode) || !vko::Archive::valid(file))
            return file;
        return vko::Archive(file.name(), new Pieces(file), 0, 0, true);
    }
    // The two arguments without names are dropped, and the file is opened like any other, slow
    // writes included.
    vko::Archive open_savegame(const std::string &path, const std::string &mode, uint32_t, vko::ScriptVar *,
                               const std::string &text, int number) override
    {
        return open(path, mode, text, number);
    }
    bool make_dir(const std::string &path) override { return _disk.make_dir(path); }
    bool delete_file(const std::string &path) override { return _disk.delete_file(path); }
    void list(std::vector<std::string> &out, const std::string &directory, bool directories) override
    {
        _disk.list(out, directory, directories);
    }
    void refresh(const std::string &path) override { _disk.refresh(path); }
    uint64_t last_modified(const std::string &path) override { return _disk.last_modified(path); }
    // Passed on without delay: only the writing of content is stretched out.
    bool rename(const std::string &from, const std::string &to) override { return _disk.rename(from, to); }

private:
    class Pieces : public vko::DataStore {
    public:
        explicit Pieces(vko::Archive file) : _file(std::move(file)) {}
        // Cuts a write into pieces of at most 2048 bytes with a pause of at least 100 microseconds
        // after each. 5000 bytes go out as 2048, 2048 and 904, which takes 300 microseconds or
        // more. A count of 0 skips the loop and returns 0.
        uint32_t write(uint64_t position, const void *source, uint32_t count) override
        {
            const auto *bytes = static_cast<const char *>(source);
            for (uint32_t done = 0; done < count;) {
                const uint32_t piece = std::min<uint32_t>(count - done, 2048);
                // Positions are absolute, so each piece is placed from the start position plus
                // what is already done, wherever the wrapped file stood before.
                _file.set_position(position + done, 0);
                _file.checked_write(bytes + done, piece);
                done += piece;
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
            return count;
        }
        uint32_t read(uint64_t position, void *destination, uint32_t count) override
        {
            _file.set_position(position, 0);
            return _file.checked_read(destination, count);
        }
        uint64_t size() override { return _file.size(); }

    private:
        vko::Archive _file;
    };

    vko::FileSystem &_disk;
};

// A process killed while saving leaves each file old or new, never torn:
// the database always loads, and every unit it ever saved is still there.
TEST_F(DatabaseFiles, KillingTheProcessWhileSavingLeavesALoadableDatabase)
{
    // Makes the index large enough to be caught in mid-write: about 116 bytes a texture give some
    // 34 KB, or at least 17 pieces and 1.7 milliseconds in SlowWrites, against a kill delay of up
    // to 10 milliseconds.
    constexpr int TEXTURES = 300;
    std::string index = "<database>\n";
    for (int i = 0; i < TEXTURES; ++i)
        index += "<entry type=\"texture\" name=\"t" + std::to_string(i) + "\" extension=\"dds\" path=\"t/" +
                 std::to_string(i) + ".dds\"><property key=\"platform\" value=\"win32\"/></entry>\n";
    write("index.xml", index + "</database>\n");
    std::filesystem::remove(disk.dir / "db/local.xml");
    // Units are added as u0, u1, ...: those that loaded without a gap.
    const auto saved_units = [](Database &loaded) {
        size_t count = 0;
        // Stops at the first number that is missing. With u0, u1 and u3 stored the answer is 2,
        // and the comparison with the number of stored entries further down exposes the u3.
        while (loaded.has(idstring("unit"), idstring("u" + std::to_string(count)), {}))
            ++count;
        return count;
    };

    const auto temporaries = [this] {
        // Paths are gathered first and removed by the caller afterwards, so the directory is not
        // changed while it is being iterated.
        std::vector<std::filesystem::path> found;
        for (const auto &file : std::filesystem::directory_iterator(disk.dir / "db"))
            if (file.path().extension() == ".tmp")
                found.push_back(file.path());
        return found;
    };

    // A fixed seed repeats the same series of delays in every run; where a kill lands still
    // depends on how the machine schedules the two processes.
    std::mt19937 random(36);
    size_t units = 0;
    int torn_writes = 0;
    // Fifty rounds, and more (up to 300) until a kill has landed inside a
    // write: a slow build (ThreadSanitizer) spends less of each round writing.
    for (int round = 0; round < 50 || (torn_writes == 0 && round < 300); ++round) {
        SCOPED_TRACE(round);
        // The child writes one byte to ready[1] after its first save, and the parent waits for it
        // at ready[0].
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            try {
                // Exists in the child alone. The parent loads later through the plain disk, so
                // checking is not slowed down.
                SlowWrites slow(disk.vfs);
                Database writer(false, &slow, "db");
                writer.load(EntrySet());
                // The parent is told after the first save of the round, so a
                // busy machine still sees units saved before every kill.
                for (size_t next = saved_units(writer);; ++next) {
                    writer.add(idstring("unit"), idstring("u" + std::to_string(next)), {}, idstring("unit"));
                    // Even numbers write the index as well, odd ones just local.xml. So u0 goes
                    // straight to the index, while u1 lives in local.xml until the save of u2
                    // moves it over. Kills can thus land in either file, and between the two.
                    writer.save(next % 2 == 0, EntrySet());
                    if (ready[1] >= 0) {
                        if (::write(ready[1], "r", 1) != 1)
                            break;
                        close(ready[1]);
                        // Marks the parent as told, so the following saves neither write to the
                        // pipe nor close it again.
                        ready[1] = -1;
                    }
                }
            } catch (...) {
            }
            // Leaves without running the fixture's destructors or the rest of the test program,
            // which belong to the parent. The parent takes an exit with a status, rather than by
            // signal, as a failure.
            _exit(3);
        }
        // Without this the parent would hold a write end itself, and a child that died early would
        // leave the read below waiting forever. Now the read returns 0 and the assertion reports
        // it.
        close(ready[1]);
        char byte = 0;
        ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the child failed to load or save";
        close(ready[0]);
        // Between 0 and 9999 microseconds, so that kills are spread over different moments of the
        // saves that follow the first.
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 10000));
        kill(child, SIGKILL);
        int status = 0;
        // Besides collecting the status, this makes sure the child is gone before its files are
        // read.
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child stopped on its own";

        Database loaded(false, &disk.vfs, "db");
        bool loads = false;
        // If load throws, the flag stays false and the message goes into the failure output; if it
        // answers false, the flag says so by itself.
        const std::string error = message_of<std::runtime_error>([&] { loads = loaded.load(EntrySet()); });
        ASSERT_TRUE(loads) << error;
        const size_t now = saved_units(loaded);
        // Units that loaded in an earlier round may not disappear, whichever file held them when
        // the kill came.
        EXPECT_GE(now, units);
        EXPECT_EQ(loaded.num_stored_entries() - TEXTURES, now) << "units beyond a gap";
        units = now;
        // A temporary file left behind: the kill landed while it was written.
        for (const std::filesystem::path &file : temporaries()) {
            ++torn_writes;
            std::filesystem::remove(file);
        }
    }
    EXPECT_GT(torn_writes, 0) << "no kill landed while a file was written";
    EXPECT_GT(units, 0u);
}

// Reverting through scripts with a version-control client that records
// what it is asked.
class DatabaseRevert : public DatabaseFiles {
protected:
    // Tests of this class start from a loaded database with all seven changes, reachable from
    // scripts as the global db.
    void SetUp() override
    {
        ASSERT_TRUE(database.load(EntrySet()));
        host = std::make_unique<vko::ScriptHost>(vko::ScriptHost::Settings{});
        host->start_program([this](vko::LuaInterpreter &main) {
            database.push(main.state());
            main.set_global("db");
        });
    }
    std::string run(const std::string &code) { return vko::testing::run(host->main(), code.c_str()); }
    std::string system_path(const char *path) { return disk.vfs.system_path(std::string("db/") + path); }
    // Declared before version_control, whose fake client is built on it and records its calls
    // there. Tests read the calls back and set which commands fail.
    vko::testing::FakeVersionControl::Record client;
    vko::VersionControlSystem version_control{std::make_unique<vko::testing::FakeVersionControl>(client)};
    // The last member, so it is destroyed first, while the database its script global refers to
    // still exists.
    std::unique_ptr<vko::ScriptHost> host;
};

TEST_F(DatabaseRevert, RevertingOneEntryKeepsTheOthersChangesInOrder)
{
    // Reverting drops the entry's changes from memory and from local.xml. The client is asked
    // because scout has a MODIFY; the file's full system path is what it receives.
    EXPECT_EQ(run("return db:revert_changes(db:lookup('unit', 'scout', {}))"), "true");
    const std::string kept = "ADD unit/r/ranger.unit, MODIFY unit/r/ranger.unit, ADD unit/j/jeep.unit, "
                             "MODIFY unit/j/jeep.unit, REMOVE texture/r/rock_french.dds, "
                             "SET_METADATA units/heavy/tank.unit";
    EXPECT_EQ(client.calls, std::vector<std::string>{"revert " + system_path("unit/s/scout.unit")});
    EXPECT_EQ(ops_in(read("local.xml")), kept);
    EXPECT_EQ(changes_of(database), kept);
    EXPECT_TRUE(has_unit("jeep")) << "the remaining changes are applied again";

    // Every value of a table, its keys ignored: the tank and the ranger.
    client.calls.clear();
    // The list now has six changes, so the table gets the keys ranger1, ranger2 and tank6. The
    // ranger is in it twice yet reverted once, and the tank, with metadata alone, causes no call
    // to the client.
    EXPECT_EQ(run("local t = {} for i, c in ipairs(db:local_changes()) do "
                  "  local n = c.entry:name() if n == 'tank' or n == 'ranger' then t[n .. i] = c.entry end "
                  "end return db:revert_changes(t)"),
              "true");
    EXPECT_EQ(client.calls, std::vector<std::string>{"revert " + system_path("unit/r/ranger.unit")});
    EXPECT_EQ(ops_in(read("local.xml")),
              "ADD unit/j/jeep.unit, MODIFY unit/j/jeep.unit, REMOVE texture/r/rock_french.dds");
}

TEST_F(DatabaseRevert, AnEmptyTableRevertsEverythingAndEachModifiedFileOnce)
{
    // An empty table means everything, like the empty set in load and save. The client is called
    // for the three entries with a MODIFY, in list order; additions, removals and metadata need no
    // call.
    EXPECT_EQ(run("return db:revert_changes({})"), "true");
    EXPECT_EQ(client.calls, (std::vector<std::string>{"revert " + system_path("unit/s/scout.unit"),
                                                      "revert " + system_path("unit/r/ranger.unit"),
                                                      "revert " + system_path("unit/j/jeep.unit")}));
    EXPECT_EQ(read("local.xml"), "<local/>\n");
    EXPECT_TRUE(database.local_changes().empty());
    // The index as its file has it: the removal undone, the addition gone.
    EXPECT_FALSE(has_unit("jeep"));
    EXPECT_TRUE(database.has(idstring("texture"), idstring("rock"), props({{"language", "french"}})));
}

TEST_F(DatabaseRevert, VariantsWithOtherPropertyKeysAreSeparateMembers)
{
    const KeyValuePairs win32 = props({{"platform", "win32"}});
    // Opening an entry for writing records a MODIFY for it, which is what makes the client revert
    // its file below.
    database.open_entry(*database.lookup_with_properties(idstring("texture"), idstring("rock"), win32), "w");
    // Kept in a script global, so the next run can put the same entry into its table twice. The
    // client must still be called for it just once.
    run("win32 = db:lookup('texture', 'rock', {platform = 'win32'})");
    // The french rock's removal is asked about against a set holding the
    // win32 rock: one property each, other keys.
    EXPECT_EQ(run("return db:revert_changes({win32, db:lookup('unit', 'scout', {}), win32})"), "true");
    EXPECT_EQ(client.calls, (std::vector<std::string>{"revert " + system_path("unit/s/scout.unit"),
                                                      "revert " + system_path("texture/r/rock_win32.dds")}));
    EXPECT_EQ(changes_of(database), "ADD unit/r/ranger.unit, MODIFY unit/r/ranger.unit, ADD unit/j/jeep.unit, "
                                    "MODIFY unit/j/jeep.unit, REMOVE texture/r/rock_french.dds, "
                                    "SET_METADATA units/heavy/tank.unit");
}

TEST_F(DatabaseRevert, AFailingRevertIsReportedAndAnsweredFalse)
{
    const std::string before = read("local.xml");
    client.failing = {"revert"};
    // Scripts count from 1, so this is the ranger's ADD. The revert walks the list: scout is kept,
    // the ADD is taken out, and then the ranger's MODIFY needs the client, which fails.
    EXPECT_EQ(run("return db:revert_changes(db:local_changes()[2].entry)"), "false");
    EXPECT_EQ(vko::testing::ScriptTestEnvironment::count_lines_starting(
                  "ERR|Failure reverting local changes: Failure executing revert " + system_path("unit/r/ranger.unit")),
              1u);
    // The file is rewritten only after the client has done its part, so a failure leaves it with
    // all seven changes while the list in memory has six.
    EXPECT_EQ(read("local.xml"), before);
    // The ranger's addition, met before the failing modification, stays out.
    EXPECT_EQ(changes_of(database), "MODIFY unit/s/scout.unit, MODIFY unit/r/ranger.unit, ADD unit/j/jeep.unit, "
                                    "MODIFY unit/j/jeep.unit, REMOVE texture/r/rock_french.dds, "
                                    "SET_METADATA units/heavy/tank.unit");
}

TEST_F(DatabaseFiles, WithoutAClientOnlyUnmodifiedEntriesRevert)
{
    // Guards the setup: a client left over from another test would make the second revert below
    // succeed.
    ASSERT_EQ(vko::VersionControlSystem::instance(), nullptr);
    ASSERT_TRUE(database.load(EntrySet()));
    // The tank has just a metadata change, so no client is needed and the list goes from seven to
    // six. The entry passed here has the path unit/t/tank.unit while the stored one is
    // units/heavy/tank.unit: type, name and properties decide the match, not the path.
    EXPECT_TRUE(database.revert_local_changes(EntrySet{letter_entry("unit", "tank", {}, "unit")}));
    EXPECT_EQ(database.local_changes().size(), 6u);
    // Scout's MODIFY is first in the list and already needs a client, so the walk stops before
    // anything is taken out and the count stays at six.
    EXPECT_FALSE(database.revert_local_changes(EntrySet()));
    EXPECT_EQ(vko::testing::ScriptTestEnvironment::count_lines_starting(
                  "ERR|Failure reverting local changes: No version control system"),
              1u);
    EXPECT_EQ(database.local_changes().size(), 6u);
}

TEST_F(DatabaseRevert, ScriptErrorsAndSaving)
{
    const std::pair<const char *, std::string> errors[] = {
        {"db:revert_changes()", "Insufficient parameters supplied to revert_local_changes()"},
        {"db:revert_changes('scout')", "Insufficient parameters supplied to revert_local_changes()"},
        {"db:revert_changes(Node('x'))", "Insufficient parameters supplied to revert_local_changes()"},
    };
    for (const auto &[code, message] : errors) {
        SCOPED_TRACE(code);
        EXPECT_EQ(script_error_message(message_of<vko::LuaRuntimeError>([&] { run(code); })), message);
    }
    // The first value is a valid entry and the second is not. That no call was made and all seven
    // changes remain shows the table is checked to its end before anything is reverted.
    EXPECT_THROW(run("db:revert_changes({db:lookup('unit', 'scout', {}), 'scout'})"), vko::LuaError);
    EXPECT_TRUE(client.calls.empty());
    EXPECT_EQ(database.local_changes().size(), 7u);

    // save rewrites only the local changes.
    const std::string index = read("index.xml");
    run("db:remove('unit', 'scout', {})");
    run("db:save()");
    EXPECT_EQ(read("index.xml"), index);
    const std::string ops = ops_in(read("local.xml"));
    // Cuts off everything up to the last separator, which leaves the newest change: removing an
    // entry appends to the list.
    EXPECT_EQ(ops.substr(ops.rfind(", ") + 2), "REMOVE unit/s/scout.unit");
    // The index still lists scout, as the comparison above shows; it is the saved REMOVE, applied
    // on loading, that takes it out again.
    EXPECT_EQ(run("return db:load() and db:has('unit', 'scout', {})"), "false");

    database.set_readonly(true);
    // The arguments are valid here, so the read-only check is what raises. It arrives as another
    // error type than the wrong arguments above, and its message needs no trimming.
    const std::pair<const char *, std::string> refusals[] = {
        {"db:revert_changes({})", "config/database:1075 !_readonly Reverting not possible for read-only databases"},
        {"db:load()", "config/database:1139 !_readonly Load only possible for writeable databases"},
        {"db:save()", "config/database:783 !_readonly Saving not possible for read-only databases"},
    };
    for (const auto &[code, message] : refusals) {
        SCOPED_TRACE(code);
        EXPECT_EQ(message_of<vko::ErrorWithCStack>([&] { run(code); }), message);
    }
}

} // namespace
