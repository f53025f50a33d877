#include "veskox/threads/threadmanager.h"

#include "veskox/crash/crashhandler.h"
#include "veskox/utility/criticalsection.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"
#include "veskox/threads/workmanager.h"
#include "platform/thread.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <semaphore>
#include <vector>

namespace vko {

namespace {

// The source and lines the checks report: error reports and logs have
// always shown these, whatever this file's own lines are.
constexpr char SOURCE[] = "engine/veskox/veskox/utility/threadmanager";
constexpr int TLS_LINE = 983;

// Largest reservation of stack_offset, added to a requested stack size so
// that the offset never eats the thread's own stack.
constexpr size_t STACK_OFFSET_LIMIT = 65536;

// An ended thread has only its last steps left; its join does not wait long.
constexpr double REAP_WAIT_SECONDS = 10.0;

// A raise of priority the system refuses is said once per process.
std::atomic<bool> raise_refusal_logged{false};

} // namespace

struct ThreadManager::Core {
    CriticalSection lock;
    // Registration order, the main thread's record first.
    std::vector<std::unique_ptr<ThreadRecord>> threads;
    // Threads that have left the list and are still to be reaped.
    std::vector<platform::NativeThread> ended;
    // Signalled when a thread leaves the list.
    std::condition_variable_any thread_left;

    // Reaps the threads that have ended. Called under the lock: an ended
    // thread no longer needs it, so its join returns at once.
    void reap_ended()
    {
        auto still_running = std::remove_if(ended.begin(), ended.end(), [](platform::NativeThread thread) {
            return platform::join_thread(thread, REAP_WAIT_SECONDS);
        });
        ended.erase(still_running, ended.end());
    }
};

struct ThreadManager::ThreadRecord {
    ThreadId id = 0;
    std::string name;
    EntryFunction entry = nullptr;
    void *argument = nullptr;

    platform::NativeThread handle{};
    bool joinable = false;
    std::shared_ptr<Core> core;
    // The new thread tells its id, then waits until it is registered: the
    // suspended start of the thread.
    std::binary_semaphore id_known{0};
    std::binary_semaphore resumed{0};
};

std::string thread_display_name(const std::string &name)
{
    if (name.empty())
        return "<Unknown>";
    if (name.compare(0, 3, "vko") == 0)
        return name.substr(3);
    return name;
}

ThreadManager::ThreadManager(const char *main_thread_name, double shutdown_wait_seconds)
    : _core(std::make_shared<Core>()), _shutdown_wait_seconds(shutdown_wait_seconds)
{
    for (int i = 0; i < TLS_SLOT_COUNT; ++i) {
        if (!platform::allocate_tls_slot(_tls_indexes[i]))
            _tls_indexes[i] = TLS_OUT_OF_INDEXES;
        VKO_ASSERT_AT(SOURCE, TLS_LINE, _tls_indexes[i] != TLS_OUT_OF_INDEXES, "Cannot allocate TLS");
    }

    _main_thread_id = current_thread_id();
    _normal_nice = platform::thread_nice(_main_thread_id);

    auto main_record = std::make_unique<ThreadRecord>();
    main_record->id = _main_thread_id;
    main_record->name = main_thread_name ? main_thread_name : "";
    main_record->handle = platform::current_native_thread();
    _core->threads.push_back(std::move(main_record));
    // The main thread keeps its kernel name: it is the process's name.

    install_pure_virtual_handler();

    // Published before the work manager starts: its workers are made through
    // this manager. A failure from here on undoes everything.
    publish_instance();
    try {
        workmanager::start_work_manager();
        CrashHandler::add_lock_callback(&lock_for_crash_report);
        CrashHandler::add_thread_information_callback(&write_thread_information);
        CrashHandler::add_information_callback(&write_information);
        CrashHandler::set_thread_manager_exists(true);
    } catch (...) {
        withdraw_instance();
        shut_down();
        throw;
    }
}

ThreadManager::~ThreadManager()
{
    shut_down();
}

void ThreadManager::shut_down()
{
    CrashHandler::set_thread_manager_exists(false);
    CrashHandler::remove_lock_callback(&lock_for_crash_report);
    CrashHandler::remove_thread_information_callback(&write_thread_information);
    CrashHandler::remove_information_callback(&write_information);
    workmanager::destroy_work_manager();

    std::unique_lock<CriticalSection> lock(_core->lock);
    const bool all_left = _core->thread_left.wait_for(lock, std::chrono::duration<double>(_shutdown_wait_seconds),
                                                      [this] { return _core->threads.size() == 1; });
    if (!all_left) {
        // Their records and the lock stay with them; they end on their own.
        for (size_t i = 1; i < _core->threads.size(); ++i) {
            ThreadRecord &record = *_core->threads[i];
            WRN << "[ThreadManager] Thread " << record.name << " did not exit within " << _shutdown_wait_seconds
                << " seconds; it is left running" << std::endl;
            if (record.joinable) {
                platform::detach_thread(record.handle);
                record.joinable = false;
            }
        }
    }
    _core->reap_ended();
    _core->threads.erase(_core->threads.begin());
    lock.unlock();

    for (uint32_t slot : _tls_indexes)
        platform::free_tls_slot(slot);
}

ThreadManager::ThreadId ThreadManager::current_thread_id()
{
    return platform::current_thread_id();
}

int ThreadManager::nice_for_priority(int priority, int normal_nice)
{
    static constexpr int OFFSETS[] = {10, 5, 0, -5, -10};
    const int offset = priority >= 0 && priority <= PRIORITY_TIME_CRITICAL ? OFFSETS[priority] : 0;
    return std::clamp(normal_nice + offset, -20, 19);
}

size_t ThreadManager::stack_offset(uint32_t number)
{
    return static_cast<uint32_t>(0u - (number + 1u) * 25033u) % STACK_OFFSET_LIMIT;
}

void ThreadManager::apply_priority(ThreadId id, int nice)
{
    if (platform::set_thread_nice(id, nice))
        return;
    if (!raise_refusal_logged.exchange(true)) {
        WRN << "[ThreadManager] The system refused to raise a thread's priority; threads keep the priority they "
               "were given"
            << std::endl;
    }
}

ThreadManager::ThreadId ThreadManager::create_thread(const char *name, EntryFunction entry, void *argument,
                                                     int priority, size_t stack_size)
{
    if (!name)
        name = "";
    ScopedCriticalSection lock(_core->lock);
    _core->reap_ended();
    INF << "[ThreadManager] Creating thread " << name << std::endl;

    auto record = std::make_unique<ThreadRecord>();
    record->name = name;
    record->entry = entry;
    record->argument = argument;
    record->core = _core;
    const int nice = nice_for_priority(priority, _normal_nice);
    if (stack_size != 0)
        stack_size += STACK_OFFSET_LIMIT;

    if (!platform::start_thread(record->handle, stack_size, &thread_start, record.get())) {
        ERR << "[ThreadManager] The system refused to create thread " << name << std::endl;
        return 0;
    }
    record->joinable = true;
    record->id_known.acquire();

    apply_priority(record->id, nice);
    const ThreadId id = record->id;
    ThreadRecord *started = record.get();
    _core->threads.push_back(std::move(record));
    started->resumed.release();
    platform::yield_thread();
    return id;
}

void *ThreadManager::thread_start(void *argument)
{
    // Before anything else: a fault anywhere on this thread, even one from a
    // stack overflow, reaches the crash handler on a stack of its own.
    CrashHandler::install_thread_handlers();
    auto *record = static_cast<ThreadRecord *>(argument);
    // Holds the list for the exit step even when the manager is gone.
    const std::shared_ptr<Core> core = record->core;
    // Named before its creator goes on, so the name is there once
    // create_thread has returned.
    platform::set_current_thread_name(record->name.c_str());
    record->id = platform::current_thread_id();
    record->id_known.release();
    record->resumed.acquire();

    // Threads all start at the same place modulo 64 KB of their stacks, so
    // their hot frames would share cache sets: each is pushed down by an
    // offset of its own before its function runs. The offset comes from the
    // record's address (different per live thread); create_thread adds the
    // limit to a stack size asked for, so the function keeps all of it.
    void *reserve = __builtin_alloca(stack_offset(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(record))) + 1);
    asm volatile("" : : "r"(reserve) : "memory");  // keeps the unused reservation from being optimised away

