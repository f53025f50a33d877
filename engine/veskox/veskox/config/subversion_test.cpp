/*
 * Drives the Subversion wrapper in two ways: against a real repository through the installed
 * client, and against small shell scripts whose output and exit code are fixed by a table. Return
 * values, raised texts and the captured INF and ERR log lines are compared, since a raised text
 * has to carry the command as it was logged. Tests on the fixture start from an empty repository
 * with a working copy at revision 0, so revision numbers follow from the commits each test makes.
 * A second working copy named "other" plays another user wherever locks, conflicts or updates need
 * one.
 */
#include "veskox/config/subversion.h"

#include "tests/support/diskvfs.h"
#include "tests/support/errortext.h"
#include "tests/support/scripttesting.h"
#include "tests/support/svnrepository.h"
#include "veskox/utility/error.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace {

using vko::PathList;
using vko::Subversion;
using vko::testing::message_of;
using vko::testing::svn_run;

// A repository, a working copy of it at "wc" of the process's file system
// (which also holds the targets file) and the client under test.
class SubversionTest : public vko::testing::ScriptTest {
protected:
    // Checked out before anything is committed, so the working copy's root is at revision 0 and
    // stays there until a test updates it.
    SubversionTest() { repository.check_out(wc()); }

    // The text is appended directly to "wc", so a relative name has to bring its own slash:
    // "/a.txt" gives wc/a.txt, while "a.txt" would give wca.txt beside the working copy.
    std::string wc(const std::string &relative = "") const { return disk.dir / ("wc" + relative); }
    // Replaces any earlier content. The temporary stream closes at the end of the statement, so
    // the text is on disk before a client reads it or a script written this way is started.
    void write(const std::string &path, const std::string &text) const { std::ofstream(path) << text; }
    // Takes an absolute path, as wc() gives it, and cuts the directory's own path off the front.
    // The path must lie below that directory, since the prefix is removed by length and not
    // compared.
    std::string read(const std::string &path) const { return disk.dir.read(path.substr(disk.dir.path().size())); }
    // The status letters the client shows for a path (its first columns).
    std::string status(const std::string &path) const { return svn_run({"svn", "status", path + "@"}).substr(0, 7); }

    // Adds and commits the files of the working copy, each holding its name.
    void commit_files(const std::vector<std::string> &names)
    {
        PathList paths;
        for (const std::string &name : names) {
            write(wc("/" + name), name);
            paths.push_back(wc("/" + name));
        }
        svn.add(paths);
        // All the names go into one commit and so make one revision: 1 when this is the first
        // commit of a test. The log test looks for this message.
        svn.commit(paths, "files");
    }

    // Members are destroyed in reverse order, so the directory holding the working copy and the
    // scripts outlives the client and the repository.
    vko::testing::DiskVFS disk;
    vko::testing::SvnRepository repository;
    Subversion svn;
};

TEST(SubversionRenderings, QuotedListAndTargetsFile)
{
    // The blank after the last path is part of the form; the expected texts of failing commands
    // further down end in the same quote and blank.
    EXPECT_EQ(vko::quoted_list({"/w/a b", "/w/c"}), "\"/w/a b\" \"/w/c\" ");
    EXPECT_EQ(vko::quoted_list({}), "");

    // write_targets_file raises when the process has no virtual file system. This test has no
    // fixture to provide one, so it makes its own.
    vko::testing::DiskVFS disk;
    const std::string path = vko::write_targets_file({"/w/a b", "/w/x&y", "/w/c"});
    EXPECT_EQ(path, disk.dir / "temporary_path_list.txt");
    EXPECT_EQ(disk.dir.read("temporary_path_list.txt"), "/w/a b\r\n/w/x&y\r\n/w/c\r\n");
    // Rewritten by the next operation; a peg-revision sign keeps the path whole.
    vko::write_targets_file({"/w/d@2"});
    EXPECT_EQ(disk.dir.read("temporary_path_list.txt"), "/w/d@2@\r\n");

    for (const char *broken : {"/w/a\nb", "/w/a\rb"}) {
        SCOPED_TRACE(broken);
        // The good path comes first on purpose: a list is refused as a whole, even when an earlier
        // path could have been written.
        EXPECT_EQ(message_of<vko::ErrorWithCStack>([&] { vko::write_targets_file({"/w/ok", broken}); }),
                  std::string("Path with a line break cannot be handed to version control: ") + broken);
    }
    // The earlier content survives because the paths are checked while the text is built, before
    // the file is opened for writing and emptied.
    EXPECT_EQ(disk.dir.read("temporary_path_list.txt"), "/w/d@2@\r\n");
}

