/*
 * Runs real threads under a ThreadManager and checks them from several sides: the manager's own
 * answers, the lines on the console channels and the kernel's view of the process. Thread bodies
 * get their flags or a NameProbe through the argument pointer, and the tests steer them by polling
 * in steps of one millisecond. A ChannelLog is set up before the manager, so that it holds what is
 * logged from construction on. The crash tests build their manager in a child process and match
 * its exit code and error output.
 */
#include "veskox/threads/threadmanager.h"

#include "veskox/utility/configfile.h"
#include "veskox/console/consoleserver.h"
#include "veskox/utility/error.h"
#include "veskox/crash/processorinfo.h"
#include "veskox/threads/workmanager.h"
#include "platform/thread.h"
#include "tests/support/errortext.h"
#include "tests/support/kernelthreads.h"
#include "tests/support/sanitizers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using vko::testing::KernelThread;
using vko::testing::kernel_threads_named;
using vko::testing::last_allowed_processor;
using vko::testing::use_settings;

// Polls up to 5000 times with a millisecond between, so a failure takes at least five seconds to
// be reported while success returns at once.
bool no_thread_named_soon(const std::string &name)
{
    for (int tries = 0; tries < 5000; ++tries) {
        if (kernel_threads_named(name).empty())
            return true;
        vko::platform::sleep_seconds(0.001);
    }
    return false;
}

// Linux lists the process's live threads by kernel id under /proc/self/task; this works because
// the manager's ids are those same kernel ids.
bool thread_alive(uint32_t id)
{
    return std::filesystem::exists("/proc/self/task/" + std::to_string(id));
}

// A joined thread's task entry goes when the kernel reaps it, which can
// come a moment after the join returned on a busy machine.
bool thread_reaped(uint32_t id)
{
    for (int i = 0; i < 5000 && thread_alive(id); ++i)
        vko::platform::sleep_seconds(0.001);
    // Asked once more, since the loop ends both when the entry has gone and when the tries ran
    // out.
    return !thread_alive(id);
}

// Captures the lines of a channel while it lives.
class ChannelLog {
public:
    explicit ChannelLog(const char *channel)
    {
        // The server takes the stream over, so its address is noted before the move. That pointer
        // owns nothing and is only for reading the text back.
        auto sink = std::make_unique<std::ostringstream>();
        _text = sink.get();
        _server.add_channel_stream(channel, std::move(sink));
    }
    std::string text() const { return _text->str(); }

private:
    vko::ConsoleServer _server;
    std::ostringstream *_text;
};

class ThreadManagerTest : public ::testing::Test {
protected:
    // Without this the manager could start workers, and their threads would mix with the ones a
    // test makes and compares logs for.
    void SetUp() override { use_settings("[all]\nworkmanager_disabled = true\n"); }
    void TearDown() override { vko::ConfigFile::destroy(); }
};

