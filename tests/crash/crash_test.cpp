// Runs vko_crash_child in a child process, one crash per test, and checks
// what it printed, what its crash callbacks recorded and how it ended.

#include "platform/process.h"
#include "veskox/crash/stackwalker.h"
#include "tests/support/sanitizers.h"

#include <gtest/gtest.h>

#include <chrono>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// ASan's own handlers would take these signals first; the crash handler is
// what is under test. Leak checking is pointless in a process that crashed.
const char *const CHILD_ASAN_OPTIONS =
    "ASAN_OPTIONS=handle_segv=0:handle_abort=0:handle_sigfpe=0:handle_sigbus=0:handle_sigill=0:"
    "allow_user_segv_handler=1:detect_leaks=0";

// run_child fills this by position, so the fields must keep this order or its braced initialiser
// has to change with them.
struct ChildRun {
    int exit_code = 0;
    std::string out;
    std::string err;
    std::string record;  // what the crash callbacks recorded
    double seconds = 0;  // from start to end
};

// A file that cannot be opened yields an empty string, not an error. A child that never recorded
// anything therefore looks the same as one with an empty record.
std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// mkdtemp replaces the X's in place, so the pattern must be a writable array and not a string
// literal. Tests run several children at once, and a directory per call keeps their records apart.
std::string make_temp_dir()
{
    char pattern[] = "/tmp/vko_crash_test_XXXXXX";
    const char *dir = mkdtemp(pattern);
    return dir ? dir : "/tmp";
}

// Runs the child to its end and collects what it left behind. The prefix goes before the child's
// own command line, which is how gdb is put in front of it.
ChildRun run_child(const std::string &mode, const std::vector<std::string> &prefix = {})
{
    std::string dir = make_temp_dir();
    std::string record = dir + "/record.txt";
    std::vector<std::string> argv = prefix;
    // The child must get exactly these two arguments. Its "divide" mode uses argc - 3 as the
    // divisor: with program, mode and record argc is 3, so it divides by 0; one more argument
    // would make that 1 and there would be no crash.
    argv.insert(argv.end(), {VKO_CRASH_CHILD, mode, record});
    vko::platform::ProcessOptions options;
    options.extra_env = {CHILD_ASAN_OPTIONS};
    options.timeout_ms = 120000;
    // The steady clock is not moved by changes to the system time. The span covers the whole run,
    // start-up and crash text included, so limits on it must leave room for both.
    const auto start = std::chrono::steady_clock::now();
    vko::platform::ProcessResult r = vko::platform::run_capture(argv, options);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ChildRun run{r.exit_code, r.out, r.err, read_file(record), seconds};
    // rmdir removes only an empty directory, so the record has to go first, after it was read. The
    // settings file that the console modes write beside it is removed by the child itself before
    // it crashes.
    std::remove(record.c_str());
    rmdir(dir.c_str());
    return run;
}

// Runs the child inside gdb with each command as its own -ex, in the given order. -batch makes gdb
// leave after the last one, and -nx keeps a user's gdb start-up files from changing the output
// that is parsed here.
ChildRun run_child_under_gdb(const std::string &mode, const std::vector<std::string> &commands)
{
    std::vector<std::string> prefix{"gdb", "-batch", "-nx", "-ex", "set debuginfod enabled off"};
    for (const std::string &c : commands) {
        prefix.push_back("-ex");
        prefix.push_back(c);
    }
    // Must come after all gdb options: gdb takes what follows as the program and its arguments,
    // which run_child appends.
    prefix.push_back("--args");
    return run_child(mode, prefix);
}

// An empty part is found in any text, so a check with recorded text as the part proves nothing
// unless that text is known not to be empty.
bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

// Streamed into the expectations, which evaluate it only when they fail, so a passing test does
// not pay for building the text.
std::string describe(const ChildRun &run)
{
    return "exit " + std::to_string(run.exit_code) + "\n--- stdout\n" + run.out + "\n--- stderr\n" + run.err +
           "\n--- record\n" + run.record;
}

