/*
 * Follows a commit of local changes from the call, or from its script method, to the files and
 * version-control commands it leaves behind. DatabaseCommit uses a client that records each
 * command and gives set answers, so tests can fix the exact order of calls and make chosen
 * commands fail. DatabaseCommitWithSvn repeats the main paths with the real svn client and a
 * repository. Both fixtures lay out their files first and then load the database from them. The
 * result is SUCCESS, LOCKED when the lock is not gained, FATAL after a rollback, or UNKNOWN for an
 * error outside the commit step.
 */
#include "veskox/config/database.h"

#include "tests/support/databasetesting.h"
#include "tests/support/diskvfs.h"
#include "tests/support/errortext.h"
#include "tests/support/fakeversioncontrol.h"
#include "tests/support/scripttesting.h"
#include "tests/support/svnrepository.h"
#include "veskox/config/node.h"
#include "veskox/config/subversion.h"
#include "veskox/config/versioncontrolsystem.h"
#include "veskox/script/luaerror.h"
#include "veskox/script/scripthost.h"
#include "veskox/utility/configfile.h"
#include "veskox/utility/error.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <memory>
#include <string>
#include <vector>

namespace {

using vko::Database;
using vko::EntrySet;
using vko::idstring;
using vko::testing::letter_entry;
using vko::testing::message_of;
using vko::testing::script_error_message;
using vko::testing::ops_in;
using vko::testing::ScriptTestEnvironment;

using Calls = std::vector<std::string>;

// The paths of the entries an index file lists, comma separated.
std::string indexed(const std::string &text)
{
    // The index is parsed and not searched as text, and the paths are joined in file order, so a
    // changed order of the entries shows as well.
    vko::Node root;
    vko::Node::parse(root, text);
    std::string out;
    for (const vko::Node &entry : root.children())
        out += std::string(out.empty() ? "" : ", ") + entry.parameter_ref(idstring("path"));
    return out;
}

// The attempts at the repository lock wait this long instead of a second.
class ShortLockWait {
public:
    explicit ShortLockWait(const vko::testing::TempDir &dir)
    {
        // Ten rounds of 1 ms take about 10 ms, where the default wait of 1000 ms would take 10
        // seconds.
        dir.write("veskox.cfg", "[all]\ndatabase_lock_wait_ms = 1\n");
        vko::ConfigFile::load(dir / "veskox.cfg", {});
    }
    // The settings belong to the whole program; left in place, the short wait would reach tests
    // that run later.
    ~ShortLockWait() { vko::ConfigFile::destroy(); }
};

// The script's view of one writeable database.
class ScriptDatabase {
public:
    explicit ScriptDatabase(Database &database) : _host(vko::ScriptHost::Settings{})
    {
        // Scripts see the database as the global db. It is set while the program starts, so it is
        // there for each later call of run().
        _host.start_program([&](vko::LuaInterpreter &main) {
            database.push(main.state());
            main.set_global("db");
        });
    }
    std::string run(const std::string &code) { return vko::testing::run(_host.main(), code.c_str()); }

private:
    vko::ScriptHost _host;
};

// The database of the fixture with every entry file present, committed
// through a client that records what it is asked.
class DatabaseCommit : public vko::testing::ScriptTest {
protected:
    DatabaseCommit()
    {
        // Tests change these files, so they work on a copy of the test data. The copy has to be
        // complete before load() reads it.
        std::filesystem::copy(VKO_TEST_DATA_DIR "/database", disk.dir.path(),
                              std::filesystem::copy_options::recursive);
        // Each file holds its own path as text, so a test can tell later whether the right
        // contents came back. The commit also needs the removed texture's file: a REMOVE whose
        // file does not exist makes no call to the client.
        for (const char *file : {"unit/s/scout.unit", "unit/r/ranger.unit", "unit/j/jeep.unit",
                                 "texture/r/rock_french.dds", "units/heavy/tank.unit"})
            disk.dir.write(std::string("db/") + file, file);
        EXPECT_TRUE(database.load(EntrySet()));
    }

    std::string read(const std::string &file) const { return disk.dir.read("db/" + file); }
    // The operating-system path of a file of the database directory.
    std::string native(const std::string &file = "") { return disk.vfs.system_path("db" + file); }
    bool has_unit(const char *name) { return database.has(idstring("unit"), idstring(name), {}); }
    // An empty set selects all local changes, not none of them.
    std::string commit(const EntrySet &committed = {}) { return database.commit_local_changes("note", committed); }

