/*
 * Exercises data-parallel batches from the cutting of ranges up to stealing between busy workers.
 * The slicers and the settings-driven policy are checked on their own first; later cases queue
 * jobs, wait, and compare counters that the jobs filled. The fixture switches off the work manager
 * that the settings would start, then builds one with a fixed number of workers, and takes both
 * down in reverse order. Jobs are plain functions, so they reach their state through the data and
 * context pointers, which must outlive the batch. Scheduling cases hold jobs on flags with time
 * limits and read thread states from /proc, so they need Linux.
 */
#include "veskox/threads/workmanager.h"

#include "veskox/utility/configfile.h"
#include "veskox/console/consoleserver.h"
#include "veskox/utility/error.h"
#include "veskox/crash/processorinfo.h"
#include "veskox/threads/threadmanager.h"
#include "platform/clock.h"
#include "platform/thread.h"
#include "tests/support/errortext.h"
#include "tests/support/kernelthreads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using vko::testing::use_settings;
using vko::workmanager::Range;
using vko::workmanager::Work;
using vko::workmanager::WorkManager;

// Drives a slicer as a batch would, from the empty slice [0,0), feeding back the slice it
// returned. The bound of 100 ends the loop for a slicer that never says it is done, so such a
// failure shows up as a wrong list and not as a hang.
std::vector<Range> slices_of(vko::workmanager::WorkSlicer &slicer, Range range)
{
    std::vector<Range> slices;
    Range slice{0, 0};
    while (slicer.next(slice, range) && slices.size() < 100)
        slices.push_back(slice);
    return slices;
}

// Joins slices into text such as "[0,4)[4,8)[8,10)", so that a failed comparison prints both
// complete lists.
std::string text_of(const std::vector<Range> &slices)
{
    std::string text;
    for (const Range &s : slices)
        text += "[" + std::to_string(s.begin) + "," + std::to_string(s.end) + ")";
    return text;
}

TEST(WorkSlicer, CutsRangesIntoJobs)
{
    // Granularity 0 and an empty range give no slice at all. The last row guards against 32-bit
    // wrapping: 4294967280 + 4294967280 wraps to 4294967264, which lies below the start of the
    // second slice, so the slicer has to clip to the range end without trusting that sum.
    const struct {
        uint32_t granularity; // 0xFFFFFFFF: the whole range
        uint32_t count;
        const char *slices;
    } cases[] = {
        {4, 10, "[0,4)[4,8)[8,10)"},
        {5, 10, "[0,5)[5,10)"},
        {1, 3, "[0,1)[1,2)[2,3)"},
        {100, 10, "[0,10)"},
        {0, 10, ""},
        {4, 0, ""},
        {0xFFFFFFF0u, 0xFFFFFFFFu, "[0,4294967280)[4294967280,4294967295)"},
    };
    for (const auto &c : cases) {
        vko::workmanager::WorkSlicerFixedGranularity slicer(c.granularity);
        EXPECT_EQ(text_of(slices_of(slicer, {0, c.count})), c.slices) << c.granularity << " " << c.count;
    }
    vko::workmanager::WorkSlicerWhole whole;
    EXPECT_EQ(text_of(slices_of(whole, {0, 10})), "[0,10)");
    EXPECT_EQ(text_of(slices_of(whole, {0, 0})), "");
}

// Settings text and what every worker described under it must have: its priority, and whether its
// mask is that of one logical processor or empty.
struct PolicyCase {
    const char *settings;
    int priority;
    bool pinned;
};

// The logical processors of the first cores, in the processor information's
// order.
std::vector<const vko::ProcessorInfo::LogicalProcessor *> processors_of_first_cores(long cores)
{
    const vko::ProcessorInfo &info = vko::ProcessorInfo::instance();
    std::vector<const vko::ProcessorInfo::LogicalProcessor *> processors;
    // A count above the number of cores is cut to what exists, and a zero or negative one gives an
    // empty list. The signed type matters: callers subtract from the core count, and on a one-core
    // machine 1 - 2 must stay -1.
    for (long core = 0; core < cores && core < static_cast<long>(info.cores.size()); ++core) {
        // A core holds indices into the processor information's own table, so the pointers
        // collected here refer to entries of that table and not to copies.
        for (uint32_t logical : info.cores[static_cast<size_t>(core)].logical_processors)
            processors.push_back(&info.logical_processors[logical]);
    }
    return processors;
}