// The common form of a frame from the crash text and one from gdb. Equality is exact, so both
// parsers must drop the parameters and the directory, and the line number stays text.
struct Frame {
    std::string function;  // without parameters
    std::string file;      // file name without directory
    std::string line;
    bool operator==(const Frame &o) const { return function == o.function && file == o.file && line == o.line; }
};

// gtest finds this through the argument's namespace and prints readable frames when two lists
// differ.
std::ostream &operator<<(std::ostream &out, const Frame &f)
{
    return out << f.function << " at " << f.file << ":" << f.line;
}

// The frame lines of the "Callstack:" section of a crash text.
std::vector<Frame> crash_text_frames(const std::string &text)
{
    std::vector<Frame> frames;
    size_t start = text.find("Callstack:\n\n");
    if (start == std::string::npos)
        return frames;
    std::istringstream in(text.substr(start + 12));
    std::string line;
    // "<file right-aligned in 30>  (<line>)<padding>  <function><padding>  "
    while (std::getline(in, line) && !line.empty()) {
        // For "      a.cpp  (12)  f(int)  " the positions are file_start 6, file_end 11, line_end
        // 16, function_start 19 and function_end 24, which cut out "a.cpp", "12" and "f(int)".
        size_t file_start = line.find_first_not_of(' ');
        size_t file_end = line.find("  (", file_start);
        size_t line_end = line.find(')', file_end);
        // A failed search gives npos, and a search starting at npos fails too, so these checks can
        // wait until all three are done. A line of another shape is skipped; only an empty line
        // ends the section.
        if (file_start == std::string::npos || file_end == std::string::npos || line_end == std::string::npos)
            continue;
        size_t function_start = line.find_first_not_of(' ', line_end + 1);
        size_t function_end = line.find_last_not_of(' ');
        if (function_start == std::string::npos)
            continue;
        frames.push_back({vko::without_parameters(line.substr(function_start, function_end + 1 - function_start)),
                          line.substr(file_start, file_end - file_start),
                          line.substr(file_end + 3, line_end - file_end - 3)});
    }
    return frames;
}

// The frames of gdb's "bt" that have a source position.
std::vector<Frame> gdb_frames(const std::string &output)
{
    std::vector<Frame> frames;
    std::istringstream in(output);
    std::string line;
    // "#3  0x... in name (arguments) at /path/file.cpp:123", the address
    // left out when the frame starts a line.
    while (std::getline(in, line)) {
        // Drops gdb's own messages and whatever the child printed in between.
        if (line.empty() || line[0] != '#')
            continue;
        size_t name_start = line.find("  ");
        size_t in_pos = line.find(" in ");
        if (name_start == std::string::npos)
            continue;
        // In "#1  0x55 in f (p=0x0) at /src/a.cpp:12" the text after the two blanks starts with
        // 0x, so the name begins after " in ", at 12. In "#0  f (...)" it begins right after the
        // blanks, at 4.
        name_start = line.compare(name_start + 2, 2, "0x") == 0 && in_pos != std::string::npos ? in_pos + 4
                                                                                             : name_start + 2;
        size_t name_end = line.find(" (", name_start);
        // Searched from the end, because the position closes the line while arguments before it
        // may hold the same characters. A last colon in front of " at " belongs to something else,
        // such as a qualified name, and the frame is skipped.
        size_t at = line.rfind(" at ");
        size_t colon = line.rfind(':');
        if (name_end == std::string::npos || at == std::string::npos || colon == std::string::npos || colon < at)
            continue;
        std::string file = line.substr(at + 4, colon - at - 4);
        // Without a slash rfind returns npos, and npos + 1 wraps to 0, which keeps the whole name.
        frames.push_back({line.substr(name_start, name_end - name_start), file.substr(file.rfind('/') + 1),
                          line.substr(colon + 1)});
    }
    return frames;
}

// Keeps the child's own functions and the crash filter that sits between thread_body and
// thread_start, in their order. Frames of system libraries and of main drop out, so they cannot
// make the two lists differ.
std::vector<Frame> ours_only(const std::vector<Frame> &frames)
{
    std::vector<Frame> result;
    // rfind from position 0 can match only at the start, which makes it a prefix test.
    for (const Frame &f : frames)
        if (f.function.rfind("crashchild::", 0) == 0 || f.function == "vko::run_with_crash_filter")
            result.push_back(f);
    return result;
}

