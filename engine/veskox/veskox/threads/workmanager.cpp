#include "veskox/threads/workmanager.h"

#include "veskox/collections/concurrent_containers.h"
#include "veskox/utility/configfile.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"
#include "veskox/crash/processorinfo.h"
#include "veskox/threads/threadmanager.h"
#include "platform/clock.h"
#include "platform/thread.h"

#include <cstdio>
#include <new>

namespace vko::workmanager {

namespace {

constexpr char SOURCE[] = "engine/veskox/veskox/utility/workmanager";

// Processor pauses a thread spends looking for work before it sleeps: long
// enough to bridge the gaps between jobs of a busy batch, short enough that
// an idle worker costs nothing.
constexpr int SPINS_BEFORE_SLEEP = 4000;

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

} // namespace

struct alignas(16) JobRecord {
    JobRecord *next = nullptr;
    JobRecord *self = nullptr;
    WorkFunction function = nullptr;
    Work *batch = nullptr;
    Range slice;
    void *data = nullptr;
    void *context = nullptr;
};

struct WorkManager::Worker {
    std::string name;
    platform::CpuMask affinity_mask;
    int priority = ThreadManager::PRIORITY_NORMAL;
    uint32_t thread_id = 0;
    // Set under the manager's mutex when the loop has ended.
    bool done = false;
    WorkManager *manager = nullptr;
    uint32_t number = 0;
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

WorkManager::WorkManager(const ThreadPolicy &policy)
{
    std::vector<WorkerDescription> descriptions;
    policy.describe_workers(descriptions);
    if (!descriptions.empty()) {
        try {
            start_workers(descriptions);
        } catch (...) {
            // The workers made so far wait for a start that will not come.
            end_workers();
            throw;
        }
    }
    publish_instance();
}

void WorkManager::start_workers(const std::vector<WorkerDescription> &descriptions)
{
    ThreadManager *threads = ThreadManager::instance();
    VKO_ASSERT(threads, "the work manager's workers are made by the thread manager");
    // Room first: a worker whose thread runs is never lost to a failing push.
    _workers.reserve(descriptions.size());
    for (const WorkerDescription &description : descriptions) {
        auto worker = std::make_unique<Worker>();
        worker->name = description.name;
        worker->affinity_mask = description.affinity_mask;
        worker->priority = description.priority;
        worker->manager = this;
        worker->number = static_cast<uint32_t>(_workers.size());
        worker->thread_id = threads->create_thread(worker->name.c_str(), &worker_loop, worker.get(),
                                                   worker->priority, 0);
        if (worker->thread_id == 0)
            worker->done = true;  // no thread will ever say it has ended; nothing to wait for
        Worker &added = *_workers.emplace_back(std::move(worker));
        if (!added.done && !added.affinity_mask.empty())
            threads->set_thread_affinity(added.thread_id, added.affinity_mask);
    }

    _enabled = true;
    {
        std::lock_guard<std::mutex> lock(_sleep_mutex);
        _ready = true;
    }
    _work_available.notify_all();
}

WorkManager::~WorkManager()
{
    while (JobRecord *job = pop()) {
        run_job(job);
        platform::cpu_pause();
    }
    end_workers();
}

void WorkManager::end_workers()
{
    {
        std::lock_guard<std::mutex> lock(_sleep_mutex);
        _exit = true;
    }
    _work_available.notify_all();
    std::unique_lock<std::mutex> lock(_sleep_mutex);
    for (const auto &worker : _workers)
        _progress.wait(lock, [&] { return worker->done; });
}

template <class Ready> bool WorkManager::spin_for(Ready ready) const
{
    for (int i = 0; i < SPINS_BEFORE_SLEEP; ++i) {
        if (ready())
            return true;
        platform::cpu_pause();
    }
    return ready();
}

uint32_t WorkManager::worker_loop(void *argument)
{
    Worker *worker = static_cast<Worker *>(argument);
    WorkManager &manager = *worker->manager;

    void *reserve = __builtin_alloca(ThreadManager::stack_offset(worker->number) + 1);
    asm volatile("" : : "r"(reserve) : "memory");

    {
        std::unique_lock<std::mutex> lock(manager._sleep_mutex);
        manager._work_available.wait(lock, [&] { return manager._ready || manager._exit; });
    }
    ++manager._awake_workers;
    for (;;) {
        if (JobRecord *job = manager.pop()) {
            // More than this worker can take: wake another.
            if (manager._head.load())
                manager.wake(manager._sleeping_workers, manager._work_available, false);
            manager.run_job(job);
            continue;
        }
        if (manager.spin_for([&] { return manager._head.load() || manager._exit.load(); }) && manager._head.load())
            continue;
        --manager._awake_workers;
        std::unique_lock<std::mutex> lock(manager._sleep_mutex);
        ++manager._sleeping_workers;
        manager._work_available.wait(lock, [&] { return manager._head.load() || manager._exit.load(); });
        --manager._sleeping_workers;
        ++manager._awake_workers;
        // Queued jobs go before the end; a job another thread took first is
        // no reason to end.
        if (manager._exit.load() && !manager._head.load())
            break;
    }
    --manager._awake_workers;

    std::lock_guard<std::mutex> lock(manager._sleep_mutex);
    worker->done = true;
    manager._progress.notify_all();
    return 0;
}

void WorkManager::push(JobRecord *job)
{
    JobRecord *head = _head.load();
    do {
        job->next = head;
    } while (!_head.compare_exchange_weak(head, job));
    if (_awake_workers.load() == 0)
        wake(_sleeping_workers, _work_available, false);
    wake(_sleeping_waiters, _progress, true);
}

void WorkManager::wake(std::atomic<int> &sleeping, std::condition_variable &condition, bool all)
{
    if (sleeping.load() == 0)
        return;
    // A sleeper between its count and its wait holds the mutex.
    { std::lock_guard<std::mutex> lock(_sleep_mutex); }
    if (all)
        condition.notify_all();
    else
        condition.notify_one();
}

// Pushes need no lock; pops take turns. With one popper at a time the head
// a pop looks at cannot be popped, run, freed or pushed again before its
// exchange, so the classic pitfalls of a lock-free stack cannot arise.
JobRecord *WorkManager::pop()
{
    if (!_head.load())
        return nullptr;
    ScopedCriticalSection lock(_pop_lock);
    JobRecord *job = _head.load();
    while (job && !_head.compare_exchange_weak(job, job->next)) {
    }
    return job;
}

void WorkManager::run_job(JobRecord *job)
{
    Work *batch = job->batch;
    try {
        job->function(&job->slice, job->data, job->context);
    } catch (...) {
        batch->keep_exception();
    }
    // The batch may be gone as soon as its last job is counted.
    if (batch->finish_job())
        wake(_sleeping_waiters, _progress, true);
}

void WorkManager::help_until_finished(const Work &work)
{
    for (;;) {
        if (work.is_finished())
            return;
        if (JobRecord *job = pop()) {
            run_job(job);
            continue;
        }
        // The batch's last jobs run elsewhere.
        if (spin_for([&] { return work.is_finished() || _head.load(); }))
            continue;
        std::unique_lock<std::mutex> lock(_sleep_mutex);
        ++_sleeping_waiters;
        _progress.wait(lock, [&] { return work.is_finished() || _head.load(); });
        --_sleeping_waiters;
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

Work::Work(const char *name, uint32_t pool_size) : _name(name ? name : "")
{
    VKO_ASSERT_AT(SOURCE, 33, pool_size != 0, "Invalid pool size");
    const WorkManager *manager = WorkManager::instance();
    if (manager && manager->enabled()) {
        // The records start at the first 16-byte boundary above the block.
        _pool_block = new char[size_t(pool_size) * sizeof(JobRecord) + 16];
        const uintptr_t start = (reinterpret_cast<uintptr_t>(_pool_block) + 16) & ~uintptr_t(15);
        _pool = reinterpret_cast<JobRecord *>(start);
        for (uint32_t i = 0; i < pool_size; ++i)
            new (&_pool[i]) JobRecord;
    }
    // Without a pool every record comes from the heap.
    _free_pool_records = _pool ? pool_size : 0;
}

Work::~Work()
{
    if (!is_finished()) {
        // Its jobs still point at this batch: they must end before it does.
        ERR << assertion_message(SOURCE, 52, "is_finished()", "Trying to destroy incomplete work: " + _name)
            << std::endl;
    }
    try {
        wait();
    } catch (const std::exception &e) {
        ERR << "[WorkManager] Work " << _name << " failed: " << e.what() << std::endl;
    } catch (...) {
        ERR << "[WorkManager] Work " << _name << " failed" << std::endl;
    }
    delete[] _pool_block;
    if (_overflow) {
        for (uint32_t i = 0; i < _overflow->size(); ++i)
            delete (*_overflow)[i];
    }
}

uint32_t Work::overflow_count() const
{
    return _overflow ? _overflow->size() : 0;
}

JobRecord *Work::take_record()
{
    int64_t free = _free_pool_records.load();
    while (free > 0 && !_free_pool_records.compare_exchange_weak(free, free - 1)) {
    }
    if (free > 0)
        return &_pool[free - 1];
    if (!_overflow)
        _overflow = std::make_unique<concurrent_vector<JobRecord *>>();
    auto *record = new JobRecord;
    _overflow->push_back(record);
    return record;
}

void Work::add(void *data, uint32_t count, WorkFunction func, void *context, WorkSlicer &slicer)
{
    VKO_ASSERT_AT(SOURCE, 68, func != 0, "No function specified for work " << _name);
    if (count == 0)
        return;
    WorkManager *manager = WorkManager::instance();
    if (!manager || !manager->enabled()) {
        const Range whole{0, count};
        func(&whole, data, context);
        return;
    }
    const Range range{0, count};
    Range slice{0, 0};
    while (slicer.next(slice, range)) {
        _remaing_jobs.fetch_add(1);
        JobRecord *job = take_record();
        job->self = job;
        job->function = func;
        job->batch = this;
        job->slice = slice;
        job->data = data;
        job->context = context;
        manager->push(job);
    }
}

void Work::wait()
{
    WorkManager *manager = WorkManager::instance();
    if (manager && manager->enabled())
        manager->help_until_finished(*this);
    else
        VKO_ASSERT_AT(SOURCE, 112, _remaing_jobs == 0, "Invalid work");
    rethrow_kept_exception();
}

void Work::keep_exception()
{
    if (!_failed.exchange(true))
        _exception = std::current_exception();
}

void Work::rethrow_kept_exception()
{
    if (!_failed.load())
        return;
    std::exception_ptr exception = std::move(_exception);
    _exception = nullptr;
    _failed = false;
    std::rethrow_exception(exception);
}

} // namespace vko::workmanager