TEST(PlatformThreadPolicy, WorkersFollowTheSettings)
{
    // A core count no machine reaches, which selects the processors of all cores.
    const auto all = processors_of_first_cores(1000000);
    const int processors = static_cast<int>(all.size());
    // A minimum of 0 cores keeps no core back, so one worker per logical processor is expected on
    // whatever machine runs the test. The priority names map to 0 to 4; "highest" is expected to
    // give 2, the same as "normal" and as no setting at all.
    const PolicyCase cases[] = {
        {"[all]\nworkmanager_min_cores = 0\n", 2, true},
        {"[all]\nworkmanager_min_cores = 0\nworkmanager_threads_pri = lowest\nworkmanager_set_affinity = false\n", 0,
         true},
        {"[all]\nworkmanager_min_cores = 0\nworkmanager_threads_pri = below_normal\nworkmanager_set_affinity = true\n",
         1, false},
        {"[all]\nworkmanager_min_cores = 0\nworkmanager_threads_pri = above_normal\nworkmanager_set_affinity = yes\n",
         3, true},
        {"[all]\nworkmanager_min_cores = 0\nworkmanager_threads_pri = time_critical\n", 4, true},
        {"[all]\nworkmanager_min_cores = 0\nworkmanager_threads_pri = normal\n", 2, true},
        {"[all]\nworkmanager_min_cores = 0\nworkmanager_threads_pri = highest\n", 2, true},
    };
    for (const PolicyCase &c : cases) {
        SCOPED_TRACE(c.settings);
        use_settings(c.settings);
        std::vector<vko::workmanager::WorkerDescription> workers;
        vko::workmanager::PlatformThreadPolicy().describe_workers(workers);
        ASSERT_EQ(workers.size(), static_cast<size_t>(processors));
        for (int i = 0; i < processors; ++i) {
            char name[64];
            // Names count from 1 and are padded to two digits: the first of eight workers is
            // vkoWorkerThread[01/08].
            std::snprintf(name, sizeof(name), "vkoWorkerThread[%02d/%02d]", i + 1, processors);
            EXPECT_EQ(workers[i].name, name);
            EXPECT_EQ(workers[i].priority, c.priority);
            // Worker i belongs to entry i of the list, so the order of the workers must follow the
            // cores and, within a core, its logical processors.
            if (c.pinned)
                EXPECT_TRUE(workers[i].affinity_mask == all[i]->mask) << i;
            else
                EXPECT_TRUE(workers[i].affinity_mask.empty()) << i;
        }
    }

    // The default keeps two cores for the rest of the process.
    use_settings("");
    std::vector<vko::workmanager::WorkerDescription> workers;
    vko::workmanager::PlatformThreadPolicy().describe_workers(workers);
    const long cores = static_cast<long>(vko::ProcessorInfo::instance().cores.size());
    // With eight cores the workers cover the logical processors of the first six; with two or
    // fewer the count passed is not positive and no worker is expected.
    EXPECT_EQ(workers.size(), processors_of_first_cores(cores - 2).size());
    use_settings("[all]\nworkmanager_min_cores = 100000\n");
    // Emptied so that the check below sees only what the next call adds, not the workers of the
    // default case.
    workers.clear();
    vko::workmanager::PlatformThreadPolicy().describe_workers(workers);
    EXPECT_TRUE(workers.empty());
    // Drops the settings so that they do not reach the tests that follow.
    vko::ConfigFile::destroy();
}

// The sum of a kernel over the items, in 64-bit integers so that any order
// of adding gives the same bits.
uint64_t item_value(uint32_t i)
{
    // Multiplication binds tighter than the exclusive or, so the product is mixed with the shifted
    // index. For i = 1 this is 2654435761 with bit 17 flipped, 2654304689. The sum over ten
    // million items exceeds 64 bits, and unsigned wrapping keeps it well defined and independent
    // of order.
    return uint64_t(i) * 2654435761u ^ (uint64_t(i) << 17);
}

// Shared by the jobs of one reduction: the total, and one visit counter per item. Atomics can be
// neither copied nor moved, so the vector gets its full size at construction and cannot grow.
struct Reduction {
    std::atomic<uint64_t> sum{0};
    std::vector<std::atomic<uint8_t>> visits;
    explicit Reduction(uint32_t count) : visits(count) {}
};

// Adds up its slice in a local variable and touches the shared total once per slice, which keeps
// threads from contending over it for each item. Relaxed order is enough for the visits, as they
// are read only after the batch was waited for.
void reduce_slice(const Range *slice, void *data, void *)
{
    auto *reduction = static_cast<Reduction *>(data);
    uint64_t partial = 0;
    for (uint32_t i = slice->begin; i < slice->end; ++i) {
        partial += item_value(i);
        reduction->visits[i].fetch_add(1, std::memory_order_relaxed);
    }
    reduction->sum.fetch_add(partial);
}

// Returns the total and reports through each_once whether every item was visited exactly once; a
// correct sum alone would not prove that. The reduction is declared before the batch, so it is
// destroyed after it and no job can outlive its data.
uint64_t parallel_sum(uint32_t count, uint32_t granularity, bool &each_once)
{
    Reduction reduction(count);
    Work work("reduction", 64);
    vko::workmanager::WorkSlicerFixedGranularity slicer(granularity);
    work.add(&reduction, count, &reduce_slice, nullptr, slicer);
    work.wait();
    each_once = true;
    for (const auto &v : reduction.visits)
        each_once = each_once && v.load() == 1;
    return reduction.sum.load();
}

