#pragma once

// Data-parallel work on a pool of worker threads. A caller makes a batch
// (Work), adds an index range with a job function and a slicer that cuts the
// range into jobs, and waits for it; while it waits, it runs queued jobs
// itself. When the settings switch the pool off, or the machine has too few
// cores, there is no work manager and every batch runs on the calling
// thread.

#include "veskox/utility/singleton.h"
#include "platform/cpuinfo.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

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
    uint32_t granularity() const { return _granularity; }

private:
    uint32_t _granularity;
};

class WorkManager : public Singleton<WorkManager> {
public:
    // Starts the workers the policy describes; without any it stays
    // disabled. Needs the thread manager.
    explicit WorkManager(const ThreadPolicy &policy);
    // Runs what is still queued, ends the workers and waits for them.
    ~WorkManager() override;

    bool enabled() const;
    size_t worker_count() const;

    struct Core;

private:
    friend class Work;

    std::unique_ptr<Core> _core;
};

// Called by the thread manager: makes the work manager unless the settings
// switch it off or it would have no worker.
void start_work_manager();
void destroy_work_manager();

// A batch of jobs. add and wait may be called for further rounds. One
// thread at a time calls add or wait of a batch; its own jobs may add to it
// while it is waited for.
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
    // Returns when every job has finished, running jobs meanwhile; then
    // rethrows the first exception a job of this batch raised, on whichever
    // thread it ran.
    void wait();

    bool is_finished() const;
    const std::string &name() const;
    // Job records taken from the heap because the pool was used up. Records
    // hold the slices of slicers other than the two above, whose slices the
    // batch computes itself.
    uint32_t overflow_count() const;

    struct State;

private:
    std::unique_ptr<State> _state;
};

} // namespace vko::workmanager
