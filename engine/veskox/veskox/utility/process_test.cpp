/*
 * Starts real child processes through the run and capture helpers and checks their exit codes, the
 * text they print, the directory they run in and the descriptors they inherit. The process tests
 * use a fixture that gives them a fresh temporary directory, where a few leave files as evidence
 * of what the child did. The command line table at the end calls the splitter directly and starts
 * nothing. The commands rely on sh, head, tr and cat being installed, and the descriptor test
 * needs a mounted /proc.
 */
#include "veskox/utility/process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

class ProcessTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char pattern[] = "/tmp/vko_process_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        _dir = pattern;
    }
    void TearDown() override { fs::remove_all(_dir); }

    std::string _dir;
};

// Returns the whole content, or an empty string when the file cannot be opened. On a fifo the open
// waits for a writer and the read ends when the last writer closes.
std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST_F(ProcessTest, CaptureKeepsBothStreamsAndTheExitCode)
{
    // The code 3 is neither success nor the capture's start failure code -7, so it can only have
    // come from the script.
    const std::string script = "echo out; echo err >&2; exit 3";
    std::ostringstream out, err;
    EXPECT_EQ(vko::run_process_capture({"sh", "-c", script}, &out, &err), 3);
    EXPECT_EQ(out.str(), "out\n");
    EXPECT_EQ(err.str(), "err\n");

    // The same through a command line, split without a shell.
    std::ostringstream out2, err2;
    // The escaped quotes keep the script together as one argument. Without them sh would take the
    // bare word echo as its script and the rest as parameters.
    EXPECT_EQ(vko::run_process_capture("sh -c \"" + script + "\"", &out2, &err2, true), 3);
    EXPECT_EQ(out2.str(), "out\n");
    EXPECT_EQ(err2.str(), "err\n");
}

TEST_F(ProcessTest, CaptureOfLargeOutputOnBothStreamsDoesNotDeadlock)
{
    // 204800 bytes is more than a Linux pipe holds by default (64 KiB), so the child blocks in the
    // middle of its output unless somebody drains the pipe.
    const size_t size = 200 * 1024;
    // Left open at the end on purpose: the letter appended next is what tr turns the zero bytes
    // into, so fill + "o" prints 204800 times the letter o.
    const std::string fill = "head -c " + std::to_string(size) + " /dev/zero | tr '\\0' ";
    // Either stream filled first would stall a reader that drains only the other.
    for (const std::string &script : {fill + "e >&2; " + fill + "o; exit 3", fill + "o; " + fill + "e >&2; exit 3"}) {
        std::ostringstream out, err;
        EXPECT_EQ(vko::run_process_capture({"sh", "-c", script}, &out, &err), 3) << script;
        EXPECT_EQ(out.str(), std::string(size, 'o')) << script;
        EXPECT_EQ(err.str(), std::string(size, 'e')) << script;
    }
}

TEST_F(ProcessTest, CaptureOfASilentChildLeavesTheStreamsUntouched)
{
    std::ostringstream out, err;
    // Text put in beforehand shows that a capture without output neither clears nor replaces what
    // the stream already holds.
    out << "before";
    // No standard input: cat ends at once.
    EXPECT_EQ(vko::run_process_capture({"sh", "-c", "cat; exit 3"}, &out, &err), 3);
    EXPECT_EQ(out.str(), "before");
    EXPECT_EQ(err.str(), "");
    // Null streams are accepted: the output is dropped and the exit code still comes back.
    EXPECT_EQ(vko::run_process_capture({"sh", "-c", "echo dropped; exit 2"}, nullptr, nullptr), 2);
}

TEST_F(ProcessTest, MissingProgramGivesTheStartFailureCode)
{
    std::ostringstream out, err;
    // The two families differ in their failure code: -7 from the capturing calls, -1 from the
    // plain ones. An empty argument list or command line counts as a program that could not be
    // started.
    EXPECT_EQ(vko::run_process_capture({"/nonexistent/corvalen-tool"}, &out, &err), -7);
    EXPECT_EQ(vko::run_process_capture("corvalen-no-such-program --flag", &out, &err, false), -7);
    EXPECT_EQ(vko::run_process_capture(std::vector<std::string>{}, &out, &err), -7);
    EXPECT_EQ(vko::run_process_capture("", &out, &err, false), -7);
    EXPECT_EQ(vko::run_process({"/nonexistent/corvalen-tool"}, true), -1);
    // Even without waiting the caller learns that the start failed, so -1 here stands apart from
    // the 1 of a run that did start.
    EXPECT_EQ(vko::run_process({"/nonexistent/corvalen-tool"}, false), -1);
    EXPECT_EQ(vko::run_process("corvalen-no-such-program", false, false, true, nullptr), -1);
    // The program exists here; a working directory that cannot be entered is enough to fail the
    // start.
    EXPECT_EQ(vko::run_process({"true"}, true, "/nonexistent/dir"), -1);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), "");
}