TEST(WorkManagerReduction, ParallelSumIsTheSerialSumWithAndWithoutWorkers)
{
    constexpr uint32_t COUNT = 10000000;
    uint64_t serial = 0;
    for (uint32_t i = 0; i < COUNT; ++i)
        serial += item_value(i);

    // Three ways to run the same sum: with workers, with the manager switched off, and with more
    // cores demanded than the machine has. The last two must fall back to the calling thread and
    // give the same bits.
    for (const char *settings : {"[all]\nworkmanager_min_cores = 0\n", "[all]\nworkmanager_disabled = true\n",
                                 "[all]\nworkmanager_min_cores = 100000\n"}) {
        SCOPED_TRACE(settings);
        use_settings(settings);
        vko::ThreadManager threads("Main");
        const bool workers = WorkManager::instance() != nullptr;
        // Only the first settings text contains "= 0", so the text itself tells whether a manager
        // is expected.
        EXPECT_EQ(workers, std::string(settings).find("= 0") != std::string::npos);
        bool each_once = false;
        // Ten million items at 10000 per slice make 1000 jobs.
        EXPECT_EQ(parallel_sum(COUNT, 10000, each_once), serial);
        EXPECT_TRUE(each_once);
        vko::ConfigFile::destroy();
    }
}

// A fixed number of unpinned workers, whatever the machine.
class FixedPolicy : public vko::workmanager::ThreadPolicy {
public:
    explicit FixedPolicy(int count) : _count(count) {}
    // Appends workers with an empty mask, which leaves them unpinned, at priority 2.
    void describe_workers(std::vector<vko::workmanager::WorkerDescription> &workers) const override
    {
        for (int i = 0; i < _count; ++i)
            workers.push_back({"vkoTestWorker", vko::platform::CpuMask(), 2});
    }

private:
    int _count;
};

// Gives each test a manager with a known number of workers. Derived fixtures change the number by
// overriding workers(), which works because SetUp runs after construction, when virtual calls
// reach the derived class.
class WorkManagerTest : public ::testing::Test {
protected:
    virtual int workers() const { return 3; }
    void SetUp() override
    {
        // Keeps the thread manager from making a work manager of its own, so that the one built
        // below is the only one.
        use_settings("[all]\nworkmanager_disabled = true\n");
        threads = std::make_unique<vko::ThreadManager>("Main");
        manager = std::make_unique<WorkManager>(FixedPolicy(workers()));
    }
    void TearDown() override
    {
        // The work manager needs the thread manager, so its workers must have ended before the
        // thread manager goes.
        manager.reset();
        threads.reset();
        vko::ConfigFile::destroy();
    }

    std::unique_ptr<vko::ThreadManager> threads;
    std::unique_ptr<WorkManager> manager;
};

// Adds the slice's length to the item counter in data and, when a context is given, one to the job
// counter there. Having both tells how the items were spread over jobs.
void count_job(const Range *slice, void *data, void *context)
{
    static_cast<std::atomic<uint32_t> *>(data)->fetch_add(slice->end - slice->begin);
    if (context)
        static_cast<std::atomic<uint32_t> *>(context)->fetch_add(1);
}

// Cuts slices of growing size: 1, 2, 3, ... items.
class GrowingSlicer : public vko::workmanager::WorkSlicer {
public:
    // Keeps no state of its own: the next size is the previous slice's length plus one. From [0,0)
    // this gives [0,1), [1,3), [3,6), with the last slice clipped to the range end. One object can
    // therefore serve several batches.
    bool next(Range &slice, const Range &range) override
    {
        if (slice.end >= range.end)
            return false;
        const uint32_t size = slice.end - slice.begin + 1;
        slice = Range{slice.end, std::min(range.end, slice.end + size)};
        return true;
    }
};

// A fixed-granularity slicer that cuts differently: the batch must ask it.
class EveryOtherItem : public vko::workmanager::WorkSlicerFixedGranularity {
public:
    // The base class gets granularity 4, which the override never uses. A batch that took this for
    // a plain fixed-granularity slicer and computed the slices itself would run [0,4), [4,8) and
    // so on, and the comparison would fail.
    EveryOtherItem() : WorkSlicerFixedGranularity(4) {}
    bool next(Range &slice, const Range &range) override
    {
        // The slice [0,0) marks the first call; after that one item is skipped. For 20 items this
        // gives [0,1), [2,3) up to [18,19), ten jobs.
        const uint32_t begin = slice.end == 0 && slice.begin == 0 ? range.begin : slice.end + 1;
        if (begin >= range.end)
            return false;
        slice = Range{begin, begin + 1};
        return true;
    }
};

// Collects slices from jobs on several threads, hence the mutex around the vector.
struct ReceivedSlices {
    std::mutex mutex;
    std::vector<Range> slices;
};

void receive_slice(const Range *slice, void *data, void *)
{
    auto *received = static_cast<ReceivedSlices *>(data);
    std::lock_guard<std::mutex> lock(received->mutex);
    received->slices.push_back(*slice);
}