    // The order of the members matters: short_wait writes into the directory of disk, database
    // works on its file system, and the fake client fills the record. Each is declared after what
    // it uses and so is destroyed before it.
    vko::testing::DiskVFS disk;
    ShortLockWait short_wait{disk.dir};
    Database database{false, &disk.vfs, "db"};
    vko::testing::FakeVersionControl::Record client;
    // Held by pointer so that a test can take it away. While it exists it is the current system,
    // which the commit looks up for itself.
    std::unique_ptr<vko::VersionControlSystem> version_control =
        std::make_unique<vko::VersionControlSystem>(std::make_unique<vko::testing::FakeVersionControl>(client));
};

TEST_F(DatabaseCommit, CommittingEverythingPreparesEachFileAndCommitsThemWithTheIndex)
{
    // Without set answers the fake client says yes to is_locked and is_versioned and no to
    // is_conflicted. The lock is therefore held at the first look, and no file needs resolving.
    const std::string index = native("/index.xml"), scout = native("/unit/s/scout.unit"),
                      ranger = native("/unit/r/ranger.unit"), jeep = native("/unit/j/jeep.unit"),
                      rock = native("/texture/r/rock_french.dds"), url = "file:///repository/" + native();
    // Quotes are removed from the message before the client gets it, so the "best" units arrives
    // as the best units.
    EXPECT_EQ(database.commit_local_changes("the \"best\" units", {}), "SUCCESS");
    // The calls follow the order of the local changes. For an added entry each directory on the
    // way is looked up at its repository address and then locally, before the file itself is
    // added. The metadata change of tank.unit makes no call.
    EXPECT_EQ(client.calls,
              (Calls{"is_locked " + index,
                     "update " + scout, "is_conflicted " + scout,
                     // Directories both sides know need nothing.
                     "url " + native(), "is_versioned " + url + "/unit", "is_versioned " + native("/unit"),
                     "is_versioned " + url + "/unit/r", "is_versioned " + native("/unit/r"), "add " + ranger,
                     "update " + ranger, "is_conflicted " + ranger,
                     "url " + native(), "is_versioned " + url + "/unit", "is_versioned " + native("/unit"),
                     "is_versioned " + url + "/unit/j", "is_versioned " + native("/unit/j"), "add " + jeep,
                     "update " + jeep, "is_conflicted " + jeep,
                     "update " + rock, "remove " + rock,
                     // An entry both added and modified is listed twice, as it came.
                     "commit \"the best units\" " + index + " " + scout + " " + ranger + " " + ranger + " " + jeep +
                         " " + jeep + " " + rock,
                     "unlock " + index}));

    // No change is left over: the added units are in the new index and rock_french.dds is gone
    // from it.
    EXPECT_EQ(ops_in(read("local.xml")), "");
    EXPECT_EQ(indexed(read("index.xml")), "sound/horn.wav, texture/r/rock_win32.dds, unit/j/jeep.unit, "
                                          "unit/r/ranger.unit, unit/s/scout.unit, units/heavy/tank.unit");
    // The copies serve a rollback only, so a commit that succeeds deletes both.
    EXPECT_FALSE(disk.dir.exists("db/_local_xml_backup.xml"));
    EXPECT_FALSE(disk.dir.exists("db/_index_xml_backup.xml"));
    EXPECT_TRUE(database.local_changes().empty());
    EXPECT_TRUE(has_unit("jeep"));
    // The built-in commands the commit does itself are logged as the commands.
    for (const std::string &line : Calls{
             "INF|Backing up local.xml and index.xml in case of failed commit...",
          "INF|copy /Y \"" + native("/local.xml") + "\" \"" + native() + "/_local_xml_backup.xml" + "\"",
          "INF|copy /Y \"" + index + "\" \"" + native() + "/_index_xml_backup.xml" + "\"", "INF|Discarding backup...",
          "INF|del \"" + native() + "/_local_xml_backup.xml" + "\"", "INF|del \"" + native() + "/_index_xml_backup.xml" + "\""}) {
        SCOPED_TRACE(line);
        // Exactly one line each: a second one would mean that a step had run twice.
        EXPECT_EQ(ScriptTestEnvironment::count_lines_starting(line), 1u);
    }
}

TEST_F(DatabaseCommit, CommittingOneEntryKeepsTheOthersChanges)
{
    const EntrySet jeep{letter_entry("unit", "jeep", {}, "unit")};
    EXPECT_EQ(commit(jeep), "SUCCESS");
    // The eleven calls are the look at the lock, the address, four questions about unit and
    // unit/j, the add, update and conflict check of the file, the commit and the unlock. Nothing
    // is asked about the entries that were not selected.
    EXPECT_EQ(client.calls.size(), 11u);
    EXPECT_EQ(client.calls[9], "commit \"note\" " + native("/index.xml") + " " + native("/unit/j/jeep.unit") + " " +
                                   native("/unit/j/jeep.unit"));
    // The new index holds the jeep and not the ranger, whose changes stay.
    EXPECT_EQ(indexed(read("index.xml")), "sound/horn.wav, texture/r/rock_french.dds, texture/r/rock_win32.dds, "
                                          "unit/j/jeep.unit, unit/s/scout.unit, units/heavy/tank.unit");
    // The REMOVE of rock_french.dds was not selected, so the texture is still in the index above
    // and its change is still waiting here.
    const std::string kept = "MODIFY unit/s/scout.unit, ADD unit/r/ranger.unit, MODIFY unit/r/ranger.unit, "
                             "REMOVE texture/r/rock_french.dds, SET_METADATA units/heavy/tank.unit";
    EXPECT_EQ(ops_in(read("local.xml")), kept);
    // Every remaining change applies again in memory.
    EXPECT_TRUE(has_unit("ranger"));
    // The waiting REMOVE hides the texture in memory although the committed index lists it.
    EXPECT_FALSE(database.has(idstring("texture"), idstring("rock"), vko::testing::props({{"language", "french"}})));
}

TEST_F(DatabaseCommit, NewDirectoriesAreAddedOneByOneAndFoundOnesTakenFromTheRepository)
{
    const std::string url = "file:///repository/" + native();
    disk.dir.write("db/unit/r/notes.txt", "kept");
    // "unit" is new to the repository; "unit/j" exists there but not here.
    client.answers = {{"is_versioned " + url + "/unit", false},
                      {"is_versioned " + native("/unit/j"), false},
                      {"is_versioned " + url + "/unit/r", false}};
    // The ranger is handled first below, because the work follows the order of the local changes
    // and not that of the set.
    const EntrySet two{letter_entry("unit", "ranger", {}, "unit"), letter_entry("unit", "jeep", {}, "unit")};
    EXPECT_EQ(commit(two), "SUCCESS");
    const std::string unit = native("/unit"), r = native("/unit/r"), j = native("/unit/j");
    // The repository lacks unit and unit/r, so both are added and the local side is not asked
    // about them. The set answer for unit stays the same after the add, so the jeep's turn adds it
    // again. unit/j is in the repository but not versioned here, so it is moved aside, updated and
    // filled again, and then only the jeep's file is added.
    const Calls expected = {"is_locked " + native("/index.xml"),
                            "url " + native(),
                            "is_versioned " + url + "/unit",
                            "add " + unit,
                            "is_versioned " + url + "/unit/r",
                            "add " + r,
                            "add " + native("/unit/r/ranger.unit"),
                            "update " + native("/unit/r/ranger.unit"),
                            "is_conflicted " + native("/unit/r/ranger.unit"),
                            "url " + native(),
                            "is_versioned " + url + "/unit",
                            "add " + unit,
                            "is_versioned " + url + "/unit/j",
                            "is_versioned " + j,
                            "update " + j,
                            "add " + native("/unit/j/jeep.unit")};
    // Ends the test if there are too few calls; the range built next would otherwise run past the
    // end of the list.
    ASSERT_GE(client.calls.size(), expected.size());
    EXPECT_EQ(Calls(client.calls.begin(), client.calls.begin() + static_cast<long>(expected.size())), expected);
    // The call before the final unlock is the commit. Its list starts with the index and names
    // each new directory ahead of what lies in it, because a file cannot be committed below a
    // directory the repository does not have.
    EXPECT_EQ(client.calls[client.calls.size() - 2].rfind("commit \"note\" " + native("/index.xml") + " " + unit + " " +
                                                              r + " " + native("/unit/r/ranger.unit") + " ",
                                                          0),
              0u);
    EXPECT_EQ(ScriptTestEnvironment::count_lines_starting("INF|A path " + j +
                                                          " already exists in repository, moving and updating"),
              1u);
    EXPECT_EQ(ScriptTestEnvironment::count_lines_starting("INF|move \"" + j + "\" \"" +
                                                          native() + "/_temporary_move_target" + "\""),
              1u);
    // The local files are back in place, the move target is gone, and a
    // file the database does not know stays where it is, unlisted.
    EXPECT_EQ(read("unit/j/jeep.unit"), "unit/j/jeep.unit");
    EXPECT_FALSE(disk.dir.exists("db/_temporary_move_target"));
    EXPECT_EQ(read("unit/r/notes.txt"), "kept");
}

// A move target left by an earlier run may hold the only copy of files: the
// commit stops before moving anything over it, and both stay as they are.
TEST_F(DatabaseCommit, AMoveTargetThatExistsStopsTheCommit)
{
    const std::string url = "file:///repository/" + native();
    disk.dir.write("db/_temporary_move_target/jeep.unit", "only copy");
    // The jeep's directory is in the repository and not versioned here, which leads to the move,
    // and the move then finds its target taken.
    client.answers = {{"is_versioned " + url + "/unit", false}, {"is_versioned " + native("/unit/j"), false}};
    // The error comes while the files are being prepared, ahead of the backup and the commit. It
    // therefore ends as UNKNOWN and not as FATAL, and there is nothing to roll back.
    EXPECT_EQ(commit({letter_entry("unit", "jeep", {}, "unit")}), "UNKNOWN");
    EXPECT_EQ(ScriptTestEnvironment::count_lines_starting(
                  "ERR|Failure committing local changes: Cannot move " + native("/unit/j") + " aside: " + native() +
                  "/_temporary_move_target exists"),
              1u);
    // The target is checked before the move is logged, so the absence of this line shows that the
    // move was not begun.
    EXPECT_EQ(ScriptTestEnvironment::count_lines_starting("INF|move "), 0u);
    EXPECT_EQ(disk.dir.read("db/_temporary_move_target/jeep.unit"), "only copy");
    EXPECT_EQ(read("unit/j/jeep.unit"), "unit/j/jeep.unit");
    EXPECT_EQ(std::count_if(client.calls.begin(), client.calls.end(),
                            [](const std::string &call) { return call.rfind("commit", 0) == 0; }),
              0);
}

TEST_F(DatabaseCommit, ModifiedFilesOfRemovedEntriesAreRevertedAndConflictsResolvedToMine)
{
    const std::string scout = native("/unit/s/scout.unit");
    // The scout already has a MODIFY; this adds a REMOVE, and the commit meets both.
    database.remove(idstring("unit"), idstring("scout"), {});
    client.answers = {{"is_conflicted " + native("/unit/j/jeep.unit"), true}};
    EXPECT_EQ(commit(), "SUCCESS");
    // The first call is the look at the lock. The MODIFY then finds the REMOVE of the same entry
    // and reverts the file instead of listing it. The order matters with svn, which refuses to
    // delete a file with local edits unless forced.
    EXPECT_EQ(client.calls[1], "revert " + scout);
    const auto count = [&](const std::string &call) { return std::count(client.calls.begin(), client.calls.end(), call); };
    // The conflict is looked for after the update of a modified file, and only the jeep was set to
    // have one.
    EXPECT_EQ(count("resolve_using_mine " + native("/unit/j/jeep.unit")), 1);
    EXPECT_EQ(count("resolve_using_mine " + native("/unit/r/ranger.unit")), 0);
    // This one update belongs to the REMOVE, which updates the file before removing it; the MODIFY
    // ended with the revert.
    EXPECT_EQ(count("update " + scout), 1);
    EXPECT_EQ(count("remove " + scout), 1);
    const std::string committed = client.calls[client.calls.size() - 2];
    // The same position from the front and from the back means that the path does not occur twice.
    EXPECT_EQ(committed.find(scout), committed.rfind(scout)) << "the file is committed once, as removed";
    EXPECT_FALSE(has_unit("scout"));
}

TEST_F(DatabaseCommit, ALockHeldElsewhereEndsTheCommitAfterTenRounds)
{
    const std::string index = native("/index.xml");
    const std::string local = read("local.xml"), before = read("index.xml");
    // The lock is reported as not held each time, so all the rounds run.
    client.answers = {{"is_locked " + index, false}};
    EXPECT_EQ(commit(), "LOCKED");
    // A round asks for the lock, updates the index and tries to lock it, and the next round's
    // question shows whether that worked. After the tenth try the round count ends the loop before
    // another question. That gives 1 + 9 * 3 + 2 = 30 calls, ten of each kind.
    Calls expected = {"is_locked " + index};
    for (int round = 1; round < 10; ++round)
        expected.insert(expected.end(), {"update " + index, "lock " + index, "is_locked " + index});
    expected.insert(expected.end(), {"update " + index, "lock " + index});
    EXPECT_EQ(client.calls, expected);
    EXPECT_EQ(ScriptTestEnvironment::count_lines_starting("ERR|Failure acquiring repository lock"), 1u);
    // Giving up comes before the commit's first save, so both files must be exactly as they were.
    EXPECT_EQ(read("local.xml"), local);
    EXPECT_EQ(read("index.xml"), before);
    EXPECT_EQ(database.local_changes().size(), 7u);
}

TEST_F(DatabaseCommit, AFailingCommitRollsBothFilesBack)
{
    const std::string index = native("/index.xml");
    // What the commit's own save writes first, and the index as it was.
    database.save(false, EntrySet());
    const std::string local = read("local.xml"), before = read("index.xml");
    struct Case {
        std::set<std::string> failing;
        const char *unlock_error;
    };
    // In the second case the unlock after the rollback fails too. That error is logged and goes no
    // further, so the result stays FATAL.
    for (const Case &c : {Case{{"commit"}, nullptr}, Case{{"commit", "unlock"}, "unlock"}}) {
        SCOPED_TRACE(c.failing.size());
        client.calls.clear();
        client.failing = c.failing;
        // The second round starts from the files that the first one restored, which also shows
        // that a commit can be tried again after a rollback.
        EXPECT_EQ(commit(), "FATAL");
        EXPECT_EQ(read("local.xml"), local);
        EXPECT_EQ(read("index.xml"), before);
        EXPECT_FALSE(disk.dir.exists("db/_local_xml_backup.xml"));
        EXPECT_FALSE(disk.dir.exists("db/_index_xml_backup.xml"));
        // The first of the three calls is compared with itself, and the check after this one looks
        // at how it starts. What counts here is the order: the failed commit, then the look at the
        // lock, then its release.
        EXPECT_EQ(Calls(client.calls.end() - 3, client.calls.end()),
                  (Calls{client.calls[client.calls.size() - 3], "is_locked " + index, "unlock " + index}));
        EXPECT_EQ(client.calls[client.calls.size() - 3].rfind("commit ", 0), 0u);
        // The database is the one its files describe.
        EXPECT_EQ(database.local_changes().size(), 7u);
        EXPECT_TRUE(has_unit("jeep"));
    }
    // Two rounds ran, so the lines of a rollback appear twice, while the failed unlock belongs to
    // the second round alone.
    EXPECT_EQ(ScriptTestEnvironment::count_lines_starting("ERR|Fatal error during commit: Failure executing commit "), 2u);
    EXPECT_EQ(ScriptTestEnvironment::count_lines_starting("INF|Doing rollback of local changes..."), 2u);
    EXPECT_EQ(ScriptTestEnvironment::count_lines_starting("INF|Done reloading."), 2u);
    EXPECT_EQ(ScriptTestEnvironment::count_lines_starting(
                  "ERR|Failed to unlock index.xml or determine if index.xml was locked: Failure executing unlock " + index),
              1u);
}

TEST_F(DatabaseCommit, FailuresBeforeTheCommitAreUnknownAndUndoNothing)
{
    const std::string index = native("/index.xml");
    // The lock is held at the first look, so taking it needs no update. The first update to fail
    // is that of the scout's file, during preparation.
    client.failing = {"update"};
    EXPECT_EQ(commit(), "UNKNOWN");
    EXPECT_EQ(ScriptTestEnvironment::count_lines_starting("ERR|Failure committing local changes: Failure executing update " +
                                                          native("/unit/s/scout.unit")),
              1u);
    // The failing call is also the last one: the error leaves the preparation at once, and its
    // handler asks the client for nothing more.
    EXPECT_EQ(client.calls.back(), "update " + native("/unit/s/scout.unit"));
    EXPECT_EQ(std::count(client.calls.begin(), client.calls.end(), "unlock " + index), 0) << "the lock stays";
    EXPECT_FALSE(disk.dir.exists("db/_local_xml_backup.xml"));

    // A backup that cannot be written stops the commit before it begins.
    client.failing.clear();
    client.calls.clear();
    // A directory in the place of the second copy makes that copy fail after local.xml has already
    // been copied.
    std::filesystem::create_directory(disk.dir / "db/_index_xml_backup.xml");
    EXPECT_EQ(commit(), "UNKNOWN");
    EXPECT_EQ(ScriptTestEnvironment::count_lines_starting("ERR|Failure committing local changes: Cannot copy db/index.xml "
                                                          "to db/_index_xml_backup.xml"),
              1u);
    // The files were prepared by then, but no commit reached the client.
    EXPECT_EQ(std::count_if(client.calls.begin(), client.calls.end(),
                            [](const std::string &call) { return call.rfind("commit", 0) == 0; }),
              0);
}

TEST_F(DatabaseCommit, WithoutAClientNothingIsTouched)
{
    // The commit looks up the current system inside the block that catches its errors, so a
    // missing one comes back as UNKNOWN and not as an exception.
    version_control.reset();
    const std::string local = read("local.xml");
    EXPECT_EQ(commit(), "UNKNOWN");
    EXPECT_EQ(ScriptTestEnvironment::count_lines_starting(
                  "ERR|Failure committing local changes: No version control system"),
              1u);
    EXPECT_EQ(read("local.xml"), local);
    EXPECT_EQ(database.local_changes().size(), 7u);
}

TEST_F(DatabaseCommit, ScriptMethod)
{
    ScriptDatabase script(database);
    // The second argument has to be an entry or a table: a missing one, a string and a node are
    // all refused with the same message.
    const std::pair<const char *, std::string> errors[] = {
        {"db:commit_changes('m')", "Insufficient parameters supplied to commit_local_changes()"},
        {"db:commit_changes('m', 'jeep')", "Insufficient parameters supplied to commit_local_changes()"},
        {"db:commit_changes('m', Node('x'))", "Insufficient parameters supplied to commit_local_changes()"},
    };
    for (const auto &[code, message] : errors) {
        SCOPED_TRACE(code);
        EXPECT_EQ(script_error_message(message_of<vko::LuaRuntimeError>([&] { script.run(code); })), message);
    }
    // A table is meant to hold entries only.
    EXPECT_THROW(script.run("db:commit_changes('m', {db:lookup('unit', 'scout', {}), 'scout'})"), vko::LuaError);
    // The arguments are checked before the commit starts, so not even the lock was asked about.
    EXPECT_TRUE(client.calls.empty());

    // One entry, or the values of a table with its keys ignored.
    EXPECT_EQ(script.run("return db:commit_changes('one \"entry\"', db:lookup('unit', 'scout', {}))"), "SUCCESS");
    // Three calls come before it: the look at the lock, then the update and the conflict check for
    // the scout's MODIFY.
    EXPECT_EQ(client.calls[3], "commit \"one entry\" " + native("/index.xml") + " " + native("/unit/s/scout.unit"));
    client.calls.clear();
    // The table gets two values, one from the ADD and one from the MODIFY of the jeep, under keys
    // such as k3 that are no array positions.
    EXPECT_EQ(script.run("local t = {} for i, c in ipairs(db:local_changes()) do "
                         "  if c.entry:name() == 'jeep' then t['k' .. i] = c.entry end "
                         "end return db:commit_changes('jeep', t)"),
              "SUCCESS");
    EXPECT_EQ(client.calls[client.calls.size() - 2],
              "commit \"jeep\" " + native("/index.xml") + " " + native("/unit/j/jeep.unit") + " " +
                  native("/unit/j/jeep.unit"));
    // Like an empty set, an empty table commits everything that is left.
    EXPECT_EQ(script.run("return db:commit_changes('rest', {})"), "SUCCESS");
    EXPECT_TRUE(database.local_changes().empty());

    // Failures inside the commit come back as a status, but a read-only database is refused with
    // an error, before the client is asked anything.
    database.set_readonly(true);
    client.calls.clear();
    EXPECT_EQ(message_of<vko::ErrorWithCStack>([&] { script.run("db:commit_changes('m', {})"); }),
              "config/database:841 !_readonly Committing not possible for read-only databases");
    EXPECT_TRUE(client.calls.empty());
}

} // namespace

