#include "veskox/threads/workmanager.h"

#include "veskox/threads/concurrent_containers.h"
#include "veskox/crash/processorinfo.h"
#include "veskox/utility/criticalsection.h"
#include "veskox/threads/threadmanager.h"
#include "veskox/utility/configfile.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"
#include "platform/clock.h"
#include "platform/thread.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <new>
#include <typeinfo>

// How jobs are claimed. Each add publishes its jobs once: the function, its
// arguments, the slicing, and the slice numbers dealt out in lanes, one per
// worker and one that other threads share, like a static loop's shares. A
// thread claims a run of slices from the front of its own lane with one
// compare-exchange and runs them; once its lane is empty it steals the back
// half of another. So while every thread takes part, each works on the same
// items batch after batch, and the share of one that does not is taken
// over. A thread's first run in a publication is one slice and the next
// doubles while a run takes less than RUN_TARGET_NANOSECONDS, so a claim
// costs little next to the work whatever a job costs; no run takes more
// than half of a lane, so the threads end together. When a thread is
// through with a publication it counts off all the jobs it ran there with
// one subtraction.
//
// The slices of WorkSlicerWhole and WorkSlicerFixedGranularity follow from
// the granularity. A slicer of another kind is asked for all of its slices
// in add, and each is kept in a job record from the batch's pool.
//
// Finding work: a publication is offered to each worker that was dealt
// slices, through a word of the worker's own that it watches while idle,
// and that worker is woken if it sleeps; a lane whose worker is busy is
// offered to another idle worker, which steals from it. Nothing else wakes
// a worker. Publications also hang on a list, newest first, for threads
// that missed an offer and for waiting threads that help other batches: so
// nested batches, the newest, are helped first. Taking an offer or joining
// from the list makes a thread a visitor of the publication until its claim
// fails; the first claim that fails marks it drained. Its batch's waiting
// thread claims from its own lane without joining; once the batch has
// finished, it withdraws the offers nobody took, takes the publications off
// the list and waits for the last visitor to leave before it reuses them.
// Waiting threads spin, then sleep on a progress count that new
// publications and finished batches move.