TEST(SubversionRenderings, RevisionsAreNumbersOrKeywords)
{
    // A number is limited by its length: 4294967295 has ten digits and passes, 12345678901 has
    // eleven and fails. "HEAD " fails because nothing is trimmed, and "1:2" because log() joins
    // the range itself from two ends checked separately.
    const std::pair<const char *, bool> cases[] = {
        {"0", true},       {"1234", true},  {"4294967295", true}, {"HEAD", true},   {"head", true},
        {"Base", true},    {"COMMITTED", true}, {"PREV", true},   {"", false},      {"-1", false},
        {"12a", false},    {"1:2", false},  {"HEAD ", false},     {"{2020-01-01}", false},
        {"12345678901", false}, {"--help", false}, {"1;rm", false},
    };
    for (const auto &[revision, valid] : cases) {
        SCOPED_TRACE(revision);
        EXPECT_EQ(vko::valid_revision(revision), valid);
    }
}

TEST_F(SubversionTest, NamesAndMessagesReachTheClientUnchanged)
{
    // Each name holds something another reading would change: a blank or '&' in a shell, a double
    // quote in a quoted command line, '@' as a peg revision, "%20" as an escaped blank.
    const std::vector<std::string> names = {"plain.txt", "with space & amp.txt", "quote\"d.txt", "at@sign.txt",
                                            "percent%20.txt"};
    PathList paths;
    for (const std::string &name : names) {
        write(wc("/" + name), name);
        paths.push_back(wc("/" + name));
    }
    EXPECT_EQ(svn.add(paths), 0);
    // The '/' binds tighter than '+', so the closing quote and blank belong to the file name's
    // literal. The logged text names the targets file and not the paths in it.
    EXPECT_EQ(vko::testing::ScriptTestEnvironment::count_lines_starting(
                  "INF|svn add -N --force --targets \"" + disk.dir / "temporary_path_list.txt\" "),
              1u);
    // A shell would run the parts in $( ) and backticks, and the line break would end the command.
    // As one element of the argument vector the message arrives whole.
    const std::string message = "say \"hi\" & bye\n-m second line; $(true) `x` 'q'";
    EXPECT_EQ(svn.commit(paths, message), 0);

    // The expected listing is in name order, not in the order the paths were added.
    EXPECT_EQ(repository.changed_paths(), "A /at@sign.txt\nA /percent%20.txt\nA /plain.txt\nA /quote\"d.txt\n"
                                          "A /with space & amp.txt\n");
    EXPECT_EQ(repository.last_message(), message + "\n");
    for (const std::string &path : paths) {
        SCOPED_TRACE(path);
        EXPECT_EQ(svn.revision(path), "1");
        EXPECT_TRUE(svn.is_versioned(path));
        // The client prints nothing for an unmodified versioned file, so an empty text means the
        // commit left nothing pending.
        EXPECT_EQ(status(path), "");
    }
}