TEST_F(WorkManagerTest, JobsReceiveTheSlicersOwnSlices)
{
    vko::workmanager::WorkSlicerWhole whole;
    vko::workmanager::WorkSlicerFixedGranularity three(3);
    vko::workmanager::WorkSlicerFixedGranularity one(1);
    vko::workmanager::WorkSlicerFixedGranularity huge(0xFFFFFFFFu);
    GrowingSlicer growing;
    EveryOtherItem every_other;
    const struct {
        const char *name;
        vko::workmanager::WorkSlicer *slicer;
        uint32_t count;
    } cases[] = {
        {"whole", &whole, 20},     {"three", &three, 20},       {"one", &one, 20},
        {"huge", &huge, 20},       {"growing", &growing, 20},   {"every other", &every_other, 20},
        {"three of 1", &three, 1},
    };
    // Several rows make more jobs than the pool's 8 records, such as the 20 of granularity 1,
    // while the huge granularity must give the single slice [0,20).
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ReceivedSlices received;
        Work work("slices", 8);
        work.add(&received, c.count, &receive_slice, nullptr, *c.slicer);
        work.wait();
        // Jobs finish in any order; sorting by begin restores the slicer's order, since the slices
        // of one range have distinct begins.
        std::sort(received.slices.begin(), received.slices.end(),
                  [](const Range &a, const Range &b) { return a.begin < b.begin; });
        EXPECT_EQ(text_of(received.slices), text_of(slices_of(*c.slicer, {0, c.count})));
    }
}

// Traces where job records come from across several rounds of one batch; the counters are never
// reset, so each expectation builds on the one before.
TEST_F(WorkManagerTest, PoolRecordsFirstThenTheHeap)
{
    ASSERT_TRUE(manager->enabled());
    EXPECT_EQ(manager->worker_count(), 3u);
    std::atomic<uint32_t> items{0};
    std::atomic<uint32_t> jobs{0};
    Work work("pool", 3);
    // Slices [0,1) [1,3) [3,6) [6,10) [10,15): five jobs, five records.
    GrowingSlicer growing;
    work.add(&items, 15, &count_job, &jobs, growing);
    work.wait();
    EXPECT_EQ(items, 15u);
    EXPECT_EQ(jobs, 5u);
    // Five records against a pool of three leave two for the heap.
    EXPECT_EQ(work.overflow_count(), 2u);

    // The pool is not given back: a further round takes the heap only.
    work.add(&items, 3, &count_job, &jobs, growing);
    work.wait();
    EXPECT_EQ(work.overflow_count(), 4u);
    EXPECT_EQ(jobs, 7u);

    // The batch computes the slices of the two plain slicers: no records.
    vko::workmanager::WorkSlicerFixedGranularity one(1);
    vko::workmanager::WorkSlicerWhole whole;
    work.add(&items, 50, &count_job, &jobs, one);
    work.add(&items, 50, &count_job, &jobs, whole);
    work.wait();
    // The earlier 7 jobs, 50 of one item each and one for the whole range.
    EXPECT_EQ(jobs, 58u);
    EXPECT_EQ(work.overflow_count(), 4u);

    // Nothing to queue.
    vko::workmanager::WorkSlicerFixedGranularity none(0);
    work.add(&items, 5, &count_job, &jobs, none);
    work.add(&items, 0, &count_job, &jobs, one);
    work.add(&items, 0, &count_job, &jobs, growing);
    // Asked before the wait: adding no jobs must leave the batch finished, not pending for jobs
    // that never come.
    EXPECT_TRUE(work.is_finished());
    work.wait();
    EXPECT_EQ(jobs, 58u);
    EXPECT_EQ(work.overflow_count(), 4u);
}

// A pool of zero records and a null job function are refused with an exception whose text carries
// the failed condition; the second also names the batch.
TEST_F(WorkManagerTest, BatchErrorsOfTheCaller)
{
    using vko::testing::message_of;
    EXPECT_EQ(message_of<vko::ErrorWithCStack>([] { Work invalid("invalid", 0); }),
              "engine/veskox/veskox/utility/workmanager:33 pool_size != 0 Invalid pool size");
    Work work("no function", 4);
    vko::workmanager::WorkSlicerWhole whole;
    EXPECT_EQ(message_of<vko::ErrorWithCStack>([&] { work.add(nullptr, 10, nullptr, nullptr, whole); }),
              "engine/veskox/veskox/utility/workmanager:68 func != 0 No function specified for work no function");
}

// The number of jobs started and the slice begin at which a job throws.
struct FailingJobs {
    std::atomic<uint32_t> ran{0};
    uint32_t failing = 0;
};

void fail_one(const Range *slice, void *data, void *)
{
    auto *jobs = static_cast<FailingJobs *>(data);
    // Counted before the throw, so the failing job is included and a drained batch shows exactly
    // 100.
    jobs->ran.fetch_add(1);
    if (slice->begin == jobs->failing)
        throw std::runtime_error("job " + std::to_string(slice->begin) + " failed");
}

TEST_F(WorkManagerTest, AJobsExceptionIsRethrownFromTheWaitAfterTheBatchDrained)
{
    // The first, a middle and the last job, so that the failure meets the batch at different
    // stages of draining.
    for (uint32_t failing : {0u, 37u, 99u}) {
        FailingJobs jobs;
        jobs.failing = failing;
        Work work("failing", 16);
        vko::workmanager::WorkSlicerFixedGranularity one(1);
        work.add(&jobs, 100, &fail_one, nullptr, one);
        try {
            work.wait();
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error &e) {
            EXPECT_EQ(std::string(e.what()), "job " + std::to_string(failing) + " failed");
        }
        EXPECT_TRUE(work.is_finished());
        EXPECT_EQ(jobs.ran, 100u);
        // Reported once; the batch can be used again.
        std::atomic<uint32_t> items{0};
        work.add(&items, 10, &count_job, nullptr, one);
        EXPECT_NO_THROW(work.wait());
        EXPECT_EQ(items, 10u);
    }
}