namespace vko::workmanager {

namespace {

constexpr char SOURCE[] = "engine/veskox/veskox/utility/workmanager";

// The lines and condition texts the batch checks report.
constexpr int POOL_SIZE_LINE = 33;
constexpr int INCOMPLETE_WORK_LINE = 52;
constexpr int NO_FUNCTION_LINE = 68;
constexpr int INVALID_WORK_LINE = 112;
constexpr char INVALID_WORK_CONDITION[] = "_remaing_jobs == 0"; // spelled so

// Processor pauses a thread spends looking for work before it sleeps: long
// enough to bridge the gaps between batches of a busy frame, short enough
// that an idle worker costs nothing.
constexpr int SPINS_BEFORE_SLEEP = 4000;

// A run that took less than this is followed by one twice as long.
constexpr int64_t RUN_TARGET_NANOSECONDS = 20000;

std::unique_ptr<WorkManager> work_manager;

int priority_setting()
{
    const std::string text = ConfigFile::get_string("workmanager_threads_pri");
    if (text == "lowest")
        return ThreadManager::PRIORITY_LOWEST;
    if (text == "below_normal")
        return ThreadManager::PRIORITY_BELOW_NORMAL;
    if (text == "above_normal")
        return ThreadManager::PRIORITY_ABOVE_NORMAL;
    if (text == "time_critical")
        return ThreadManager::PRIORITY_TIME_CRITICAL;
    return ThreadManager::PRIORITY_NORMAL;
}

template <class Ready> bool spin_for(Ready ready)
{
    for (int i = 0; i < SPINS_BEFORE_SLEEP; ++i) {
        if (ready())
            return true;
        platform::cpu_pause();
    }
    return ready();
}

// The slicers whose slices follow from a granularity: slice k is
// [k * granularity, k * granularity + granularity), cut at the count. The
// exact type is asked: a derived slicer may cut differently.
bool computed_granularity(const WorkSlicer &slicer, uint32_t count, uint32_t &granularity)
{
    if (typeid(slicer) == typeid(WorkSlicerWhole)) {
        granularity = count;
        return true;
    }
    if (typeid(slicer) == typeid(WorkSlicerFixedGranularity)) {
        granularity = static_cast<const WorkSlicerFixedGranularity &>(slicer).granularity();
        return true;
    }
    return false;
}

// Worker i claims from lane i; other threads share the last lane.
constexpr uint32_t NOT_A_WORKER = 0xFFFFFFFF;
thread_local uint32_t worker_number = NOT_A_WORKER;

// A lane holds the slices [next, end) in one word, so that one
// compare-exchange claims from it.
struct alignas(64) Lane {
    std::atomic<uint64_t> word{0};
};

uint64_t lane_word(uint32_t next, uint32_t end)
{
    return uint64_t(end) << 32 | next;
}

uint32_t lane_next(uint64_t word)
{
    return static_cast<uint32_t>(word);
}

uint32_t lane_end(uint64_t word)
{
    return static_cast<uint32_t>(word >> 32);
}

// Takes up to wanted slices from the front of the lane, and never more than
// half of them (but at least one), so that the rest can still be stolen.
bool take_front(Lane &lane, uint64_t wanted, uint32_t &begin, uint32_t &end)
{
    uint64_t word = lane.word.load(std::memory_order_relaxed);
    for (;;) {
        const uint32_t next = lane_next(word);
        const uint32_t last = lane_end(word);
        if (next >= last)
            return false;  // empty: the caller turns thief
        const uint32_t run = static_cast<uint32_t>(std::min<uint64_t>(wanted, std::max(1u, (last - next) / 2)));
        // The claim: [next, next + run) becomes this thread's in one step.
        // Relaxed: only slice numbers change hands here; the jobs were seen
        // when this thread found the publication.
        if (lane.word.compare_exchange_weak(word, lane_word(next + run, last), std::memory_order_relaxed)) {
            begin = next;
            end = next + run;
            return true;
        }
    }
}

struct alignas(16) JobRecord {
    JobRecord *self = nullptr;
    WorkFunction function = nullptr;
    Work::State *batch = nullptr;
    Range slice;
    void *data = nullptr;
    void *context = nullptr;
};

// The jobs of one add.
struct Publication {
    // Set before the publication is linked, fixed while it is.
    Work::State *batch = nullptr;
    WorkFunction function = nullptr;
    void *data = nullptr;
    void *context = nullptr;
    uint32_t slices = 0;
    uint32_t count = 0;
    uint32_t granularity = 0; // 0: the slices are in job records
    // Record k is pool_top[-1 - k] for the first pool_records, then the
    // batch's overflow list from overflow_first on.
    JobRecord *pool_top = nullptr;
    uint32_t pool_records = 0;
    uint32_t overflow_first = 0;
    // The batch's publications of this round, newest first.
    Publication *next_of_batch = nullptr;

    // The manager's list, under its lock.
    Publication *newer = nullptr;
    Publication *older = nullptr;
    bool linked = false;
    // Set by the first claim that found nothing left. The publication goes
    // off the list later, under the lock, when a join passes it or when its
    // batch settles.
    std::atomic<bool> drained{false};
    // Threads that joined and have not left.
    std::atomic<uint32_t> visitors{0};

    uint32_t lane_count = 0;
    std::unique_ptr<Lane[]> lanes;

    // Equal shares, counted from the last lane, so that the workers get the
    // slices of a batch smaller than the lanes and run them at once.
    void deal(uint32_t count_of_lanes)
    {
        if (count_of_lanes != lane_count) {
            lanes = std::make_unique<Lane[]>(count_of_lanes);
            lane_count = count_of_lanes;
        }
        const auto share = [&](uint64_t k) { return static_cast<uint32_t>(slices * k / lane_count); };
        for (uint32_t k = 0; k < lane_count; ++k)
            lanes[lane_count - 1 - k].word.store(lane_word(share(k), share(k + 1)), std::memory_order_relaxed);
    }
    bool dealt_to(uint32_t lane) const
    {
        const uint64_t word = lanes[lane].word.load(std::memory_order_relaxed);
        return lane_next(word) < lane_end(word);
    }
    Lane &own_lane() { return lanes[std::min(worker_number, lane_count - 1)]; }
    // Takes the back half of the first lane after the own one that holds
    // slices.
    bool steal(const Lane &own, uint32_t &begin, uint32_t &end);
};

bool Publication::steal(const Lane &own, uint32_t &begin, uint32_t &end)
{
    const uint32_t first = static_cast<uint32_t>(&own - lanes.get());
    for (uint32_t i = 1; i < lane_count; ++i) {
        Lane &victim = lanes[(first + i) % lane_count];
        uint64_t word = victim.word.load(std::memory_order_relaxed);
        while (lane_next(word) < lane_end(word)) {
            const uint32_t middle = lane_next(word) + (lane_end(word) - lane_next(word)) / 2;
            if (victim.word.compare_exchange_weak(word, lane_word(lane_next(word), middle),
                                                  std::memory_order_relaxed)) {
                begin = middle;
                end = lane_end(word);
                return true;
            }
        }
    }
    return false;
}

} // namespace

struct Work::State {
    // Jobs added and not yet counted off as finished.
    alignas(64) std::atomic<int64_t> remaining{0};