TEST_F(ProcessTest, WaitedRunsAnswerTheExitCode)
{
    // The shell rows use what only a shell offers: the builtin exit, variables and $$. A child
    // ended by a signal answers 128 plus the signal number, so the shell that kills itself with
    // signal 9 gives 137.
    struct Case {
        std::string command_line;
        bool use_shell;
        int code;
    } cases[] = {
        {"exit 5", true, 5},
        {"test -n \"$HOME$PATH\"", true, 0},
        {"sh -c \"exit 6\"", false, 6},
        {"kill -9 $$", true, 128 + 9},
        {"true", false, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(vko::run_process(c.command_line, c.use_shell, true, true, nullptr), c.code) << c.command_line;
}

TEST_F(ProcessTest, WorkingDirectory)
{
    // The script names its file without a path, so finding it in _dir proves where the child ran.
    EXPECT_EQ(vko::run_process({"sh", "-c", "echo here > marker"}, true, _dir.c_str()), 0);
    EXPECT_EQ(read_file(_dir + "/marker"), "here\n");
    // The two spaces survive only if the line reaches the shell as written; splitting it and
    // joining the words again would leave one.
    EXPECT_EQ(vko::run_process("echo 'a  b' > quoted", true, false, true, _dir.c_str()), 0);
    EXPECT_EQ(read_file(_dir + "/quoted"), "a  b\n");
}

TEST_F(ProcessTest, UnwaitedRunAnswersOneOnceStarted)
{
    // The child blocks on the pipe until we read, so 1 came back while it ran.
    ASSERT_EQ(::mkfifo((_dir + "/fifo").c_str(), 0600), 0);
    EXPECT_EQ(vko::run_process({"sh", "-c", "echo started > fifo"}, false, _dir.c_str()), 1);
    // Opening the fifo for reading releases the child, and the read ends once the child closes its
    // end, so no separate wait is needed.
    EXPECT_EQ(read_file(_dir + "/fifo"), "started\n");
}

TEST_F(ProcessTest, ChildrenInheritOnlyTheStandardStreams)
{
    int fd = ::open("/dev/null", O_RDONLY);  // deliberately inheritable
    // Descriptors 0 to 2 are the ones a child keeps, so the probe must lie above them to mean
    // anything.
    ASSERT_GE(fd, 3);
    // $$ is the shell's own process id, so the child looks into its own descriptor table; the
    // answer 1 from test means the descriptor is absent.
    std::string check = "test -e /proc/$$/fd/" + std::to_string(fd);
    EXPECT_EQ(vko::run_process({"sh", "-c", check}, true), 1);
    std::ostringstream out;
    EXPECT_EQ(vko::run_process_capture({"sh", "-c", check}, &out, nullptr), 1);
    ::close(fd);
}

TEST(CommandLine, SplitWithoutAShell)
{
    // Quotes may open in the middle of a word, and an empty pair still makes an argument. In the
    // copy row the backslash before the last quote escapes it, so the quoted part never closes and
    // runs to the end of the line with a literal quote.
    struct Case {
        const char *line;
        std::vector<std::string> args;
    } cases[] = {
        {"", {}},
        {"   \t ", {}},
        {"tool", {"tool"}},
        {"  tool  a\tb ", {"tool", "a", "b"}},
        {"tool \"a b\" c", {"tool", "a b", "c"}},
        {"tool pre\"fix mid\"post", {"tool", "prefix midpost"}},
        {"tool \"\" x", {"tool", "", "x"}},
        {"tool \\\"quoted\\\"", {"tool", "\"quoted\""}},
        {"copy C:\\game\\a.txt \"D:\\dir with space\\\"", {"copy", "C:\\game\\a.txt", "D:\\dir with space\""}},
        {"tool $(rm -rf x) ;|&", {"tool", "$(rm", "-rf", "x)", ";|&"}},
        {"tool \"unterminated arg", {"tool", "unterminated arg"}},
        {"sh -c \"exit 7\"", {"sh", "-c", "exit 7"}},
        {"a\\b \\\\x", {"a\\b", "\\\\x"}},          // backslashes before no quote stay
        {"\"a\\\"b\"", {"a\"b"}},                    // an odd run escapes the quote
        {"\"a\\\\\" b", {"a\\", "b"}},              // an even run is halved, the quote closes
        {"\"say \"\"hi\"\"\"", {"say \"hi\""}},     // a doubled quote inside quotes is one quote
        {"'exit 7'", {"'exit", "7'"}},                 // single quotes are plain characters
    };
    for (const Case &c : cases)
        EXPECT_EQ(vko::split_command_line(c.line), c.args) << c.line;
}

} // namespace