namespace {

// A database in a working copy of a real repository, committed through the
// svn client: an indexed unit and sound are committed; the test adds a
// vehicle in directories new to the repository, modifies the unit and
// removes the sound.
class DatabaseCommitWithSvn : public vko::testing::ScriptTest {
protected:
    DatabaseCommitWithSvn()
    {
        // The whole temporary directory becomes the working copy. short_wait has already written
        // veskox.cfg into it, which stays unversioned because only db is added below.
        repository.check_out(disk.dir.path());
        std::filesystem::create_directory(disk.dir / "db");
        std::filesystem::copy(VKO_TEST_DATA_DIR "/database/db/info.xml", disk.dir / "db/info.xml");
        disk.dir.write("db/index.xml", "<database>\n"
                                       "    <entry type=\"unit\" name=\"scout\" extension=\"unit\" path=\"unit/s/scout.unit\"/>\n"
                                       "    <entry type=\"sound\" name=\"horn\" extension=\"wav\" path=\"sound/horn.wav\"/>\n"
                                       "</database>\n");
        disk.dir.write("db/unit/s/scout.unit", "scout");
        disk.dir.write("db/sound/horn.wav", "horn");
        // Takes in db with what it holds at this moment. local.xml is not written until the save
        // at the end, so it stays out of the repository.
        vko::testing::svn_run({"svn", "add", "-q", disk.dir / "db"});
        vko::testing::svn_run({"svn", "commit", "-q", "-m", "start", disk.dir.path()});
        // The database object was built before these files existed, so it has to load them now.
        EXPECT_TRUE(database.load(EntrySet()));

        const vko::DatabaseEntry *jeep =
            database.add(idstring("vehicle"), idstring("jeep"), {}, idstring("vehicle"));
        // Writing an entry records a MODIFY. The jeep thus has an ADD and a MODIFY, the scout a
        // MODIFY and the horn a REMOVE, four changes in all.
        write_entry(*jeep, "jeep");
        disk.dir.write("db/vehicle/j/notes.txt", "not the database's");
        write_entry(*database.lookup(idstring("unit"), idstring("scout")), "scout, changed");
        database.remove(idstring("sound"), idstring("horn"), {});
        // Writes the changes to local.xml now. The commit begins with the same save, so a test can
        // compare the file before and after a failed commit.
        database.save(false, EntrySet());
    }