// Holds the jobs of the destruction test back until the batch's destructor has logged its
// complaint. The destructor must therefore log first and wait afterwards; the other way round it
// would wait forever for jobs that only the log line sets free.
std::atomic<bool> release_blocked_jobs{false};

void release_on_incomplete_work(const std::string &channel, const std::string &line)
{
    if (channel == "ERR" && line.find("Trying to destroy incomplete work") != std::string::npos)
        release_blocked_jobs = true;
}

void blocked_job(const Range *slice, void *data, void *)
{
    while (!release_blocked_jobs)
        vko::platform::yield_thread();
    static_cast<std::atomic<uint32_t> *>(data)->fetch_add(slice->end - slice->begin);
}

TEST_F(WorkManagerTest, DestroyingAnUnfinishedBatchSaysSoAndWaitsForItsJobs)
{
    vko::ConsoleServer server;
    auto sink = std::make_unique<std::ostringstream>();
    // The server takes ownership of the stream; this pointer stays usable only as long as the
    // server keeps it.
    std::ostringstream *err = sink.get();
    server.add_channel_stream("ERR", std::move(sink));
    server.set_line_observer(&release_on_incomplete_work);

    release_blocked_jobs = false;
    std::atomic<uint32_t> items{0};
    {
        // The inner scope ends without a wait, so the destructor meets 20 blocked jobs. The
        // counter lives outside the scope because those jobs still write to it while the batch is
        // being destroyed.
        Work work("unfinished", 8);
        vko::workmanager::WorkSlicerFixedGranularity one(1);
        work.add(&items, 20, &blocked_job, nullptr, one);
    }
    // Exact only because the destructor returned after the last job had finished.
    EXPECT_EQ(items, 20u);
    EXPECT_EQ(err->str(), "ERR\tengine/veskox/veskox/utility/workmanager:52 is_finished() "
                          "Trying to destroy incomplete work: unfinished\n");
    server.set_line_observer(nullptr);
}

TEST_F(WorkManagerTest, ManyBatchesFromManyThreadsShareTheWorkers)
{
    // Each caller runs 200 rounds of 100 items, which makes the 20000 expected below. At 7 items
    // per slice a round has 15 jobs, the last with two items.
    constexpr int CALLERS = 6;
    std::atomic<uint32_t> totals[CALLERS];
    std::vector<std::thread> callers;
    for (int c = 0; c < CALLERS; ++c) {
        totals[c] = 0;
        callers.emplace_back([&, c] {
            for (int round = 0; round < 200; ++round) {
                Work work("shared", 4);
                vko::workmanager::WorkSlicerFixedGranularity slicer(7);
                work.add(&totals[c], 100, &count_job, nullptr, slicer);
                work.wait();
            }
        });
    }
    for (std::thread &t : callers)
        t.join();
    for (const auto &total : totals)
        EXPECT_EQ(total, 20000u);
    // A worker that lost the race for a job goes back to sleep, it does not
    // end.
    EXPECT_EQ(vko::testing::kernel_threads_named("vkoTestWorker").size(), 3u);
}

// Detects whether two different threads ran jobs: first holds the id of the thread that came
// first, 0 until then, and met is set by a thread with another id.
struct TwoThreads {
    std::atomic<uint32_t> first{0};
    std::atomic<bool> met{false};
    // Waiting ends for every job at once when no second thread comes.
    int64_t give_up_at = vko::platform::monotonic_nanoseconds() + 10 * vko::platform::MONOTONIC_FREQUENCY;
};

void meet_second_thread(const Range *, void *data, void *)
{
    auto *meeting = static_cast<TwoThreads *>(data);
    const uint32_t self = vko::ThreadManager::current_thread_id();
    uint32_t none = 0;
    // On success the exchange stores this thread's id and none stays 0. On failure none receives
    // the stored id, so the second comparison tells a second thread from the first one coming back
    // with another job.
    if (!meeting->first.compare_exchange_strong(none, self) && none != self)
        meeting->met = true;
    // Keeps the job and its thread occupied until the meeting, so one thread cannot work through
    // the batch alone before another has woken.
    while (!meeting->met && vko::platform::monotonic_nanoseconds() < meeting->give_up_at)
        vko::platform::sleep_seconds(0.001);
}

// Voluntary context switches of each thread of that name: a sleeper that
// was woken has one more.
std::vector<uint64_t> voluntary_switches_of(const std::string &name)
{
    std::vector<uint64_t> switches;
    for (const vko::testing::KernelThread &thread : vko::testing::kernel_threads_named(name)) {
        std::ifstream status("/proc/self/task/" + std::to_string(thread.id) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            // Matching at position 0 leaves out the line for nonvoluntary switches, which contains
            // the same words further in.
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                switches.push_back(std::stoull(line.substr(line.find(':') + 1)));
        }
    }
    return switches;
}