// Only the exact lower-case prefix is dropped. The empty check is on the full name, so "vko" alone
// gives an empty string and not "<Unknown>".
TEST(ThreadDisplayName, DropsTheEnginePrefix)
{
    const struct {
        const char *name;
        const char *display;
    } cases[] = {
        {"", "<Unknown>"},
        {"vkoFileStreamer", "FileStreamer"},
        {"vkoWorkerThread[03/06]", "WorkerThread[03/06]"},
        {"vko", ""},
        {"VKOLoader", "VKOLoader"},
        {"Main", "Main"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(vko::thread_display_name(c.name), c.display) << c.name;
}

// Each step of priority is worth five nice values, and the sum is held to the range -20 to 19:
// lowest on a normal of 15 would be 25 and gives 19, time critical on -15 would be -25 and gives
// -20. Priorities outside 0 to 4, such as 7 and -1, count as normal.
TEST(ThreadPriority, MapsToNiceValuesAroundTheNormal)
{
    const struct {
        int priority;
        int normal;
        int nice;
    } cases[] = {
        {0, 0, 10}, {1, 0, 5}, {2, 0, 0}, {3, 0, -5}, {4, 0, -10},
        {7, 0, 0},  {-1, 0, 0}, {0, 15, 19}, {4, -15, -20}, {2, 3, 3},
    };
    for (const auto &c : cases)
        EXPECT_EQ(vko::ThreadManager::nice_for_priority(c.priority, c.normal), c.nice) << c.priority << " " << c.normal;
}

// The two fixed values pin the arithmetic at both ends of the number range: the highest number
// gives 0, and 0 gives 65536 - 25033 = 40503.
TEST(ThreadStackOffset, StaysBelowSixtyFourKilobytesAndDiffers)
{
    EXPECT_EQ(vko::ThreadManager::stack_offset(0xFFFFFFFFu), 0u);
    EXPECT_EQ(vko::ThreadManager::stack_offset(0), 65536u - 25033u);
    EXPECT_NE(vko::ThreadManager::stack_offset(0x1000), vko::ThreadManager::stack_offset(0x2000));
    for (uint32_t a = 0; a < 100000; a += 977)
        EXPECT_LT(vko::ThreadManager::stack_offset(a), 65536u);
}

uint32_t return_five(void *)
{
    return 5;
}

TEST_F(ThreadManagerTest, ThreadStartAndEndAreLoggedAndTheThreadIsReaped)
{
    ChannelLog inf("INF");
    uint32_t id = 0;
    {
        vko::ThreadManager manager("Main");
        id = manager.create_thread("vkoFive", &return_five, nullptr, vko::ThreadManager::PRIORITY_NORMAL, 0);
        ASSERT_NE(id, 0u);
    }
    // Nothing has to wait for the thread here: the manager's destructor did, so both lines are
    // complete once the block is left. The log keeps the full name, prefix included.
    EXPECT_EQ(inf.text(), "INF\t[ThreadManager] Creating thread vkoFive\n"
                          "INF\t[ThreadManager] Thread vkoFive exited\n");
    EXPECT_EQ(vko::ThreadManager::instance(), nullptr);
}

// Shared between a test and its thread. The id is stored after the name and the nice value, so a
// test that sees it set may read those two; the affinity is filled in only after the release and
// may be read once the thread has left the manager's list.
struct NameProbe {
    std::atomic<bool> release{false};
    std::atomic<uint32_t> id{0};
    std::string kernel_name;
    int nice = 0;
    vko::platform::CpuMask affinity;
};

uint32_t probe_and_wait(void *argument)
{
    auto *probe = static_cast<NameProbe *>(argument);
    char name[32] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof(name));
    probe->kernel_name = name;
    probe->nice = vko::platform::thread_nice(vko::platform::current_thread_id());
    // Stored last of the three, because a nonzero id tells the test that the fields above are
    // ready.
    probe->id = vko::platform::current_thread_id();
    while (!probe->release)
        vko::platform::sleep_seconds(0.001);
    // Read after the release, so that a mask set from outside while the thread was waiting shows
    // up.
    probe->affinity = vko::platform::current_thread_affinity();
    return 0;
}

TEST_F(ThreadManagerTest, NamesIdsAndAffinityOfRegisteredThreads)
{
    vko::ThreadManager manager("Main");
    EXPECT_EQ(manager.main_thread_id(), vko::ThreadManager::current_thread_id());
    EXPECT_EQ(manager.thread_name(manager.main_thread_id()), "Main");
    EXPECT_EQ(manager.thread_name(0), "<Unknown>");

    NameProbe probe;
    const uint32_t id = manager.create_thread("vkoLinearFileCacheWithALongName", &probe_and_wait, &probe,
                                              vko::ThreadManager::PRIORITY_NORMAL, 256 * 1024);
    ASSERT_NE(id, 0u);
    while (probe.id == 0)
        vko::platform::sleep_seconds(0.001);
    EXPECT_EQ(probe.id, id);
    // The kernel's 15 characters include the prefix, while the manager still gives the whole name
    // without it.
    EXPECT_EQ(probe.kernel_name, "vkoLinearFileCa");
    EXPECT_EQ(manager.thread_name(id), "LinearFileCacheWithALongName");

    // Pinned to the last processor the process may use.
    const vko::platform::CpuMask last = last_allowed_processor();
    ASSERT_FALSE(last.empty());
    // Must come before the release, since the probe reads its affinity as soon as it is let go.
    manager.set_thread_affinity(id, last);
    probe.release = true;
    // The id leaves the list only after the thread's function has returned, so this also makes the
    // probe's last field ready to read.
    while (manager.thread_name(id) != "<Unknown>")
        vko::platform::sleep_seconds(0.001);
    EXPECT_TRUE(probe.affinity == last);

    // Gone from the list: nothing to pin, nothing to name.
    manager.set_thread_affinity(id, last);
    EXPECT_EQ(manager.thread_name(id), "<Unknown>");
}

TEST_F(ThreadManagerTest, PrioritiesBecomeNiceValues)
{
    ChannelLog wrn("WRN");
    vko::ThreadManager manager("Main");
    const int normal = vko::platform::thread_nice(vko::ThreadManager::current_thread_id());
    // Linux lets a process raise a nice value freely but normally wants privilege to lower one;
    // running as root stands for that here.
    const bool may_raise = ::geteuid() == 0;

    const struct {
        int priority;
        int expected;
    } cases[] = {
        {vko::ThreadManager::PRIORITY_LOWEST, std::min(normal + 10, 19)},
        {vko::ThreadManager::PRIORITY_NORMAL, normal},
        {7, normal},
        {-1, normal},
        {vko::ThreadManager::PRIORITY_TIME_CRITICAL, may_raise ? std::max(normal - 10, -20) : normal},
    };
    for (const auto &c : cases) {
        NameProbe probe;
        // Released in advance: the nice value is taken before the wait, so the thread can run
        // straight through.
        probe.release = true;
        const uint32_t id = manager.create_thread("vkoPriority", &probe_and_wait, &probe, c.priority, 0);
        ASSERT_NE(id, 0u);
        // The probe lives for one round of the loop, so the thread has to be finished with it
        // before the round ends.
        while (manager.thread_name(id) != "<Unknown>")
            vko::platform::sleep_seconds(0.001);
        EXPECT_EQ(probe.nice, c.expected) << c.priority;
    }
    const std::string refusal = "[ThreadManager] The system refused to raise a thread's priority";
    // Checked both ways: the warning must appear without the privilege and must be missing with
    // it. Time critical is the only case in the table that asks for a lower nice value.
    EXPECT_EQ(wrn.text().find(refusal) != std::string::npos, !may_raise) << wrn.text();
}

uint32_t sleep_then_mark(void *argument)
{
    // Long enough that the manager is normally already being destroyed while the function still
    // runs.
    vko::platform::sleep_seconds(0.05);
    static_cast<std::atomic<bool> *>(argument)->store(true);
    return 0;
}

TEST_F(ThreadManagerTest, DestructionWaitsForRunningThreads)
{
    std::atomic<bool> finished{false};
    {
        vko::ThreadManager manager("Main");
        ASSERT_NE(manager.create_thread("vkoSleeper", &sleep_then_mark, &finished, 2, 0), 0u);
    }
    EXPECT_TRUE(finished);
}

uint32_t wait_for_release(void *argument)
{
    auto *release = static_cast<std::atomic<bool> *>(argument);
    while (!release->load())
        vko::platform::sleep_seconds(0.001);
    return 0;
}

// The flag stays false until the block is left, so the 0.05 second wait is certain to run out and
// destruction has to return without the thread.
TEST_F(ThreadManagerTest, DestructionGivesUpOnAStuckThreadAndSaysSo)
{
    ChannelLog wrn("WRN");
    std::atomic<bool> release{false};
    uint32_t id = 0;
    {
        vko::ThreadManager manager("Main", 0.05);
        id = manager.create_thread("vkoStuck", &wait_for_release, &release, 2, 0);
        ASSERT_NE(id, 0u);
    }
    EXPECT_EQ(wrn.text(), "WRN\t[ThreadManager] Thread vkoStuck did not exit within 0.05 seconds; it is left running\n");
    // It still ends cleanly on its own.
    release = true;
    // The thread polls a flag on this test's stack, so the test may not return before the thread
    // is gone.
    while (thread_alive(id))
        vko::platform::sleep_seconds(0.001);
}

TEST_F(ThreadManagerTest, AnOwnerWaitsForItsThreadAndTheThreadIsReaped)
{
    ChannelLog inf("INF");
    std::atomic<bool> release{false};
    vko::ThreadManager manager("Main");
    const uint32_t id = manager.create_thread("vkoOwned", &wait_for_release, &release, 2, 0);
    ASSERT_NE(id, 0u);
    // Giving up leaves the thread registered, which is why the same id can be waited for again
    // below.
    EXPECT_FALSE(manager.wait_for_thread(id, 0.02));  // still running: the bounded wait gives up
    EXPECT_TRUE(thread_alive(id));

    release = true;
    EXPECT_TRUE(manager.wait_for_thread(id));
    // Returned only once the function had ended and the thread was joined.
    EXPECT_NE(inf.text().find("[ThreadManager] Thread vkoOwned exited"), std::string::npos) << inf.text();
    EXPECT_TRUE(thread_reaped(id));
    EXPECT_EQ(manager.thread_name(id), "<Unknown>");
    // An id that is not (or no longer) registered has ended already.
    EXPECT_TRUE(manager.wait_for_thread(id, 0));
    // 0 is what create_thread returns on refusal, so an owner may pass on the id of a thread that
    // was never made.
    EXPECT_TRUE(manager.wait_for_thread(0, 0));
}

TEST_F(ThreadManagerTest, AThreadTheSystemRefusesIsLogged)
{
    ChannelLog err("ERR");
    vko::ThreadManager manager("Main");
    // A stack no system will map.
    EXPECT_EQ(manager.create_thread("vkoHuge", &return_five, nullptr, 2, size_t(1) << 56), 0u);
    EXPECT_EQ(err.text(), "ERR\t[ThreadManager] The system refused to create thread vkoHuge\n");
}

TEST_F(ThreadManagerTest, NoThreadLocalSlotLeftIsAnError)
{
    std::vector<uint32_t> taken;
    uint32_t slot = 0;
    // Takes slots until the process has none left, so that the number free afterwards is exactly
    // the number given back.
    while (vko::platform::allocate_tls_slot(slot))
        taken.push_back(slot);
    // Room for some but not all sixteen.
    for (int i = 0; i < 5; ++i) {
        vko::platform::free_tls_slot(taken.back());
        taken.pop_back();
    }
    // The manager needs sixteen slots and finds five. As the constructor throws, the destructor
    // does not run, yet no instance may remain registered.
    EXPECT_EQ(vko::testing::message_of<vko::ErrorWithCStack>([] { vko::ThreadManager manager("Main"); }),
              "engine/veskox/veskox/utility/threadmanager:983 _tls_indexes[i] != TLS_OUT_OF_INDEXES Cannot allocate TLS");
    EXPECT_EQ(vko::ThreadManager::instance(), nullptr);
    // Later tests in this process need free slots for their own managers.
    for (uint32_t s : taken)
        vko::platform::free_tls_slot(s);
}

TEST_F(ThreadManagerTest, CrashReportNamesTheThread)
{
    // No manager exists yet, and the report must still get a line rather than fail.
    std::ostringstream none;
    vko::ThreadManager::write_thread_information(1, none);
    EXPECT_EQ(none.str(), "Current thread: <Unknown>\n");

    vko::ThreadManager manager("Main");
    std::ostringstream main;
    vko::ThreadManager::write_thread_information(manager.main_thread_id(), main);
    EXPECT_EQ(main.str(), "Current thread: Main\n");

    NameProbe probe;
    const uint32_t id = manager.create_thread("vkoFileStreamer", &probe_and_wait, &probe, 2, 0);
    std::ostringstream streamer;
    vko::ThreadManager::write_thread_information(id, streamer);
    EXPECT_EQ(streamer.str(), "Current thread: FileStreamer\n");

    std::ostringstream information;
    vko::ThreadManager::write_information(information);
    EXPECT_EQ(information.str(), "");
    probe.release = true;
}

// The workers under their names, in the kernel's list and in ours.
TEST(ThreadManagerWorkers, WorkersAppearUnderTheirNames)
{
    // A minimum of 0 cores lets the workers start on a machine of any size.
    use_settings("[all]\nworkmanager_min_cores = 0\n");
    const int processors = static_cast<int>(vko::ProcessorInfo::instance().logical_processors.size());
    {
        vko::ThreadManager manager("Main");
        ASSERT_NE(vko::workmanager::WorkManager::instance(), nullptr);
        EXPECT_EQ(vko::workmanager::WorkManager::instance()->worker_count(), static_cast<size_t>(processors));

        std::vector<std::string> names;
        // "vkoWorkerThread" is exactly 15 characters, so the kernel cuts the numbering off and
        // shows all workers under this one name; the manager tells them apart by id.
        for (const KernelThread &worker : kernel_threads_named("vkoWorkerThread"))
            names.push_back(manager.thread_name(worker.id));
        // The kernel's order is not relied on. Padding to two digits makes text order follow the
        // numbers, so 02 comes before 10.
        std::sort(names.begin(), names.end());
        ASSERT_EQ(names.size(), static_cast<size_t>(processors));
        for (int i = 0; i < processors; ++i) {
            char expected[64];
            std::snprintf(expected, sizeof(expected), "WorkerThread[%02d/%02d]", i + 1, processors);
            EXPECT_EQ(names[static_cast<size_t>(i)], expected);
        }
    }
    // Reaped threads leave the kernel's list a moment after their join.
    EXPECT_TRUE(no_thread_named_soon("vkoWorkerThread"));
    vko::ConfigFile::destroy();
}

// Covers both reasons for having no workers: the switch itself, and a minimum of 100000 cores that
// the machine does not reach.
TEST(ThreadManagerWorkers, NoWorkersWhenSwitchedOffOrTooFewCores)
{
    for (const char *settings : {"[all]\nworkmanager_disabled = true\n", "[all]\nworkmanager_min_cores = 100000\n"}) {
        SCOPED_TRACE(settings);
        use_settings(settings);
        vko::ThreadManager manager("Main");
        EXPECT_EQ(vko::workmanager::WorkManager::instance(), nullptr);
        EXPECT_TRUE(kernel_threads_named("vkoWorkerThread").empty());
        vko::ConfigFile::destroy();
    }
}

} // namespace

