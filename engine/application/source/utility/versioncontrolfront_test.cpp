/*
 * Compares the front's answers with a real svn client on a scratch repository holding two
 * revisions of one file. It also checks the instance's lifetime: none before the front is made,
 * the front itself while it lives, and none after it is destroyed.
 */
#include "utility/versioncontrolfront.h"

#include "tests/support/diskvfs.h"
#include "tests/support/errortext.h"
#include "tests/support/scripttesting.h"
#include "tests/support/svnrepository.h"
#include "veskox/config/subversion.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace {

using vko::testing::svn_run;

// The client's texts go to the captured log.
class VersionControlFront : public vko::testing::ScriptTest {};

TEST_F(VersionControlFront, AnswersWhatTheSvnClientAnswers)
{
    vko::testing::DiskVFS disk;
    vko::testing::SvnRepository repository;
    const std::string wc = disk.dir / "wc";
    repository.check_out(wc);
    for (const char *message : {"first", "second"}) {
        std::ofstream(wc + "/a.txt") << message;
        // Only "first" begins with 'f': the file is added once, and the second commit just changes
        // it.
        if (message[0] == 'f')
            svn_run({"svn", "add", "-q", wc + "/a.txt"});
        svn_run({"svn", "commit", "-q", "-m", message, wc});
    }
    // Puts the working copy back at 1 while the repository is at 2, so the two cannot be confused
    // below.
    svn_run({"svn", "update", "-q", "-r", "1", wc});

    EXPECT_EQ(vko::VersionControlSystem::instance(), nullptr);
    {
        const std::unique_ptr<vko::VersionControlSystem> front = vko::create_version_control_front();
        EXPECT_EQ(vko::VersionControlSystem::instance(), front.get());

        // The checkout's revision, not the repository's newest.
        EXPECT_EQ(vko::application_revision(wc), "1");
        EXPECT_EQ(vko::application_revision(wc + "/a.txt"), "1");
        EXPECT_EQ(vko::application_revision(wc + "/missing"), "");
        const std::string log = vko::application_log(repository.url() + "/a.txt", "HEAD", "1");
        EXPECT_EQ(log, svn_run({"svn", "log", repository.url() + "/a.txt", "--revision", "HEAD:1"}));
        // The range HEAD:1 runs backwards, so the newer message comes first.
        EXPECT_LT(log.find("second"), log.find("first"));
        // "2;x" is neither a number nor a keyword, so the log is empty.
        EXPECT_EQ(vko::application_log(wc, "1", "2;x"), "");
    }
    EXPECT_EQ(vko::VersionControlSystem::instance(), nullptr);
    // With the front gone, a request throws instead of returning an empty text.
    EXPECT_EQ(vko::testing::message_of<std::runtime_error>([&] { vko::application_revision(wc); }),
              "No version control system");
}

} // namespace