// The test workers' states, once all three sleep (or after five seconds).
// Each looks for work a moment longer after the last job, then sleeps.
std::string states_once_asleep()
{
    // Builds one state letter per worker, S being a sleeping thread in /proc. When the tries run
    // out the last letters are returned, so a failed comparison shows which state the workers were
    // in.
    std::string states;
    for (int tries = 0; tries < 5000 && states != "SSS"; ++tries) {
        vko::platform::sleep_seconds(0.001);
        states.clear();
        for (const vko::testing::KernelThread &worker : vko::testing::kernel_threads_named("vkoTestWorker"))
            states += worker.state;
    }
    return states;
}

// How many test workers have switched since, once all sleep again.
int workers_switched_since(const std::vector<uint64_t> &before)
{
    // Sleeping workers have finished switching, so the counts taken next are settled. They are
    // compared by position, which relies on the threads being listed in the same order both times.
    EXPECT_EQ(states_once_asleep(), "SSS");
    const std::vector<uint64_t> after = voluntary_switches_of("vkoTestWorker");
    int switched = 0;
    for (size_t i = 0; i < before.size() && i < after.size(); ++i)
        switched += after[i] != before[i];
    return switched;
}

TEST_F(WorkManagerTest, IdleWorkersSleep)
{
    std::atomic<uint32_t> items{0};
    Work work("before the rest", 4);
    vko::workmanager::WorkSlicerFixedGranularity one(1);
    work.add(&items, 100, &count_job, nullptr, one);
    work.wait();
    ASSERT_EQ(states_once_asleep(), "SSS");

    // Nothing wakes them while no work comes.
    const std::vector<uint64_t> asleep = voluntary_switches_of("vkoTestWorker");
    vko::platform::sleep_seconds(0.05);
    EXPECT_EQ(voluntary_switches_of("vkoTestWorker"), asleep);

    // A batch of one job wakes one of them at most.
    vko::workmanager::WorkSlicerWhole whole;
    work.add(&items, 10, &count_job, nullptr, whole);
    work.wait();
    // No switch at all is fine too: the waiting thread may have run the single job before a worker
    // got to it.
    EXPECT_LE(workers_switched_since(asleep), 1);

    // And they wake for the next batch: its jobs wait until a second thread
    // has joined in, which only a woken worker can be.
    TwoThreads meeting;
    // The caller runs a job inside wait and is held there, so the meeting can come about only
    // through a worker.
    work.add(&meeting, 8, &meet_second_thread, nullptr, one);
    work.wait();
    EXPECT_TRUE(meeting.met);
}

// Shared by two batches of one job each: the first job waits for the flag that the second one
// sets.
struct Handoff {
    std::atomic<bool> second_ran{false};
    const int64_t start = vko::platform::monotonic_nanoseconds();
    // The caller gives up waiting after five seconds, the first job after
    // ten, so that a failure neither hangs nor passes by the job's end.
    bool waited(int seconds) const
    {
        return vko::platform::monotonic_nanoseconds() - start > seconds * vko::platform::MONOTONIC_FREQUENCY;
    }
};

void wait_for_second_job(const Range *, void *data, void *)
{
    auto *handoff = static_cast<Handoff *>(data);
    while (!handoff->second_ran && !handoff->waited(10))
        vko::platform::sleep_seconds(0.001);
}

void run_second_job(const Range *, void *data, void *)
{
    static_cast<Handoff *>(data)->second_ran = true;
}

TEST_F(WorkManagerTest, AnIdleWorkerTakesOverTheShareOfABusyOne)
{
    // Both one-job batches are dealt to the same worker; the first keeps it
    // busy until the second has run, and the caller does not help before
    // that: another worker must take the second. All wait for offers.
    ASSERT_EQ(states_once_asleep(), "SSS");
    Handoff handoff;
    Work first("first", 4);
    Work second("second", 4);
    vko::workmanager::WorkSlicerWhole whole;
    first.add(&handoff, 1, &wait_for_second_job, nullptr, whole);
    second.add(&handoff, 1, &run_second_job, nullptr, whole);
    // Polls instead of calling wait, because wait would run the queued second job on this thread
    // and hide whether a worker took it.
    while (!handoff.second_ran && !handoff.waited(5))
        vko::platform::sleep_seconds(0.001);
    EXPECT_TRUE(handoff.second_ran);
    first.wait();
    second.wait();
}

// With one worker and the waiting caller only two threads can run jobs, which makes the runner of
// each slice predictable.
class OneWorkerTest : public WorkManagerTest {
protected:
    int workers() const override { return 1; }
};

// A worker held by a long job while a batch of four one-item jobs comes:
// two are dealt to the shared lane, two to the worker's.
struct BusyOwner {
    // Thread id of the held worker, 0 until its job has started.
    std::atomic<uint32_t> worker{0};
    std::atomic<bool> released{false};
    // Thread id that ran each of the four slices; 0 means not yet run, which the waiting thief
    // relies on.
    std::atomic<uint32_t> runner[4] = {};
    const int64_t start = vko::platform::monotonic_nanoseconds();

    bool waited(int seconds) const
    {
        return vko::platform::monotonic_nanoseconds() - start > seconds * vko::platform::MONOTONIC_FREQUENCY;
    }
};