    // The pool's records, allocated when the first is taken; 0 when there
    // was no work manager at construction.
    alignas(64) uint32_t pool_size = 0;
    int64_t free_pool_records = 0;
    char *pool_block = nullptr;
    JobRecord *pool = nullptr;
    std::string name;
    // Job records from the heap, owned here.
    std::unique_ptr<concurrent_vector<JobRecord *>> overflow;

    // This round's publications, newest first: pushed by add, read by the
    // waiting thread.
    std::atomic<Publication *> publications{nullptr};
    std::vector<std::unique_ptr<Publication>> owned;
    // Publications of finished rounds, for the next adds.
    std::vector<Publication *> spare;

    std::atomic<bool> failed{false};
    std::exception_ptr exception;

    bool finished() const { return remaining.load() == 0; }
    Publication &new_publication();
    // The records start at the first 16-byte boundary above the block.
    void allocate_pool();
    JobRecord *take_record(bool &from_pool);
    // Asks the slicer for every slice and keeps each in a record.
    void record_slices(Publication &publication, WorkSlicer &slicer);
    JobRecord *record(const Publication &publication, uint64_t k) const;
    // Once finished: waits until no visitor is left and makes the round's
    // publications spare.
    void settle();
    void keep_exception();
    // Throws the kept exception, if any, and forgets it.
    void rethrow_kept_exception();
};

struct WorkManager::Core {
    struct Worker {
        std::string name;
        platform::CpuMask affinity_mask;
        int priority = ThreadManager::PRIORITY_NORMAL;
        uint32_t thread_id = 0;
        uint32_t number = 0;
        Core *core = nullptr;
        // SLEEPING while it sleeps or is about to; whoever wakes it sets it
        // back.
        alignas(64) std::atomic<uint32_t> sleep{AWAKE};
        // A publication handed to this worker, which counts among its
        // visitors already: idle workers watch only this word, not the list.
        std::atomic<Publication *> offer{nullptr};
        // Looking for work or asleep, not running jobs.
        std::atomic<bool> idle{false};
    };
    enum : uint32_t { AWAKE = 0, SLEEPING = 1 };

    std::vector<std::unique_ptr<Worker>> workers;
    // What made the workers and what ends them: it outlives the work manager.
    ThreadManager *threads = nullptr;
    // The workers start once enabled and end once exiting; both are set
    // under the lifecycle mutex.
    std::mutex lifecycle_mutex;
    std::condition_variable lifecycle_changed;
    std::atomic<bool> enabled{false};
    std::atomic<bool> exiting{false};

    CriticalSection list_lock;
    Publication *newest = nullptr;
    // Publications on the list and not drained: what waiting threads watch
    // for work to help with.
    alignas(64) std::atomic<uint32_t> live{0};

    alignas(64) std::atomic<uint32_t> progress{0};
    std::atomic<uint32_t> sleeping_waiters{0};