// Turns each run of white space into one blank and drops it at both ends: "model name\t" becomes
// "model name". The keys of /proc/cpuinfo are padded with tabs and would not compare equal
// otherwise.
std::string collapse_blanks(const std::string &text)
{
    std::istringstream in(text);
    std::string word, result;
    while (in >> word)
        result += (result.empty() ? "" : " ") + word;
    return result;
}

// The "CPU" entry that /proc/cpuinfo implies: model name and the number of
// distinct cores among the processors this process may use.
std::string expected_cpu_prefix()
{
    cpu_set_t allowed;
    // The count covers only processors in the affinity mask, so under taskset or a restricted
    // container it is lower than the machine's.
    sched_getaffinity(0, sizeof(allowed), &allowed);
    std::ifstream in("/proc/cpuinfo");
    std::string line, model;
    int processor = -1;
    std::string physical, core;
    std::set<std::string> cores;
    // Enters the processor read so far. Hyperthreads share the physical and core id, so two
    // processors with "0/3" add one entry to the set. The initial -1 makes the call before the
    // first processor do nothing.
    auto finish = [&] {
        if (processor >= 0 && CPU_ISSET(processor, &allowed))
            cores.insert(physical + "/" + core);
    };
    while (std::getline(in, line)) {
        size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string key = collapse_blanks(line.substr(0, colon));
        std::string value = collapse_blanks(line.substr(colon + 1));
        if (key == "processor") {
            finish();
            processor = std::atoi(value.c_str());
            // Reset for each processor, so that one without id lines does not inherit those of the
            // one before; it counts as core 0/0.
            physical = core = "0";
        } else if (key == "model name") {
            model = value;
        } else if (key == "physical id") {
            physical = value;
        } else if (key == "core id") {
            core = value;
        }
    }
    // No further "processor" line follows the last block, so it is entered here.
    finish();
    return "\tCPU : " + model + " (" + std::to_string(cores.size()) + (cores.size() == 1 ? " core)" : " cores)");
}

TEST(Crash, NullDereferenceOnANamedThreadWritesTheCrashTextAndEndsTheProcess)
{
    if (!vko::testing::SIGNAL_CRASHES_SUPPORTED)
        GTEST_SKIP() << vko::testing::SIGNAL_CRASHES_SKIPPED;
    ChildRun run = run_child("null-thread");
    const std::string &text = run.record;

    // 255 tells the handler's exit from the child's own: 0 when main runs to its end, 2 without a
    // mode, 3 when the thread cannot be created, 4 when the console tool cannot connect.
    EXPECT_EQ(run.exit_code, 255) << describe(run);
    EXPECT_TRUE(contains(run.err, "[CrashHandler] An exception has occured: access violation (0xc0000005)\n"))
        << describe(run);
    // The rule follows the header directly, as an access violation has no message line. The C++
    // exception test expects one in between.
    EXPECT_EQ(text.rfind("Crash in application: access violation\n\n-------------------------------\n\nCallstack:\n\n",
                         0),
              0u)
        << describe(run);
    // The log callback received exactly the text that was printed.
    EXPECT_TRUE(!text.empty() && contains(run.err, text)) << describe(run);
    // The child names the thread "vkoCrashTest"; the crash text shows the name without its "vko".
    EXPECT_TRUE(contains(text, "\n-------------------------------\n\nCurrent thread: CrashTest\n")) << describe(run);
    EXPECT_TRUE(contains(text, "\n-------------------------------\n\nSystem information:\n")) << describe(run);
    EXPECT_TRUE(contains(text, expected_cpu_prefix())) << expected_cpu_prefix() << "\n" << describe(run);
    // The child sets this entry with an empty value, and then the name stands alone, without the "
    // : " that the CPU line has.
    EXPECT_TRUE(contains(text, "\tCrash test\n")) << describe(run);

    std::vector<Frame> frames = ours_only(crash_text_frames(text));
    // Optimised builds turn some calls into jumps; gdb then misses them too.
    ASSERT_GE(frames.size(), 3u) << describe(run);
    EXPECT_EQ(frames[0].function, "crashchild::fault_on_null");
    EXPECT_EQ(frames.back().function, "crashchild::thread_start");

    // gdb stops at the signal before the handler sees it, so "bt" shows the stack of the same
    // fault. The same program and mode must give equal functions, files and lines.
    ChildRun gdb = run_child_under_gdb("null-thread", {"run", "bt"});
    std::vector<Frame> expected = ours_only(gdb_frames(gdb.out));
    ASSERT_FALSE(expected.empty()) << describe(gdb);
    EXPECT_EQ(frames, expected) << describe(gdb);
}