void hold_the_worker(const Range *, void *data, void *)
{
    auto *busy = static_cast<BusyOwner *>(data);
    busy->worker = vko::ThreadManager::current_thread_id();
    while (!busy->released && !busy->waited(10))
        vko::platform::sleep_seconds(0.001);
}

// A thief running a slice of the worker's share lets the worker go, then
// waits until the rest of that share has run elsewhere.
void run_and_note_the_runner(const Range *slice, void *data, void *)
{
    auto *busy = static_cast<BusyOwner *>(data);
    const uint32_t self = vko::ThreadManager::current_thread_id();
    // Noted before any waiting, since the thief watches this entry for the other slice of the
    // share.
    busy->runner[slice->begin] = self;
    // Slices 0 and 1 come from the shared lane and need no handshake, nor does the worker running
    // its own share. Only a thief with slice 2 or 3 goes on.
    if (slice->begin < 2 || self == busy->worker)
        return;
    busy->released = true;
    // Pairs the two slices of the worker's share: 5 - 3 = 2 and 5 - 2 = 3. A thief that had taken
    // both would wait here until the time limit and then run the other itself, which the runner
    // check shows.
    const uint32_t other = 5 - slice->begin;
    while (busy->runner[other] == 0 && !busy->waited(5))
        vko::platform::sleep_seconds(0.001);
}

TEST_F(OneWorkerTest, AStealLeavesTheFrontOfABusyWorkersShareToIt)
{
    BusyOwner busy;
    Work holding("holding", 4);
    vko::workmanager::WorkSlicerWhole whole;
    holding.add(&busy, 1, &hold_the_worker, nullptr, whole);
    // The next batch may be added only once the worker is inside the holding job. The caller has
    // not called wait, so the id recorded can only be the worker's.
    while (busy.worker == 0 && !busy.waited(5))
        vko::platform::sleep_seconds(0.001);
    ASSERT_NE(busy.worker, 0u);

    // The waiting thread runs its own lane, then steals the back of the
    // worker's: the front stays for the worker once it is free.
    Work stolen("stolen", 4);
    vko::workmanager::WorkSlicerFixedGranularity one(1);
    stolen.add(&busy, 4, &run_and_note_the_runner, nullptr, one);
    // The caller runs 0 and 1, then steals 3, which frees the worker to run 2.
    stolen.wait();
    holding.wait();
    const uint32_t self = vko::ThreadManager::current_thread_id();
    EXPECT_EQ(busy.runner[0], self);
    EXPECT_EQ(busy.runner[1], self);
    EXPECT_EQ(busy.runner[2], busy.worker.load()) << "the steal took the whole share";
    EXPECT_EQ(busy.runner[3], self);
}

TEST_F(WorkManagerTest, DestructionRunsWhatIsStillQueued)
{
    std::atomic<uint32_t> items{0};
    auto work = std::make_unique<Work>("late", 4);
    vko::workmanager::WorkSlicerFixedGranularity one(1);
    work->add(&items, 50, &count_job, nullptr, one);
    // Queued jobs must run before the manager is gone. The batch is still alive here and must be
    // finished without anyone having waited for it.
    manager.reset();
    EXPECT_EQ(items, 50u);
    EXPECT_TRUE(work->is_finished());
    // Without a manager a batch runs at once, on the calling thread.
    work->add(&items, 5, &count_job, nullptr, one);
    // Checked before the wait: without a manager, add itself has already run the items.
    EXPECT_EQ(items, 55u);
    work->wait();
}

// As many workers as a 16-core machine gets, busy claiming at once.
class FifteenWorkersTest : public WorkManagerTest {
protected:
    int workers() const override { return 15; }
};

// How often each item was visited.
class Visits {
public:
    explicit Visits(size_t count) : _counts(count) {}
    std::atomic<uint32_t> *data() { return _counts.data(); }
    // The first items not visited exactly that often, as text.
    std::string faults(uint32_t expected) const
    {
        // Lists at most five items, such as "item 7 ran 2 times; ", so that a wide failure stays
        // readable. An empty text means every count was as expected. Meant to be called once the
        // batch has been waited for.
        std::string text;
        int listed = 0;
        for (size_t i = 0; i < _counts.size() && listed < 5; ++i) {
            const uint32_t count = _counts[i].load();
            if (count != expected) {
                text += "item " + std::to_string(i) + " ran " + std::to_string(count) + " times; ";
                ++listed;
            }
        }
        return text;
    }

private:
    std::vector<std::atomic<uint32_t>> _counts;
};

// Counts visits relative to the pointer it is given, so nested batches can pass a pointer into the
// middle of the counters and still use slices that start at 0.
void visit_items(const Range *slice, void *data, void *)
{
    auto *counts = static_cast<std::atomic<uint32_t> *>(data);
    for (uint32_t i = slice->begin; i < slice->end; ++i)
        counts[i].fetch_add(1, std::memory_order_relaxed);
}

TEST_F(FifteenWorkersTest, AMillionOneItemJobsEachRunOnce)
{
    constexpr uint32_t JOBS = 1000000;
    Visits visits(JOBS);
    Work work("million", 64);
    vko::workmanager::WorkSlicerFixedGranularity one(1);
    work.add(visits.data(), JOBS, &visit_items, nullptr, one);
    work.wait();
    EXPECT_EQ(visits.faults(1), "");
}