namespace {

uint32_t throw_from_body(void *)
{
    throw std::runtime_error("worker body failed");
}

// Each call holds a 4096 byte frame, so a 256 KB stack is used up in at most 64 calls. The
// volatile array, read again after the inner call, keeps the compiler from turning the recursion
// into a loop.
__attribute__((noinline, no_sanitize("address", "undefined"))) int recurse(int depth)
{
    volatile char frame[4096];
    frame[0] = static_cast<char>(depth);
    if (depth < 0) // never: the stack runs out first
        return 0;
    return recurse(depth + 1) + frame[0];
}

uint32_t overflow_the_stack(void *)
{
    return static_cast<uint32_t>(recurse(0));
}

// Meant for a death test's child process. It never returns, so the process can end only through
// the crash, and the manager stays alive to name the thread.
[[noreturn]] void crash_on_an_engine_thread(const char *name, vko::ThreadManager::EntryFunction body)
{
    use_settings("[all]\nworkmanager_disabled = true\n");
    vko::ThreadManager manager("Main");
    manager.create_thread(name, body, nullptr, vko::ThreadManager::PRIORITY_NORMAL, 256 * 1024);
    for (;;)
        vko::platform::sleep_seconds(1);
}

// The crash handler is under test, not the sanitizers' own handlers; a
// process that crashed has no leaks worth reporting.
class ThreadManagerCrash : public ::testing::Test {
protected:
    void SetUp() override
    {
        // This style starts the test program anew for the child. The sanitizer reads its options
        // at program start, so the variable set below takes effect there and not in this process.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        const char *previous = std::getenv("ASAN_OPTIONS");
        // Kept apart from the text, so that an unset variable is later unset again and not left as
        // an empty one.
        _had_options = previous != nullptr;
        _options = previous ? previous : "";
        ::setenv("ASAN_OPTIONS",
                 "handle_segv=0:handle_abort=0:handle_sigbus=0:allow_user_segv_handler=1:detect_leaks=0", 1);
    }
    void TearDown() override
    {
        if (_had_options)
            ::setenv("ASAN_OPTIONS", _options.c_str(), 1);
        else
            ::unsetenv("ASAN_OPTIONS");
    }

private:
    bool _had_options = false;
    std::string _options;
};

// The pattern also fixes the order: the kind of crash, then the exception's own message, then the
// thread under its display name.
TEST_F(ThreadManagerCrash, AnExceptionLeavingAThreadBodyReachesTheCrashText)
{
    EXPECT_EXIT(crash_on_an_engine_thread("vkoThrower", &throw_from_body), testing::ExitedWithCode(255),
                "C\\+\\+ exception \\(0xe06d7363\\).*worker body failed.*Current thread: Thrower");
}

TEST_F(ThreadManagerCrash, AStackOverflowIsReportedFromTheThreadsSignalStack)
{
    if (!vko::testing::SIGNAL_CRASHES_SUPPORTED)
        GTEST_SKIP() << vko::testing::SIGNAL_CRASHES_SKIPPED;
    EXPECT_EXIT(crash_on_an_engine_thread("vkoDeep", &overflow_the_stack), testing::ExitedWithCode(255),
                "stack overflow \\(0xc00000fd\\).*Current thread: Deep");
}

} // namespace