    // Goes through the database and not straight to the disk, because opening the entry for
    // writing is what records the change.
    void write_entry(const vko::DatabaseEntry &entry, const std::string &text)
    {
        vko::Archive out = database.open_entry(entry, "w");
        out.checked_write(text.data(), static_cast<uint32_t>(text.size()));
        out.close();
    }
    std::string read(const std::string &file) const { return disk.dir.read("db/" + file); }
    std::string status(const std::string &file) const
    {
        // svn status prints one mark in each of its first seven columns, and nothing at all for a
        // file without any. An empty result therefore means no edits and no lock held here, which
        // would show as K in the sixth column.
        return vko::testing::svn_run({"svn", "status", disk.dir / ("db/" + file)}).substr(0, 7);
    }
    // A second working copy, of the database directory only.
    std::string other_working_copy()
    {
        // Lies in the directory of the first working copy but outside db, so it stays clear of
        // what the database commits.
        const std::string other = disk.dir / "other";
        vko::testing::svn_run({"svn", "checkout", "-q", repository.url() + "/db", other});
        return other;
    }

    vko::testing::DiskVFS disk;
    vko::testing::SvnRepository repository;
    ShortLockWait short_wait{disk.dir};
    Database database{false, &disk.vfs, "db"};
    vko::VersionControlSystem version_control{std::make_unique<vko::Subversion>()};
};

TEST_F(DatabaseCommitWithSvn, CommittingEverything)
{
    ScriptDatabase script(database);
    EXPECT_EQ(script.run("return db:commit_changes('the \"first\" vehicle', {})"), "SUCCESS");
    // The new directories without their other files, the entry files and the index.
    EXPECT_EQ(repository.changed_paths(), "M /db/index.xml\n"
                                          "D /db/sound/horn.wav\n"
                                          "M /db/unit/s/scout.unit\n"
                                          "A /db/vehicle\n"
                                          "A /db/vehicle/j\n"
                                          "A /db/vehicle/j/jeep.vehicle\n");
    EXPECT_EQ(repository.last_message(), "the first vehicle\n");
    EXPECT_EQ(vko::testing::svn_run({"svn", "cat", repository.url() + "/db/vehicle/j/jeep.vehicle"}), "jeep");
    // The new index is saved before the commit is made, so the repository and the disk hold the
    // same text.
    EXPECT_EQ(vko::testing::svn_run({"svn", "cat", repository.url() + "/db/index.xml"}), read("index.xml"));
    EXPECT_EQ(indexed(read("index.xml")), "unit/s/scout.unit, vehicle/j/jeep.vehicle");
    EXPECT_EQ(ops_in(read("local.xml")), "");
    EXPECT_FALSE(disk.dir.exists("db/_local_xml_backup.xml"));
    EXPECT_FALSE(disk.dir.exists("db/_index_xml_backup.xml"));
    // A question mark and six blanks: the file lies in a directory that is now versioned, but was
    // not added with it.
    EXPECT_EQ(status("vehicle/j/notes.txt"), "?      ");
    // The lock is given back: another working copy takes it.
    EXPECT_EQ(status("index.xml"), "");
    const std::string other = other_working_copy();
    vko::testing::svn_run({"svn", "lock", "-q", other + "/index.xml"});
}

TEST_F(DatabaseCommitWithSvn, ALockOfAnotherWorkingCopyGivesLocked)
{
    const std::string other = other_working_copy();
    // svn gives the lock on a file to one working copy at a time, so each round of the commit
    // tries and fails. A refused lock is not an error here but leads to the next round, hence ten
    // lines in the log.
    vko::testing::svn_run({"svn", "lock", "-q", other + "/index.xml"});
    const std::string local = read("local.xml"), index = read("index.xml");
    EXPECT_EQ(database.commit_local_changes("m", {}), "LOCKED");
    EXPECT_EQ(ScriptTestEnvironment::count_lines_starting("INF|svn lock --non-interactive "), 10u);
    EXPECT_EQ(ScriptTestEnvironment::count_lines_starting("ERR|Failure acquiring repository lock"), 1u);
    EXPECT_EQ(read("local.xml"), local);
    EXPECT_EQ(read("index.xml"), index);
    // The fixture's own commit was the first revision, so a commit made here would show as r2.
    EXPECT_EQ(vko::testing::svn_run({"svn", "log", "-q", repository.url()}).find("r2 "), std::string::npos);

    // Once it is given back the commit goes through.
    vko::testing::svn_run({"svn", "unlock", "-q", other + "/index.xml"});
    EXPECT_EQ(database.commit_local_changes("m", {}), "SUCCESS");
}

TEST_F(DatabaseCommitWithSvn, ARefusedCommitRestoresBothFilesAndReleasesTheLock)
{
    const std::string local = read("local.xml"), index = read("index.xml");
    // The refusal comes from the repository itself, after the lock, the preparation and the backup
    // have succeeded, so the rollback runs with the real client.
    repository.refuse_commits();
    EXPECT_EQ(database.commit_local_changes("m", {}), "FATAL");
    EXPECT_EQ(read("local.xml"), local);
    EXPECT_EQ(read("index.xml"), index);
    EXPECT_FALSE(disk.dir.exists("db/_local_xml_backup.xml"));
    EXPECT_FALSE(disk.dir.exists("db/_index_xml_backup.xml"));
    EXPECT_EQ(ScriptTestEnvironment::count_lines_starting("ERR|Fatal error during commit: Failure executing svn commit "),
              1u);
    // Empty for two reasons: the restored index equals the committed one, and the lock is no
    // longer held here.
    EXPECT_EQ(status("index.xml"), "");
    const std::string other = other_working_copy();
    vko::testing::svn_run({"svn", "lock", "-q", other + "/index.xml"});
    // The database is as its files describe it, every change still listed.
    EXPECT_EQ(database.local_changes().size(), 4u);
    // The reload applies the ADD from the restored local.xml to the old index, so the vehicle is
    // in memory although it was not committed.
    EXPECT_TRUE(database.has(idstring("vehicle"), idstring("jeep"), {}));
}

TEST_F(DatabaseCommitWithSvn, ADirectoryAnotherWorkingCopyCommittedIsTakenFromTheRepository)
{
    // A name the repository's address must hold escaped.
    const std::string other = other_working_copy();
    // In the address the blank becomes %20 and the percent sign %25, which gives odd%20dir%2541.
    // Left as it is, %41 would be read as the letter A, and the question would be about another
    // directory.
    const std::string odd = "odd dir%41";
    std::filesystem::create_directory(other + "/" + odd);
    std::ofstream(other + "/" + odd + "/theirs.txt") << "theirs";
    vko::testing::svn_run({"svn", "add", "-q", other + "/" + odd});
    vko::testing::svn_run({"svn", "commit", "-q", "-m", "theirs", other});

    const vko::DatabaseEntry *mine = database.add(
        vko::DatabaseEntry(idstring("unit"), idstring("odd"), {}, idstring("unit"), odd + "/odd.unit"));
    // The directory now exists on both sides, committed by the other working copy and unversioned
    // here, which is the case that makes the commit move it aside.
    write_entry(*mine, "mine");
    // Only this entry is selected, so the fixture's changes to the jeep, the scout and the horn
    // are missing from the paths below.
    EXPECT_EQ(database.commit_local_changes("m", EntrySet{*mine}), "SUCCESS");
    // The directory itself is not listed as added: the update brought it from the repository, and
    // only the file in it is new.
    EXPECT_EQ(repository.changed_paths(), "M /db/index.xml\nA /db/" + odd + "/odd.unit\n");
    EXPECT_EQ(ScriptTestEnvironment::count_lines_starting("INF|A path " + disk.dir / ("db/" + odd) +
                                                          " already exists in repository, moving and updating"),
              1u);
    // The update brought theirs.txt, and odd.unit was copied back from the directory moved aside,
    // so neither side's file is lost.
    EXPECT_EQ(read(odd + "/theirs.txt"), "theirs");
    EXPECT_EQ(read(odd + "/odd.unit"), "mine");
    EXPECT_FALSE(disk.dir.exists("db/_temporary_move_target"));
    // Nothing in the directory is left unversioned or edited.
    EXPECT_EQ(status(odd), "");
}

} // namespace