TEST(Crash, UncaughtOutOfMemoryReportsTheRequestWithoutACallStack)
{
    ChildRun run = run_child("oom");
    EXPECT_EQ(run.exit_code, 255) << describe(run);
    EXPECT_TRUE(contains(run.err, "[CrashHandler] An exception has occured: C++ exception (0xe06d7363)\n"))
        << describe(run);
    EXPECT_TRUE(contains(run.err, "[CrashHandler] Exception information: Out of memory in the test heap\n\n"))
        << describe(run);
    // The size that throw_out_of_memory passes to the exception; the two must change together.
    EXPECT_TRUE(contains(run.err, "[CrashHandler] Requested bytes: 1234\n\n")) << describe(run);
    EXPECT_FALSE(contains(run.err, "Callstack:")) << describe(run);
    // The log callback gets only this short text, without header, stack or thread sections.
    EXPECT_EQ(run.record, "Out of memory");
}

TEST(Crash, UncaughtExceptionInAThreadBodyNamesItAndStartsAtTheThrow)
{
    ChildRun run = run_child("runtime-error-thread");
    // Must match the literal in throw_runtime_error. Its % sequences would come out changed if the
    // text were ever used as a printf format.
    const std::string message = "thread body failed: 100% of %s %n";
    EXPECT_EQ(run.exit_code, 255) << describe(run);
    EXPECT_TRUE(contains(run.err, "[CrashHandler] An exception has occured: C++ exception (0xe06d7363)\n"))
        << describe(run);
    EXPECT_TRUE(contains(run.err, "[CrashHandler] Exception information: " + message + "\n")) << describe(run);
    EXPECT_EQ(run.record.rfind("Crash in application: C++ exception\n" + message + "\n\n----", 0), 0u)
        << describe(run);
    EXPECT_TRUE(contains(run.err, run.record)) << "the text with its % signs reaches the output unchanged";
    EXPECT_TRUE(contains(run.record, "Current thread: CrashTest\n")) << describe(run);
    std::vector<Frame> frames = crash_text_frames(run.record);
    ASSERT_FALSE(frames.empty()) << describe(run);
    // The stack starts at the function that threw, not in the C++ runtime's code for throwing.
    EXPECT_EQ(frames[0].function, "crashchild::throw_runtime_error") << describe(run);
}

TEST(Crash, CallbacksRunInTheirOrderAndAFailingOneDoesNotStopTheNext)
{
    if (!vko::testing::SIGNAL_CRASHES_SUPPORTED)
        GTEST_SKIP() << vko::testing::SIGNAL_CRASHES_SKIPPED;
    ChildRun run = run_child("callbacks");
    EXPECT_EQ(run.exit_code, 255) << describe(run);
    // The exact match also proves what is absent. lock_callback and log_b are registered twice but
    // run once, and "information c" is missing because the callback before it threw. This mode
    // does not register record_crash_text, so the record holds only these markers.
    EXPECT_EQ(run.record, "lock\n"
                          "thread information\n"
                          "information a\n"
                          "information b throws\n"
                          "log a throws\n"
                          "log b\n"
                          "dump access violation\n"
                          "termination a throws\n"
                          "termination b\n")
        << describe(run);
    for (const char *place : {"AddInformation callback", "Log callback", "Termination callback"})
        EXPECT_TRUE(contains(run.err, std::string("Crash handler had an internal exception: ") + place + "\n"))
            << place << "\n" << describe(run);
    // A failing information callback ends the information part; the text
    // goes on without the callbacks after it.
    EXPECT_TRUE(contains(run.err, "thread information line\n")) << describe(run);
    EXPECT_TRUE(contains(run.err, "System information:\n")) << describe(run);
    EXPECT_TRUE(contains(run.err, "information a line\n")) << describe(run);
}