    const uint32_t exit_code = run_thread(record, *core);
    return reinterpret_cast<void *>(static_cast<uintptr_t>(exit_code));
}

uint32_t ThreadManager::run_thread(ThreadRecord *record, Core &core)
{
    // A fault or an exception leaving the function ends the process through
    // the crash handler.
    const uint32_t exit_code = run_with_crash_filter(record->entry, record->argument);

    ScopedCriticalSection lock(core.lock);
    const ThreadId self = platform::current_thread_id();
    auto it = std::find_if(core.threads.begin(), core.threads.end(),
                           [self](const std::unique_ptr<ThreadRecord> &r) { return r->id == self; });
    if (it != core.threads.end()) {
        INF << "[ThreadManager] Thread " << (*it)->name << " exited" << std::endl;
        if ((*it)->joinable)
            core.ended.push_back((*it)->handle);
        core.threads.erase(it);
        core.thread_left.notify_all();
    }
    return exit_code;
}

bool ThreadManager::wait_for_thread(ThreadId id, double seconds)
{
    VKO_ASSERT(id != current_thread_id(), "a thread cannot wait for its own end");
    std::unique_lock<CriticalSection> lock(_core->lock);
    const auto ended = [&] {
        return std::none_of(_core->threads.begin(), _core->threads.end(),
                            [id](const std::unique_ptr<ThreadRecord> &r) { return r->id == id; });
    };
    if (seconds < 0)
        _core->thread_left.wait(lock, ended);
    else if (!_core->thread_left.wait_for(lock, std::chrono::duration<double>(seconds), ended))
        return false;
    _core->reap_ended();
    return true;
}

void ThreadManager::set_thread_affinity(ThreadId id, const platform::CpuMask &mask)
{
    ScopedCriticalSection lock(_core->lock);
    for (const auto &record : _core->threads) {
        if (record->id != id)
            continue;
        if (platform::set_thread_affinity(record->handle, mask) == platform::AffinityResult::NO_THREAD)
            throw ErrorWithCStack("Cannot access thread");
        return;
    }
}

std::string ThreadManager::thread_name(ThreadId id)
{
    ScopedCriticalSection lock(_core->lock);
    for (const auto &record : _core->threads) {
        if (record->id == id)
            return thread_display_name(record->name);
    }
    return "<Unknown>";
}

void ThreadManager::lock_for_crash_report()
{
    if (ThreadManager *manager = instance())
        manager->_core->lock.enter();
}

void ThreadManager::write_thread_information(uint32_t thread_id, std::ostream &stream)
{
    ThreadManager *manager = instance();
    stream << "Current thread: " << (manager ? manager->thread_name(thread_id) : std::string("<Unknown>"))
           << std::endl;
}

void ThreadManager::write_information(std::ostream &) {}

} // namespace vko