TEST_F(SubversionTest, QueriesAnswerWhatTheClientKnows)
{
    // Builds revision 1 with the message "files" and revision 2 with "second"; new.txt is written
    // but never added, so it stands for an unversioned file.
    commit_files({"a.txt"});
    write(wc("/a.txt"), "second");
    svn.commit({wc("/a.txt")}, "second");
    write(wc("/new.txt"), "new");

    EXPECT_EQ(svn.url(wc()), repository.url());
    EXPECT_EQ(svn.url(wc("/a.txt")), repository.url() + "/a.txt");
    // The working copy's revision of the path, not the repository's.
    EXPECT_EQ(svn.revision(wc("/a.txt")), "2");
    // A commit moves only the committed file to the new revision. The directory keeps the one it
    // was checked out at until the update below, so one working copy can hold both 2 and 0.
    EXPECT_EQ(svn.revision(wc()), "0");
    svn.update({wc()});
    EXPECT_EQ(svn.revision(wc()), "2");

    EXPECT_TRUE(svn.is_versioned(wc("/a.txt")));
    EXPECT_TRUE(svn.is_versioned(repository.url() + "/a.txt"));
    EXPECT_FALSE(svn.is_versioned(wc("/new.txt")));
    EXPECT_FALSE(svn.is_versioned(repository.url() + "/new.txt"));
    EXPECT_FALSE(svn.is_versioned(wc("/missing")));
    // Unlike url(), revision() does not raise when the client fails: an empty text stands for an
    // unversioned and for a missing path alike.
    EXPECT_EQ(svn.revision(wc("/new.txt")), "");
    EXPECT_EQ(svn.revision(wc("/missing")), "");

    // Giving the later revision first makes the client list the newest entry first, which is why
    // "second" has to come before "files".
    const std::string log = svn.log(wc("/a.txt"), "2", "1");
    EXPECT_EQ(log, svn_run({"svn", "log", wc("/a.txt"), "--revision", "2:1"}));
    EXPECT_NE(log.find("second"), std::string::npos);
    EXPECT_LT(log.find("second"), log.find("files"));
    EXPECT_EQ(vko::testing::ScriptTestEnvironment::count_lines_starting("INF|svn log \"" + wc("/a.txt") +
                                                                         "\" --revision 2:1"),
              1u);
    EXPECT_EQ(svn.log(wc("/new.txt"), "1", "HEAD"), "");
    // A range the client must not see is refused before anything runs.
    EXPECT_EQ(svn.log(wc("/a.txt"), "1", "2 --verbose"), "");
    EXPECT_EQ(svn.log(wc("/a.txt"), "-r5", "2"), "");
    EXPECT_EQ(vko::testing::ScriptTestEnvironment::count_lines_starting("ERR|Invalid revision range "), 2u);
    // The two runs are those for a.txt and new.txt. The refused ranges add none, because log()
    // returns before execute_command writes its INF line.
    EXPECT_EQ(vko::testing::ScriptTestEnvironment::count_lines_starting("INF|svn log "), 2u);
    // A path that looks like an option is still a path.
    write(disk.dir / "list", wc("/a.txt"));
    // The list file exists and names a versioned file, so a client taking this as an option would
    // answer for a.txt and the path would look versioned. With "./" in front it names a file that
    // does not exist.
    const std::string option = "--targets=" + disk.dir / "list";
    EXPECT_FALSE(svn.is_versioned(option));
    EXPECT_EQ(svn.revision(option), "");
    // So is a message.
    write(wc("/a.txt"), "third");
    svn.commit({wc("/a.txt")}, "-F /etc/hostname");
    EXPECT_EQ(repository.last_message(), "-F /etc/hostname\n");
}