TEST(Crash, FaultInsideACallbackIsCaughtAndTheNextOneRuns)
{
    if (!vko::testing::SIGNAL_CRASHES_SUPPORTED)
        GTEST_SKIP() << vko::testing::SIGNAL_CRASHES_SKIPPED;
    ChildRun run = run_child("fault-in-callback");
    EXPECT_EQ(run.exit_code, 255) << describe(run);
    // log_faults writes its marker and then dereferences null inside the handler, so the second
    // line shows that the handler recovered from a fault and not just from an exception.
    EXPECT_EQ(run.record, "log faults\nlog b\n") << describe(run);
    EXPECT_TRUE(contains(run.err, "Crash handler had an internal exception: Log callback\n")) << describe(run);
}

struct FaultCase {
    const char *mode;
    const char *header;          // after "An exception has occured: "
    const char *first_function;  // of the call stack, or "" when there is none to check
    const char *thread;          // the "Current thread:" name
};

TEST(Crash, EachKindOfFaultIsNamedWithItsCode)
{
    if (!vko::testing::SIGNAL_CRASHES_SUPPORTED)
        GTEST_SKIP() << vko::testing::SIGNAL_CRASHES_SKIPPED;
    // The "abort" case names no first function, since its stack does not start in the child's
    // code. The thread of "int-thread" is given an empty name, which is reported as "<Unknown>".
    const FaultCase cases[] = {
        {"divide", "divide by zero (integer) (0xc0000094)", "crashchild::divide", "Main"},
        {"overflow-thread", "stack overflow (0xc00000fd)", "crashchild::recurse", "Deep"},
        {"abort", "unknown exception (0x40000015)", "", "Main"},
        {"terminate", "unknown exception (0x40000015)", "main", "Main"},
        {"int-thread", "C++ exception (0xe06d7363)", "crashchild::throw_int", "<Unknown>"},
    };
    // Children that crash take a while (symbols, the crash text); run them together.
    std::vector<ChildRun> runs(std::size(cases));
    std::vector<std::thread> threads;
    // The index is captured by value because the loop goes on while the thread runs. The results
    // were sized beforehand and each thread writes only its own element, so no lock is needed;
    // they are read after the joins.
    for (size_t i = 0; i < std::size(cases); ++i)
        threads.emplace_back([&, i] { runs[i] = run_child(cases[i].mode); });
    for (std::thread &t : threads)
        t.join();
    for (size_t i = 0; i < std::size(cases); ++i) {
        const FaultCase &c = cases[i];
        const ChildRun &run = runs[i];
        SCOPED_TRACE(c.mode);
        EXPECT_EQ(run.exit_code, 255) << describe(run);
        EXPECT_TRUE(contains(run.err, std::string("[CrashHandler] An exception has occured: ") + c.header + "\n"))
            << describe(run);
        // Cuts at the last " (", so "divide by zero (integer) (0xc0000094)" loses only the code
        // and keeps "(integer)".
        std::string name = std::string(c.header).substr(0, std::string(c.header).rfind(" ("));
        // No information line unless the thrown object has a message.
        EXPECT_EQ(run.record.rfind("Crash in application: " + name + "\n\n----", 0), 0u) << describe(run);
        EXPECT_TRUE(contains(run.record, std::string("Current thread: ") + c.thread + "\n")) << describe(run);
        std::vector<Frame> frames = crash_text_frames(run.record);
        ASSERT_FALSE(frames.empty()) << describe(run);
        if (c.first_function[0]) {
            EXPECT_EQ(frames[0].function, c.first_function) << describe(run);
        }
    }
}