    void publish(Publication &publication);
    Publication *join();
    static void leave(Publication &publication) { publication.visitors.fetch_sub(1, std::memory_order_release); }
    // Once nothing is left to claim: idle threads stop looking at it.
    void drain(Publication &publication);
    void unlink_locked(Publication &publication);
    bool claim(Publication &publication, uint64_t wanted, uint32_t &begin, uint32_t &end);
    // Claims and runs runs of slices until none is left or stop() says so;
    // true when it ran any.
    template <class Stop> bool run_runs(Publication &publication, Stop stop);
    void finish_jobs(Work::State &batch, uint64_t jobs);
    static void wake(Worker &worker);
    // Hands the publication to each worker that was dealt slices, and for
    // each of those that is busy to another idle worker, which will steal
    // from it; wakes whom it hands it to.
    void offer(Publication &publication);
    static bool give(Worker &worker, Publication &publication);
    // Takes back the offers nobody took.
    void withdraw_offers(Publication &publication);
    void wake_waiters();
    void sleep_worker(Worker &worker);
    void sleep_waiter(const Work::State &batch);
    // Runs jobs, its own batch's first, until the batch has finished.
    void help_until_finished(Work::State &batch);
    void run_everything();
    void start_workers(const std::vector<WorkerDescription> &descriptions);
    // Tells the workers to end and waits until they have.
    void end_workers();
    static uint32_t worker_loop(void *argument);
};

void ThreadPolicy::describe_workers(std::vector<WorkerDescription> &) const {}

void PlatformThreadPolicy::describe_workers(std::vector<WorkerDescription> &workers) const
{
    const int priority = priority_setting();
    // Note the sense: "true" switches the pinning off.
    const bool pinned = ConfigFile::get_string("workmanager_set_affinity") != "true";
    const ProcessorInfo &processors = ProcessorInfo::instance();
    const long used_cores = static_cast<long>(processors.cores.size()) - ConfigFile::get_int("workmanager_min_cores", 2);

    const size_t first = workers.size();
    for (long core = 0; core < used_cores; ++core) {
        for (uint32_t logical : processors.cores[static_cast<size_t>(core)].logical_processors) {
            workers.push_back({std::string(), pinned ? processors.logical_processors[logical].mask : platform::CpuMask(),
                               priority});
        }
    }
    const size_t count = workers.size() - first;
    for (size_t i = 0; i < count; ++i) {
        char name[64];
        std::snprintf(name, sizeof(name), "vkoWorkerThread[%02d/%02d]", static_cast<int>(i + 1),
                      static_cast<int>(count));
        workers[first + i].name = name;
    }
}

bool WorkSlicerWhole::next(Range &slice, const Range &range)
{
    if (slice.end >= range.end)
        return false;
    slice = range;
    return true;
}

bool WorkSlicerFixedGranularity::next(Range &slice, const Range &range)
{
    const uint32_t a = slice.end;
    if (a < range.begin || a >= range.end)
        return false;
    const uint32_t b = range.end - a < _granularity ? range.end : a + _granularity;
    if (b == a)
        return false;
    slice = Range{a, b};
    return true;
}

WorkManager::WorkManager(const ThreadPolicy &policy) : _core(std::make_unique<Core>())
{
    std::vector<WorkerDescription> descriptions;
    policy.describe_workers(descriptions);
    if (!descriptions.empty()) {
        try {
            _core->start_workers(descriptions);
        } catch (...) {
            // The workers made so far wait for a start that will not come.
            _core->end_workers();
            throw;
        }
    }
    publish_instance();
}

WorkManager::~WorkManager()
{
    _core->run_everything();
    _core->end_workers();
}

void WorkManager::Core::start_workers(const std::vector<WorkerDescription> &descriptions)
{
    threads = ThreadManager::instance();
    VKO_ASSERT(threads, "the work manager's workers are made by the thread manager");
    // Room first: a worker whose thread runs is never lost to a failing push.
    workers.reserve(descriptions.size());
    for (const WorkerDescription &description : descriptions) {
        auto worker = std::make_unique<Worker>();
        worker->name = description.name;
        worker->affinity_mask = description.affinity_mask;
        worker->priority = description.priority;
        worker->core = this;
        worker->number = static_cast<uint32_t>(workers.size());
        worker->thread_id =
            threads->create_thread(worker->name.c_str(), &worker_loop, worker.get(), worker->priority, 0);
        Worker &added = *workers.emplace_back(std::move(worker));
        if (added.thread_id != 0 && !added.affinity_mask.empty())
            threads->set_thread_affinity(added.thread_id, added.affinity_mask);
    }

    std::lock_guard<std::mutex> lock(lifecycle_mutex);
    enabled = true;
    lifecycle_changed.notify_all();
}

void WorkManager::Core::end_workers()
{
    {
        std::lock_guard<std::mutex> lock(lifecycle_mutex);
        exiting = true;
        lifecycle_changed.notify_all();
    }
    for (const auto &worker : workers)
        wake(*worker);
    for (const auto &worker : workers)
        threads->wait_for_thread(worker->thread_id);
}

bool WorkManager::enabled() const
{
    return _core->enabled.load();
}

size_t WorkManager::worker_count() const
{
    return _core->workers.size();
}

uint32_t WorkManager::Core::worker_loop(void *argument)
{
    Worker &worker = *static_cast<Worker *>(argument);
    Core &core = *worker.core;

    void *reserve = __builtin_alloca(ThreadManager::stack_offset(worker.number) + 1);
    asm volatile("" : : "r"(reserve) : "memory");
    worker_number = worker.number;

    {
        std::unique_lock<std::mutex> lock(core.lifecycle_mutex);
        core.lifecycle_changed.wait(lock, [&] { return core.enabled || core.exiting; });
    }
    for (;;) {
        Publication *publication = worker.offer.exchange(nullptr);
        // An offer may have been missed while an older one was pending.
        if (!publication)
            publication = core.join();
        if (publication) {
            worker.idle = false;
            core.run_runs(*publication, [] { return false; });
            leave(*publication);
            continue;
        }
        // Published jobs go before the end, and so does an offer made while
        // this thread was between its last look and this one.
        if (core.exiting.load()) {
            if (worker.offer.load())
                continue;
            break;
        }
        worker.idle = true;
        if (spin_for([&] { return worker.offer.load() != nullptr || core.exiting.load(); }))
            continue;
        core.sleep_worker(worker);
    }
    return 0;
}

void WorkManager::Core::sleep_worker(Worker &worker)
{
    // Said before the last look, so that a publication made after that look
    // sees the sleeper and wakes it.
    worker.sleep.store(SLEEPING);
    if (!worker.offer.load() && !exiting.load()) {
        while (worker.sleep.load() == SLEEPING)
            worker.sleep.wait(SLEEPING);
    }
    worker.sleep.store(AWAKE);
}

void WorkManager::Core::wake(Worker &worker)
{
    uint32_t sleeping = SLEEPING;
    if (worker.sleep.load() == SLEEPING && worker.sleep.compare_exchange_strong(sleeping, AWAKE))
        worker.sleep.notify_one();
}

bool WorkManager::Core::give(Worker &worker, Publication &publication)
{
    Publication *none = nullptr;
    publication.visitors.fetch_add(1, std::memory_order_relaxed);
    if (!worker.offer.compare_exchange_strong(none, &publication)) {
        publication.visitors.fetch_sub(1, std::memory_order_relaxed);
        return false;
    }
    wake(worker);
    return true;
}

void WorkManager::Core::offer(Publication &publication)
{
    // A publishing worker runs its own lane when it waits; a worker whose
    // thread could not be made runs none.
    const auto takes_part = [&](uint32_t i) { return i != worker_number && workers[i]->thread_id != 0; };
    uint32_t busy = 0;
    for (uint32_t i = 0; i < workers.size(); ++i) {
        if (!takes_part(i) || !publication.dealt_to(i))
            continue;
        Worker &worker = *workers[i];
        const bool idle = worker.idle.load();
        busy += !(give(worker, publication) && idle);
    }
    for (uint32_t i = 0; i < workers.size() && busy > 0; ++i) {
        if (takes_part(i) && !publication.dealt_to(i) && workers[i]->idle.load() && give(*workers[i], publication))
            --busy;
    }
}

void WorkManager::Core::withdraw_offers(Publication &publication)
{
    for (const auto &worker : workers) {
        Publication *offered = &publication;
        if (worker->offer.load() == offered && worker->offer.compare_exchange_strong(offered, nullptr))
            publication.visitors.fetch_sub(1, std::memory_order_relaxed);
    }
}

void WorkManager::Core::wake_waiters()
{
    if (sleeping_waiters.load() == 0)
        return;
    progress.fetch_add(1);
    progress.notify_all();
}

void WorkManager::Core::sleep_waiter(const Work::State &batch)
{
    sleeping_waiters.fetch_add(1);
    const uint32_t seen = progress.load();
    if (!batch.finished() && live.load() == 0)
        progress.wait(seen);
    sleeping_waiters.fetch_sub(1);
}

void WorkManager::Core::publish(Publication &publication)
{
    {
        ScopedCriticalSection lock(list_lock);
        publication.older = newest;
        if (newest)
            newest->newer = &publication;
        newest = &publication;
        publication.linked = true;
        publication.drained = false;
        live.fetch_add(1);
    }
    offer(publication);
    wake_waiters();
}

Publication *WorkManager::Core::join()
{
    if (live.load() == 0)
        return nullptr;
    ScopedCriticalSection lock(list_lock);
    for (Publication *publication = newest; publication;) {
        Publication *older_one = publication->older;
        if (!publication->drained.load()) {
            publication->visitors.fetch_add(1, std::memory_order_relaxed);
            return publication;
        }
        unlink_locked(*publication);
        publication = older_one;
    }
    return nullptr;
}

void WorkManager::Core::drain(Publication &publication)
{
    if (!publication.drained.exchange(true))
        live.fetch_sub(1);
}

void WorkManager::Core::unlink_locked(Publication &publication)
{
    (publication.newer ? publication.newer->older : newest) = publication.older;
    if (publication.older)
        publication.older->newer = publication.newer;
    publication.newer = nullptr;
    publication.older = nullptr;
    publication.linked = false;
}

bool WorkManager::Core::claim(Publication &publication, uint64_t wanted, uint32_t &begin, uint32_t &end)
{
    Lane &own = publication.own_lane();
    if (take_front(own, wanted, begin, end))
        return true;
    uint32_t stolen_begin = 0;
    uint32_t stolen_end = 0;
    if (!publication.steal(own, stolen_begin, stolen_end)) {
        drain(publication);  // every lane was empty: nobody else need look here again
        return false;
    }
    // The front of the stolen part runs now; the rest goes to the own lane,
    // where it can be stolen again.
    begin = stolen_begin;
    end = stolen_begin +
          static_cast<uint32_t>(std::min<uint64_t>(wanted, std::max(1u, (stolen_end - stolen_begin) / 2)));
    if (end < stolen_end) {
        uint64_t word = own.word.load(std::memory_order_relaxed);
        // The lane that threads other than workers share may have been
        // refilled meanwhile; then this thread runs the rest itself.
        if (lane_next(word) < lane_end(word) ||
            !own.word.compare_exchange_strong(word, lane_word(end, stolen_end), std::memory_order_relaxed))
            end = stolen_end;
    }
    return true;
}

namespace {

// Runs slices [k, end) of the publication; slice_of(k, slice) says what
// slice k is and returns the job record to call, or null for the
// publication's own function. A job's exception is kept for the batch's
// wait and the other jobs still run. The loop and its handler share one
// frame, so k stays in a register instead of being stored for the handler.
template <class SliceOf> void run_slices(const Publication &publication, uint64_t k, uint64_t end, SliceOf slice_of)
{
    const WorkFunction function = publication.function;
    void *const data = publication.data;
    void *const context = publication.context;
    while (k < end) {
        try {
            for (; k < end; ++k) {
                Range slice;
                if (const JobRecord *job = slice_of(k, slice))
                    job->function(&job->slice, job->data, job->context);
                else
                    function(&slice, data, context);
            }
        } catch (...) {
            publication.batch->keep_exception();
            ++k;
        }
    }
}

void run_slices(const Publication &publication, uint64_t k, uint64_t end)
{
    const uint64_t granularity = publication.granularity;
    const uint64_t count = publication.count;
    if (granularity == 1) {
        run_slices(publication, k, end, [](uint64_t i, Range &slice) -> const JobRecord * {
            slice = Range{static_cast<uint32_t>(i), static_cast<uint32_t>(i + 1)};
            return nullptr;
        });
    } else if (granularity != 0) {
        run_slices(publication, k, end, [=](uint64_t i, Range &slice) -> const JobRecord * {
            const uint64_t first = i * granularity;
            slice = Range{static_cast<uint32_t>(first), static_cast<uint32_t>(std::min(first + granularity, count))};
            return nullptr;
        });
    } else {
        run_slices(publication, k, end, [&](uint64_t i, Range &) -> const JobRecord * {
            return publication.batch->record(publication, i);
        });
    }
}

} // namespace

template <class Stop> bool WorkManager::Core::run_runs(Publication &publication, Stop stop)
{
    uint64_t wanted = 1;
    uint64_t done = 0;
    uint32_t begin = 0;
    uint32_t end = 0;
    int64_t now = platform::monotonic_nanoseconds();
    while (!stop() && claim(publication, wanted, begin, end)) {
        run_slices(publication, begin, end);
        const int64_t started = now;
        now = platform::monotonic_nanoseconds();
        // Cheap jobs go in longer runs (fewer claims); slow ones in shorter
        // runs, so that the last of a batch is shared out.
        wanted = now - started < RUN_TARGET_NANOSECONDS ? 2 * (end - begin) : std::max(1u, (end - begin) / 2);
        done += end - begin;
    }
    // Counted off once, when this thread is through with the publication:
    // the batch cannot finish before, as its jobs were this thread's.
    if (done != 0)
        finish_jobs(*publication.batch, done);
    return done != 0;
}

void WorkManager::Core::finish_jobs(Work::State &batch, uint64_t jobs)
{
    // The batch may be gone once its last jobs are counted off.
    const int64_t left = batch.remaining.fetch_sub(static_cast<int64_t>(jobs)) - static_cast<int64_t>(jobs);
    // Jobs that ran twice would leave its waiting thread waiting for good.
    VKO_ASSERT(left >= 0, "more jobs finished than were added to a batch");
    if (left == 0)
        wake_waiters();
}

void WorkManager::Core::help_until_finished(Work::State &batch)
{
    const auto finished = [&] { return batch.finished(); };
    while (!batch.finished()) {
        bool ran = false;
        for (Publication *own = batch.publications.load(); own; own = own->next_of_batch)
            ran = run_runs(*own, [] { return false; }) || ran;
        if (ran)
            continue;
        // The last jobs of its own run elsewhere: help with other batches
        // meanwhile.
        if (Publication *other = join()) {
            run_runs(*other, finished);
            leave(*other);
            continue;
        }
        if (spin_for([&] { return batch.finished() || live.load() != 0; }))
            continue;
        sleep_waiter(batch);
    }
    // Its own claims failed last round unless others ran all its jobs.
    for (Publication *own = batch.publications.load(); own; own = own->next_of_batch) {
        drain(*own);
        withdraw_offers(*own);
    }
    ScopedCriticalSection lock(list_lock);
    for (Publication *own = batch.publications.load(); own; own = own->next_of_batch) {
        if (own->linked)
            unlink_locked(*own);
    }
}

void WorkManager::Core::run_everything()
{
    while (Publication *publication = join()) {
        run_runs(*publication, [] { return false; });
        leave(*publication);
    }
}

void start_work_manager()
{
    if (ConfigFile::get_string("workmanager_disabled") == "true")
        return;
    work_manager.reset();
    const PlatformThreadPolicy policy;
    work_manager = std::make_unique<WorkManager>(policy);
    if (!WorkManager::instance() || !WorkManager::instance()->enabled())
        work_manager.reset();
}

void destroy_work_manager()
{
    work_manager.reset();
}

Publication &Work::State::new_publication()
{
    if (spare.empty()) {
        owned.push_back(std::make_unique<Publication>());
        return *owned.back();
    }
    Publication &publication = *spare.back();
    spare.pop_back();
    return publication;
}

void Work::State::allocate_pool()
{
    pool_block = new char[size_t(pool_size) * sizeof(JobRecord) + 16];
    pool = reinterpret_cast<JobRecord *>((reinterpret_cast<uintptr_t>(pool_block) + 16) & ~uintptr_t(15));
}

JobRecord *Work::State::take_record(bool &from_pool)
{
    from_pool = free_pool_records > 0;
    if (from_pool)
        return new (&pool[--free_pool_records]) JobRecord;
    if (!overflow)
        overflow = std::make_unique<concurrent_vector<JobRecord *>>();
    auto *record = new JobRecord;
    overflow->push_back(record);
    return record;
}

void Work::State::record_slices(Publication &publication, WorkSlicer &slicer)
{
    publication.granularity = 0;
    if (free_pool_records > 0 && !pool)
        allocate_pool();
    publication.pool_top = pool ? pool + free_pool_records : nullptr;
    publication.pool_records = 0;
    publication.overflow_first = overflow ? overflow->size() : 0;
    const Range range{0, publication.count};
    Range slice{0, 0};
    uint32_t slices = 0;
    while (slicer.next(slice, range)) {
        // Lanes count slices in 32 bits, as many as a range has items.
        VKO_ASSERT(slices != 0xFFFFFFFFu, "more slices than items in work " << name);
        bool from_pool = false;
        JobRecord *job = take_record(from_pool);
        publication.pool_records += from_pool;
        job->self = job;
        job->function = publication.function;
        job->batch = this;
        job->slice = slice;
        job->data = publication.data;
        job->context = publication.context;
        ++slices;
    }
    publication.slices = slices;
}

JobRecord *Work::State::record(const Publication &publication, uint64_t k) const
{
    if (k < publication.pool_records)
        return publication.pool_top - 1 - k;
    return (*overflow)[publication.overflow_first + static_cast<uint32_t>(k - publication.pool_records)];
}

void Work::State::settle()
{
    Publication *publication = publications.exchange(nullptr);
    while (publication) {
        // A visitor leaves right after its last claim failed.
        for (int spins = 0; publication->visitors.load(std::memory_order_acquire) != 0; ++spins) {
            if (spins < SPINS_BEFORE_SLEEP)
                platform::cpu_pause();
            else
                platform::yield_thread();
        }
        Publication *next = publication->next_of_batch;
        spare.push_back(publication);
        publication = next;
    }
}

void Work::State::keep_exception()
{
    if (!failed.exchange(true))
        exception = std::current_exception();
}

void Work::State::rethrow_kept_exception()
{
    if (!failed.load())
        return;
    std::exception_ptr kept = std::move(exception);
    exception = nullptr;
    failed = false;
    std::rethrow_exception(kept);
}

Work::Work(const char *name, uint32_t pool_size) : _state(std::make_unique<State>())
{
    State &state = *_state;
    state.name = name ? name : "";
    VKO_ASSERT_AT(SOURCE, POOL_SIZE_LINE, pool_size != 0, "Invalid pool size");
    const WorkManager *manager = WorkManager::instance();
    // Without a pool every record comes from the heap. A batch whose slices
    // are computed takes no record, so the pool is only allocated for the
    // first: a pool of 10^6 records is 48 MB that the heap would fill.
    if (manager && manager->enabled()) {
        state.pool_size = pool_size;
        state.free_pool_records = pool_size;
    }
}

Work::~Work()
{
    State &state = *_state;
    if (!state.finished()) {
        // Its jobs still point at this batch: they must end before it does.
        ERR << assertion_message(SOURCE, INCOMPLETE_WORK_LINE, "is_finished()",
                                 "Trying to destroy incomplete work: " + state.name)
            << std::endl;
    }
    try {
        wait();
    } catch (const std::exception &e) {
        ERR << "[WorkManager] Work " << state.name << " failed: " << e.what() << std::endl;
    } catch (...) {
        ERR << "[WorkManager] Work " << state.name << " failed" << std::endl;
    }
    delete[] state.pool_block;
    if (state.overflow) {
        for (uint32_t i = 0; i < state.overflow->size(); ++i)
            delete (*state.overflow)[i];
    }
}

bool Work::is_finished() const
{
    return _state->finished();
}

const std::string &Work::name() const
{
    return _state->name;
}

uint32_t Work::overflow_count() const
{
    return _state->overflow ? _state->overflow->size() : 0;
}

void Work::add(void *data, uint32_t count, WorkFunction func, void *context, WorkSlicer &slicer)
{
    State &state = *_state;
    VKO_ASSERT_AT(SOURCE, NO_FUNCTION_LINE, func != 0, "No function specified for work " << state.name);
    if (count == 0)
        return;
    WorkManager *manager = WorkManager::instance();
    if (!manager || !manager->enabled()) {
        const Range whole{0, count};
        func(&whole, data, context);
        return;
    }

    WorkManager::Core &core = *manager->_core;
    Publication &publication = state.new_publication();
    publication.batch = &state;
    publication.function = func;
    publication.data = data;
    publication.context = context;
    publication.count = count;
    if (computed_granularity(slicer, count, publication.granularity)) {
        const uint64_t granularity = publication.granularity;
        publication.slices =
            granularity == 0 ? 0 : static_cast<uint32_t>((uint64_t(count) + granularity - 1) / granularity);
    } else {
        try {
            state.record_slices(publication, slicer);
        } catch (...) {
            state.spare.push_back(&publication);
            throw;
        }
    }
    if (publication.slices == 0) {
        state.spare.push_back(&publication);
        return;
    }
    publication.deal(static_cast<uint32_t>(core.workers.size() + 1));
    state.remaining.fetch_add(static_cast<int64_t>(publication.slices));
    publication.next_of_batch = state.publications.load();
    state.publications.store(&publication);
    core.publish(publication);
}

void Work::wait()
{
    State &state = *_state;
    WorkManager *manager = WorkManager::instance();
    if (manager && manager->enabled())
        manager->_core->help_until_finished(state);
    else if (!state.finished())
        raise_assertion(SOURCE, INVALID_WORK_LINE, INVALID_WORK_CONDITION, "Invalid work");
    state.settle();
    state.rethrow_kept_exception();
}

} // namespace vko::workmanager