TEST_F(SubversionTest, LocksOfThisAndOtherWorkingCopies)
{
    commit_files({"index.xml", "other.xml"});
    const std::string other = disk.dir / "other";
    repository.check_out(other);
    const std::string here = wc("/index.xml"), there = other + "/index.xml";

    // With no paths the loop never runs and the answer is true without starting a client, so a
    // caller must not read it as a lock being held.
    EXPECT_TRUE(svn.is_locked({})) << "nothing to ask about";
    EXPECT_FALSE(svn.is_locked({here}));
    EXPECT_EQ(svn.lock({here}), 0);
    EXPECT_TRUE(svn.is_locked({here}));
    // One unlocked path makes the answer false. Both orders are asked because the loop stops at
    // the first path that is not locked.
    EXPECT_FALSE(svn.is_locked({here, wc("/other.xml")}));
    EXPECT_FALSE(svn.is_locked({wc("/other.xml"), here}));

    // Another working copy sees a lock that is not its own; its attempt is
    // an answer, not a failure.
    EXPECT_FALSE(svn.is_locked({there}));
    // The 0 does not mean the lock was obtained: lock() also returns it when the client's errors
    // speak only of foreign locks. Only is_locked, asked afterwards, tells whether this working
    // copy holds it.
    EXPECT_EQ(svn.lock({there}), 0);
    EXPECT_FALSE(svn.is_locked({there}));
    EXPECT_TRUE(svn.is_locked({here}));

    EXPECT_EQ(svn.unlock({here}), 0);
    EXPECT_FALSE(svn.is_locked({here}));
    EXPECT_EQ(svn.lock({there}), 0);
    EXPECT_TRUE(svn.is_locked({there}));
    // A lock broken from elsewhere is no longer held here.
    svn_run({"svn", "unlock", "--force", repository.url() + "/index.xml"});
    // The working copy still keeps its lock token; the answer changes because "status -u" asks the
    // repository, which no longer knows the lock.
    EXPECT_FALSE(svn.is_locked({there}));
}

TEST_F(SubversionTest, ConflictsResolveToTheLocalVersion)
{
    commit_files({"a.txt", "b.txt"});
    const std::string other = disk.dir / "other";
    repository.check_out(other);
    write(other + "/a.txt", "theirs\n");
    svn_run({"svn", "commit", "-q", "-m", "theirs", other + "/a.txt"});

    write(wc("/a.txt"), "mine\n");
    EXPECT_FALSE(svn.is_conflicted({wc("/a.txt")}));
    // The update succeeds although it leaves a conflict: with --non-interactive the client
    // postpones it. A caller has to ask is_conflicted afterwards.
    EXPECT_EQ(svn.update({wc("/a.txt")}), 0);
    EXPECT_TRUE(svn.is_conflicted({wc("/a.txt")}));
    EXPECT_FALSE(svn.is_conflicted({wc("/a.txt"), wc("/b.txt")}));
    EXPECT_TRUE(svn.is_conflicted({})) << "nothing to ask about";

    EXPECT_EQ(svn.resolve_using_mine({wc("/a.txt")}), 0);
    // The conflict markers are gone because the ".mine" copy went back over the file before it was
    // marked resolved.
    EXPECT_EQ(read(wc("/a.txt")), "mine\n");
    EXPECT_FALSE(svn.is_conflicted({wc("/a.txt")}));
    // The update had already moved the file's base to the other copy's revision, so the local text
    // counts as an ordinary modification and can be committed without another update.
    EXPECT_EQ(status(wc("/a.txt")), "M      ");
    EXPECT_EQ(svn.commit({wc("/a.txt")}, "mine"), 0);
    EXPECT_EQ(svn_run({"svn", "cat", repository.url() + "/a.txt"}), "mine\n");
}

TEST_F(SubversionTest, RemoveRevertAndUpdate)
{
    commit_files({"a.txt", "b.txt"});
    write(wc("/a.txt"), "changed");
    EXPECT_EQ(svn.revert({wc("/a.txt")}), 0);
    // commit_files wrote each file's own name into it, so the restored text is the name.
    EXPECT_EQ(read(wc("/a.txt")), "a.txt");

    EXPECT_EQ(svn.remove({wc("/b.txt")}), 0);
    EXPECT_EQ(status(wc("/b.txt")), "D      ");
    EXPECT_EQ(svn.commit({wc("/b.txt")}, "gone"), 0);
    EXPECT_EQ(repository.changed_paths(), "D /b.txt\n");

    const std::string other = disk.dir / "other";
    repository.check_out(other);
    write(other + "/a.txt", "from elsewhere");
    svn_run({"svn", "commit", "-q", "-m", "elsewhere", other + "/a.txt"});
    // The revert above left a.txt unmodified, so the incoming text replaces it without a conflict.
    EXPECT_EQ(svn.update({wc("/a.txt")}), 0);
    EXPECT_EQ(read(wc("/a.txt")), "from elsewhere");
}

