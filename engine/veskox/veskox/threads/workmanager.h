#pragma once

// Data-parallel work on a pool of worker threads. A caller makes a batch
// (Work), adds an index range with a job function and a slicer that cuts the
// range into jobs, and waits for it; while it waits, it runs queued jobs
// itself. When the settings switch the pool off, or the machine has too few
// cores, there is no work manager and every batch runs on the calling
// thread.

#include "veskox/threads/criticalsection.h"
#include "veskox/utility/singleton.h"
#include "platform/cpuinfo.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vko {
template <class T> class concurrent_vector;
}

namespace vko::workmanager {

// The half-open index range [begin, end).
struct Range {
    uint32_t begin = 0;
    uint32_t end = 0;
};

// Runs one slice of a batch. Jobs of one batch run concurrently on
// different slices.
using WorkFunction = void (*)(const Range *slice, void *data, void *context);

struct WorkerDescription {
    std::string name;
    platform::CpuMask affinity_mask; // empty: not pinned
    int priority = 2;                // as ThreadManager::create_thread takes it
};

// Where the workers come from: one description per worker.
class ThreadPolicy {
public:
    virtual ~ThreadPolicy() = default;
    virtual void describe_workers(std::vector<WorkerDescription> &workers) const;
};

// Workers from the settings: "workmanager_threads_pri", "workmanager_set_affinity"
// and "workmanager_min_cores" against the processor's cores.
class PlatformThreadPolicy : public ThreadPolicy {
public:
    void describe_workers(std::vector<WorkerDescription> &workers) const override;
};

// Cuts a range into jobs. slice is the previous one ([0, 0) at first).
class WorkSlicer {
public:
    virtual bool next(Range &slice, const Range &range) = 0;

protected:
    ~WorkSlicer() = default;
};

class WorkSlicerWhole : public WorkSlicer {
public:
    bool next(Range &slice, const Range &range) override;
};

class WorkSlicerFixedGranularity : public WorkSlicer {
public:
    explicit WorkSlicerFixedGranularity(uint32_t granularity) : _granularity(granularity) {}
    bool next(Range &slice, const Range &range) override;

private:
    uint32_t _granularity;
};

struct JobRecord;
class Work;

class WorkManager : public Singleton<WorkManager> {
public:
    // Starts the workers the policy describes; without any it stays
    // disabled. Needs the thread manager.
    explicit WorkManager(const ThreadPolicy &policy);
    // Runs what is still queued, ends the workers and waits for them.
    ~WorkManager() override;

    bool enabled() const { return _enabled.load(); }
    size_t worker_count() const { return _workers.size(); }

private:
    friend class Work;
    struct Worker;

    void start_workers(const std::vector<WorkerDescription> &descriptions);
    // Tells the workers to end and waits until they have.
    void end_workers();
    static uint32_t worker_loop(void *argument);
    void push(JobRecord *job);
    // Wakes sleepers of that kind after what they wait for has changed.
    void wake(std::atomic<int> &sleeping, std::condition_variable &condition, bool all);
    JobRecord *pop();
    void run_job(JobRecord *job);
    // Runs queued jobs until the batch has finished, sleeping only while
    // nothing is queued.
    void help_until_finished(const Work &work);
    // Waits a little for a job or the end of the batch before sleeping.
    template <class Ready> bool spin_for(Ready ready) const;

    std::atomic<bool> _enabled{false};
    std::vector<std::unique_ptr<Worker>> _workers;

    // The job list, last in first out: pushed onto without a lock, popped
    // from by one thread at a time.
    std::atomic<JobRecord *> _head{nullptr};
    CriticalSection _pop_lock;

    // Sleeping and waking. A thread counts itself as sleeping before it
    // checks for the last time whether to sleep; whoever changes what it
    // waits for looks at the count afterwards and, when someone sleeps,
    // passes through the mutex before notifying, so no wake-up is lost.
    // A push wakes a worker only when none is awake: an awake one takes the
    // job before it sleeps, and wakes another while jobs are left over.
    std::mutex _sleep_mutex;
    bool _ready = false;
    std::atomic<bool> _exit{false};
    std::atomic<int> _awake_workers{0};
    std::atomic<int> _sleeping_workers{0};
    std::atomic<int> _sleeping_waiters{0};
    // Workers sleep on this one until jobs arrive or they are told to end.
    std::condition_variable _work_available;
    // Waiting threads until their batch finished or jobs arrived; the
    // destroying thread until a worker ended.
    std::condition_variable _progress;
};

// Called by the thread manager: makes the work manager unless the settings
// switch it off or it would have no worker.
void start_work_manager();
void destroy_work_manager();

// A batch of jobs. add and wait may be called for further rounds; add must
// not run on two threads at once for one batch.
class Work {
public:
    Work(const char *name, uint32_t pool_size);
    // Waits for jobs still running (a batch that was never waited for is a
    // caller's fault, logged on ERR); never throws.
    ~Work();
    Work(const Work &) = delete;
    Work &operator=(const Work &) = delete;

    // Queues jobs for [0, count), or runs func over the whole range at once
    // when there is no work manager.
    void add(void *data, uint32_t count, WorkFunction func, void *context, WorkSlicer &slicer);
    // Returns when every job has finished; then rethrows the first exception
    // a job of this batch raised, on whichever thread it ran.
    void wait();

    bool is_finished() const { return _remaing_jobs.load() == 0; }
    const std::string &name() const { return _name; }
    // Job records taken from the heap because the pool was used up.
    uint32_t overflow_count() const;

private:
    friend class WorkManager;

    JobRecord *take_record();
    void keep_exception();
    // True for the job that finished the batch.
    bool finish_job() { return _remaing_jobs.fetch_sub(1) == 1; }
    // Throws the kept exception, if any, and forgets it.
    void rethrow_kept_exception();

    std::atomic<int64_t> _remaing_jobs{0};
    std::atomic<int64_t> _free_pool_records;
    char *_pool_block = nullptr;
    JobRecord *_pool = nullptr;
    std::string _name;
    std::unique_ptr<concurrent_vector<JobRecord *>> _overflow;
    std::atomic<bool> _failed{false};
    std::exception_ptr _exception;
};

} // namespace vko::workmanager
