#pragma once

// Every engine thread other than the main thread is made here. The manager
// keeps the live threads with their full names (the kernel keeps only 15
// characters), runs each thread's function, logs its start and end, pins
// threads to processors, starts and stops the work manager, and at shutdown
// waits for the threads it made and reaps them.

#include "veskox/utility/singleton.h"
#include "platform/cpuinfo.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

namespace vko {

// "<Unknown>" for an empty name; without the "vko" prefix when it has one.
std::string thread_display_name(const std::string &name);

class ThreadManager : public Singleton<ThreadManager> {
public:
    using ThreadId = uint32_t;
    using EntryFunction = uint32_t (*)(void *argument);

    enum Priority {
        PRIORITY_LOWEST = 0,
        PRIORITY_BELOW_NORMAL = 1,
        PRIORITY_NORMAL = 2,
        PRIORITY_ABOVE_NORMAL = 3,
        PRIORITY_TIME_CRITICAL = 4,
    };

    static constexpr int TLS_SLOT_COUNT = 16;

    // Made once, on the main thread, before any other engine thread. At
    // destruction it waits that long for the threads still running.
    explicit ThreadManager(const char *main_thread_name, double shutdown_wait_seconds = 10.0);
    // Stops the work manager, then waits (bounded) for every thread made
    // here and reaps it.
    ~ThreadManager() override;

    // Starts entry(argument) on a new thread; returns its id, or 0 (logged
    // on ERR) when the system refused. A stack size of 0 takes the default.
    // Any thread may call it. The owner ends it with wait_for_thread.
    ThreadId create_thread(const char *name, EntryFunction entry, void *argument, int priority, size_t stack_size);
    // How an owner ends a thread it started, after telling it to stop:
    // waits until the thread's function has returned, then reaps the thread.
    // False when it was still running after the wait (seconds < 0: no limit).
    // An id not registered has ended already. Not for the thread itself.
    bool wait_for_thread(ThreadId id, double seconds = -1);
    // An id that is not registered is ignored; a thread the system cannot
    // reach raises ErrorWithCStack.
    void set_thread_affinity(ThreadId id, const platform::CpuMask &mask);
    // The display form of the thread's name, "<Unknown>" for an id not
    // registered.
    std::string thread_name(ThreadId id);

    ThreadId main_thread_id() const { return _main_thread_id; }
    static ThreadId current_thread_id();

    // The nice value a priority maps to, relative to the process's normal.
    static int nice_for_priority(int priority, int normal_nice);
    // A start offset on the stack from a number, below 64 KB, so that
    // threads do not all work at the same stack addresses modulo 64 KB.
    static size_t stack_offset(uint32_t number);

    // For the crash report: the lock is taken and never given back, so that
    // no thread starts or ends while the report is written.
    static void lock_for_crash_report();
    // "Current thread: " and the thread's name.
    static void write_thread_information(uint32_t thread_id, std::ostream &stream);
    static void write_information(std::ostream &stream);

    struct ThreadRecord;

private:
    struct Core;

    // Everything the destructor does; also undoes a failed construction.
    void shut_down();
    static void *thread_start(void *argument);
    static uint32_t run_thread(ThreadRecord *record, Core &core);
    void apply_priority(ThreadId id, int nice);

    static constexpr uint32_t TLS_OUT_OF_INDEXES = 0xFFFFFFFF;

    uint32_t _tls_indexes[TLS_SLOT_COUNT];
    // The lock and the thread list; a thread still running when the manager
    // stopped waiting keeps them alive.
    std::shared_ptr<Core> _core;
    double _shutdown_wait_seconds;
    ThreadId _main_thread_id = 0;
    int _normal_nice = 0;
};

} // namespace vko