TEST_F(SubversionTest, FailuresRaiseNamingTheWholeCommand)
{
    commit_files({"a.txt"});
    const std::string a = wc("/a.txt");
    EXPECT_EQ(message_of<vko::ErrorWithCStack>([&] { svn.unlock({a}); }),
              "Failure executing svn unlock --non-interactive \"" + a + "\" ");
    // A single path is quoted without a blank after it, so this text ends at the quote, unlike
    // those of the operations that take a list.
    EXPECT_EQ(message_of<vko::ErrorWithCStack>([&] { svn.url(disk.dir / "nowhere"); }),
              "Failure executing svn info \"" + disk.dir / "nowhere" + "\"");

    // A client that cannot be started fails every raising operation and
    // answers nothing to the others.
    Subversion missing(disk.dir / "no-such-client");
    const std::string client = disk.dir / "no-such-client";
    // A process that could not be started answers a negative code, which raises like any other
    // code but 0.
    EXPECT_EQ(message_of<vko::ErrorWithCStack>([&] { missing.update({a, wc("/b c")}); }),
              "Failure executing " + client + " update --non-interactive \"" + a + "\" \"" + wc("/b c") + "\" ");
    EXPECT_EQ(message_of<vko::ErrorWithCStack>([&] { missing.commit({a}, "m"); }),
              "Failure executing " + client + " commit --no-unlock --non-interactive -N --force-log -m \"m\" --targets \"" +
                  disk.dir / "temporary_path_list.txt\" ");
    EXPECT_EQ(message_of<vko::ErrorWithCStack>([&] { missing.is_locked({a}); }),
              "Failure executing " + client + " status -u \"" + a + "\"");
    // These three run without raising, so a client that cannot start looks the same to the caller
    // as a path the client does not know.
    EXPECT_EQ(missing.revision(a), "");
    EXPECT_EQ(missing.log(a, "1", "2"), "");
    EXPECT_FALSE(missing.is_versioned(a));
}