// Claims race hardest while runs are short and every thread claims at once:
// at the start and the end of each batch. Many small batches from several
// threads make thousands of such moments; a claim that two threads can make
// alike runs items twice.
TEST_F(FifteenWorkersTest, ClaimsStayExclusiveUnderContention)
{
    constexpr int CALLERS = 4;
    constexpr uint32_t ROUNDS = 150;
    constexpr uint32_t JOBS = 2000;
    // One entry per caller: each thread writes only its own, so no lock is needed, and the main
    // thread reads them after the joins.
    std::vector<std::string> faults(CALLERS);
    std::vector<std::thread> callers;
    for (int c = 0; c < CALLERS; ++c) {
        callers.emplace_back([&, c] {
            Visits visits(JOBS);
            vko::workmanager::WorkSlicerFixedGranularity one(1);
            for (uint32_t round = 1; round <= ROUNDS && faults[c].empty(); ++round) {
                Work work("contended", 16);
                work.add(visits.data(), JOBS, &visit_items, nullptr, one);
                work.wait();
                // The counters run on across rounds, so after round 3 each must stand at 3. The
                // first fault ends this caller's loop and is kept for the check below.
                faults[c] = visits.faults(round);
            }
        });
    }
    for (std::thread &caller : callers)
        caller.join();
    for (int c = 0; c < CALLERS; ++c)
        EXPECT_EQ(faults[c], "") << "caller " << c;
}

// Three levels: each outer job waits for a middle batch, each middle job for
// an inner batch of one-item jobs. Every level's waiting thread runs jobs
// meanwhile, so jobs of every level run on every thread.
constexpr uint32_t OUTER = 32;
constexpr uint32_t MIDDLE = 8;
constexpr uint32_t INNER = 500;
// Item 123 of middle job 0 in outer job 5: 40 * 500 + 123 = 20123. Middle job 0 is alone in its
// slice, as the growing slicer cuts 8 into [0,1), [1,3), [3,6) and [6,8); an exception there skips
// no other middle job.
constexpr uint32_t FAILING_LEAF = (5 * MIDDLE + 0) * INNER + 123;

void inner_level(const Range *slice, void *data, void *context)
{
    // Counted before the throw, so the failing leaf also shows one visit.
    visit_items(slice, data, nullptr);
    auto *base = static_cast<std::atomic<uint32_t> *>(context);
    // The context is the first counter of the whole test, so the pointer difference gives the
    // offset of this inner batch. For outer job 5 and middle job 0 it is 20000, and slice begin
    // 123 makes 20123. Testing only the begin suffices because inner slices hold one item.
    if (static_cast<std::atomic<uint32_t> *>(data) - base + slice->begin == FAILING_LEAF)
        throw std::runtime_error("leaf failed");
}

void middle_level(const Range *slice, void *data, void *context)
{
    auto *counts = static_cast<std::atomic<uint32_t> *>(data);
    for (uint32_t m = slice->begin; m < slice->end; ++m) {
        Work inner("inner", 16);
        vko::workmanager::WorkSlicerFixedGranularity one(1);
        // Passes the context on unchanged, so the innermost jobs can still work out their absolute
        // item number.
        inner.add(counts + m * INNER, INNER, &inner_level, context, one);
        inner.wait();
    }
}

void outer_level(const Range *slice, void *data, void *)
{
    auto *counts = static_cast<std::atomic<uint32_t> *>(data);
    for (uint32_t o = slice->begin; o < slice->end; ++o) {
        Work middle("middle", 4);
        GrowingSlicer growing;
        // Outer job o owns the 4000 counters from o * 4000 on. The unshifted pointer goes along as
        // the context, the common base for all levels.
        middle.add(counts + o * MIDDLE * INNER, MIDDLE, &middle_level, counts, growing);
        middle.wait();
    }
}

TEST_F(FifteenWorkersTest, NestedBatchesFromInsideJobs)
{
    Visits visits(OUTER * MIDDLE * INNER);
    Work outer("outer", 8);
    vko::workmanager::WorkSlicerFixedGranularity one(1);
    outer.add(visits.data(), OUTER, &outer_level, nullptr, one);
    // The failing leaf's exception passes each level's wait; every other
    // job still runs.
    try {
        outer.wait();
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(std::string(e.what()), "leaf failed");
    }
    // Holds only if an exception on one thread stops neither sibling jobs nor batches at other
    // levels.
    EXPECT_EQ(visits.faults(1), "");
}

// The policy's base class describes no workers here, so the manager exists but stays disabled, and
// add has to run the items on the calling thread before it returns.
TEST(WorkManagerPolicy, NoWorkersDescribedLeavesItDisabled)
{
    WorkManager manager{vko::workmanager::ThreadPolicy()};
    EXPECT_FALSE(manager.enabled());
    EXPECT_EQ(manager.worker_count(), 0u);
    std::atomic<uint32_t> items{0};
    Work work("synchronous", 4);
    vko::workmanager::WorkSlicerFixedGranularity one(1);
    work.add(&items, 9, &count_job, nullptr, one);
    EXPECT_EQ(items, 9u);
    work.wait();
}

} // namespace