TEST(Crash, WithoutThreadOrInformationCallbacksTheTextEndsWithTheCallStack)
{
    if (!vko::testing::SIGNAL_CRASHES_SUPPORTED)
        GTEST_SKIP() << vko::testing::SIGNAL_CRASHES_SKIPPED;
    // In this mode the child installs no thread names and removes the writer of the system
    // information.
    ChildRun run = run_child("bare");
    EXPECT_EQ(run.exit_code, 255) << describe(run);
    size_t stack = run.record.find("Callstack:\n\n");
    ASSERT_NE(stack, std::string::npos) << describe(run);
    // Each later section would open with a line of dashes, so none after the stack means nothing
    // follows it.
    EXPECT_EQ(run.record.find("-----", stack), std::string::npos) << describe(run);
    EXPECT_EQ(run.record.substr(run.record.size() - 2), "\n\n") << describe(run);
    EXPECT_EQ(crash_text_frames(run.record).front().function, "crashchild::fault_on_null") << describe(run);
}

// A console server may have nobody attached: the terminal still gets the
// whole crash, once, also when the server hands ERR to it; a tool that is
// attached gets it too, and only then does the handler pause for it.
TEST(Crash, WithAConsoleServerTheCrashTextStillReachesStandardError)
{
    const char *const modes[] = {"console-server", "console-tool", "console-stream"};
    std::vector<ChildRun> runs(std::size(modes));
    std::vector<std::thread> threads;
    for (size_t i = 0; i < std::size(modes); ++i)
        threads.emplace_back([&, i] { runs[i] = run_child(modes[i]); });
    for (std::thread &t : threads)
        t.join();
    const std::string header = "[CrashHandler] An exception has occured: C++ exception (0xe06d7363)\n";
    for (size_t i = 0; i < std::size(modes); ++i) {
        SCOPED_TRACE(modes[i]);
        const ChildRun &run = runs[i];
        EXPECT_EQ(run.exit_code, 255) << describe(run);
        EXPECT_TRUE(contains(run.err, header)) << describe(run);
        // Only the console-tool mode writes this marker, after the crash text, because its
        // callback is registered second. In the other modes this is npos, and the substr below
        // then takes the whole record.
        const size_t tool_part = run.record.find("--- the console tool received:\n");
        const std::string text = run.record.substr(0, tool_part);
        EXPECT_EQ(text.rfind("Crash in application: C++ exception\nthread body failed", 0), 0u) << describe(run);
        EXPECT_TRUE(contains(run.err, text)) << describe(run);
        // The first and the last occurrence coincide only if there is exactly one. The
        // console-stream mode would show two if both the handler and the ERR channel wrote to the
        // terminal.
        EXPECT_EQ(run.err.find(text), run.err.rfind(text)) << "written twice\n" << describe(run);
        EXPECT_EQ(run.err.find("An exception has occured"), run.err.rfind("An exception has occured"))
            << describe(run);
        // The handler's pauses (1, 1 and 2 s) let an attached tool read; with
        // none attached nobody waits for them.
        if (i == 1)
            EXPECT_GE(run.seconds, 4.0) << describe(run);
        else
            EXPECT_LT(run.seconds, 2.0) << describe(run);
        if (i == 1) {
            ASSERT_NE(tool_part, std::string::npos) << describe(run);
            const std::string received = run.record.substr(tool_part);
            EXPECT_TRUE(contains(received, "^ERR")) << received;
            EXPECT_TRUE(contains(received, header)) << received;
            EXPECT_TRUE(contains(received, text)) << received;
        }
    }
}

TEST(Crash, WithADebuggerAttachedTheHandlerStandsAside)
{
    // With these settings gdb passes the signal on instead of stopping, so the child's handler has
    // its chance to act. The run must still end by the signal itself.
    ChildRun run = run_child_under_gdb("null-thread", {"handle SIGSEGV nostop noprint pass", "run"});
    EXPECT_TRUE(contains(run.out, "terminated with signal SIGSEGV")) << describe(run);
    EXPECT_FALSE(contains(run.out + run.err, "An exception has occured")) << describe(run);
    // The child did register its recording callback, so an empty record means that no crash text
    // was handed out.
    EXPECT_EQ(run.record, "");
}

} // namespace