// A client whose answers are not what the real one says. The status
// readings take the columns only, so any client that answers with them
// serves (six characters with 'K' in the sixth place is a lock held here);
// other answers raise naming the command. The other readings answer nothing.
TEST_F(SubversionTest, StatusColumnsServeFromAnyClient)
{
    const std::string client = disk.dir / "odd-client";
    enum Reading { NO, YES, RAISES };
    struct Case {
        const char *answer;
        Reading locked;      // of " status -u "
        Reading conflicted;  // of " status "
        const char *revision;
        const char *url;     // empty: raises
    };
    // "     K" has five blanks and 'K' at index 5, the lock column, so it is locked. "Revision:
    // 12" starts with 'R', a valid item letter, but 'e' cannot stand in the second column, so a
    // status reading raises. In "Path: /w/Revision: 9" the label does not open its line, so the
    // revision is taken from the later line and is 3.
    const Case cases[] = {
        {"", NO, NO, "", ""},
        {"     K", YES, NO, "", ""},
        {"     O", NO, NO, "", ""},
        {"C", NO, YES, "", ""},
        {"C    K\n", YES, YES, "", ""},
        {"     K        1   /w/index.xml\n", YES, NO, "", ""},
        {"     K        1   /w/index.xml\nStatus against revision:      1\n", YES, NO, "", ""},
        {"Status against revision:      1\n", NO, NO, "", ""},
        {"svn: warning: something else\n", RAISES, RAISES, "", ""},
        {"     Q", RAISES, RAISES, "", ""},
        {"URL: \nRevision: 12\n", RAISES, RAISES, "12", ""},
        {"Path: x\nURL:  file:///r/a%20b \r\nRevision: 1234\r\n", RAISES, RAISES, "1234", "file:///r/a%20b"},
        {"Path: x\nURL: file:///r\nRevision: 12a\n", RAISES, RAISES, "", "file:///r"},
        {"Revision: 12", RAISES, RAISES, "12", ""},
        {"Path: /w/Revision: 9\nURL: file:///r/Revision: 9\nRevision: 3\n", RAISES, RAISES, "3",
         "file:///r/Revision: 9"},
    };
    // Turns one status question into a Reading. Only the start of the raised text is compared,
    // since the client's offending line follows it; any other kind of exception passes through and
    // fails the test.
    const auto reading = [&](const char *command, auto &&ask) {
        try {
            return ask() ? YES : NO;
        } catch (const vko::ErrorWithCStack &error) {
            const std::string expected = "Unexpected output of " + client + command + "\"" + wc() + "\"";
            EXPECT_EQ(std::string(error.what()).rfind(expected, 0), 0u) << error.what();
            return RAISES;
        }
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.answer);
        // The script ignores its arguments, so one answer serves both status commands and info. It
        // is an argument of printf and not its format, which keeps "%20" intact; standing in
        // single quotes, it must not contain one.
        write(client, std::string("#!/bin/sh\nprintf '%s' '") + c.answer + "'\n");
        ::chmod(client.c_str(), 0755);
        Subversion odd(client);
        EXPECT_EQ(reading(" status -u ", [&] { return odd.is_locked({wc()}); }), c.locked);
        EXPECT_EQ(reading(" status ", [&] { return odd.is_conflicted({wc()}); }), c.conflicted);
        EXPECT_EQ(odd.revision(wc()), c.revision);
        // An empty url expects the failure of url() itself: the script exits with 0, so the text
        // names the path and not the command.
        if (*c.url != '\0')
            EXPECT_EQ(odd.url(wc()), c.url);
        else
            EXPECT_EQ(message_of<vko::ErrorWithCStack>([&] { odd.url(wc()); }), "Failure retrieving url for " + wc());
    }
}

// Clients that fail in ways the real one does not: a lock refused without a
// word is a failure, not another working copy's lock, and an info that
// warns on standard error does not make a path versioned.
TEST_F(SubversionTest, FailingLocksAndWarningInfosAreNoAnswers)
{
    const std::string client = disk.dir / "odd-client";
    const std::string foreign = "svn: warning: W160035: Path /a is already locked by user x\n";
    const std::string not_obtained = "svn: E200009: One or more locks could not be obtained\n";
    struct Case {
        const char *what;
        std::string err;
        int code;
        bool lock_raises;
        bool versioned;
    };
    // lock() looks at the errors only when the code is not 0, and then needs at least one W160035
    // warning and no line beyond those and the closing E200009. The closing error alone therefore
    // raises. is_versioned needs both code 0 and an empty error stream, which only the plain
    // success gives.
    const Case cases[] = {
        {"silent failure", "", 1, true, false},
        {"only the closing error", not_obtained, 1, true, false},
        {"another working copy's lock", foreign + not_obtained, 1, false, false},
        {"another error among them", foreign + "svn: E170001: Authorization failed\n", 1, true, false},
        {"success", "", 0, false, true},
        {"success with a warning", "svn: warning: W155010: The node was not found.\n", 0, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        write(client, "#!/bin/sh\nprintf '%s' '" + c.err + "' >&2\nexit " + std::to_string(c.code) + "\n");
        ::chmod(client.c_str(), 0755);
        Subversion odd(client);
        const std::string raised = message_of<vko::ErrorWithCStack>([&] { odd.lock({wc()}); });
        // message_of answers "(nothing raised)" when the call returns normally, so one comparison
        // covers both outcomes.
        EXPECT_EQ(raised, c.lock_raises ? "Failure executing " + client + " lock --non-interactive \"" + wc() + "\" "
                                        : "(nothing raised)");
        EXPECT_EQ(odd.is_versioned(wc()), c.versioned);
    }
}

} // namespace
