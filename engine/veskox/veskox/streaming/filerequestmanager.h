#pragma once

// Reads files, or windows of files, in the background. Requests wait in
// priority order; the worker thread "vkoFileStreamer" loads them through the
// virtual file system and the main thread completes them (runs their
// callbacks) once per frame. A caller that cannot wait completes a request
// at once, reading it on its own thread when the worker has not taken it up.

#include "veskox/utility/criticalsection.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

namespace vko {

enum RequestStatus : int32_t {
    REQSTAT_NONE = 0,  // idle: the only state in which the setters work
    REQSTAT_QUEUED = 1,
    REQSTAT_LOADING = 2,
    REQSTAT_LOADED = 3,
    REQSTAT_DONE = 4,  // completed: the callback has run or was skipped
    REQSTAT_ERROR = 5,
};

class FileRequest {
public:
    using Callback = void (*)(FileRequest *request, void *user_data);

    explicit FileRequest(const std::string &path);
    ~FileRequest();
    FileRequest(const FileRequest &) = delete;
    FileRequest &operator=(const FileRequest &) = delete;

    void set_callback(Callback callback, void *user_data);
    void set_position(uint32_t position);
    // 0 reads up to the end of the file; loading then sets the size.
    void set_size(uint32_t size);
    // Larger values are served first.
    void set_priority(uint32_t priority);

    void mark_queued();
    // Reads the file; a file that cannot be opened or read, or a position at
    // or past its end, ends in REQSTAT_ERROR.
    void load();
    // LOADED becomes DONE and runs the callback; ERROR stays as it is.
    void complete();
    void discard();
    void reset();

    const std::string &path() const { return _path; }
    uint32_t position() const { return _position; }
    uint32_t size() const { return _size; }
    uint32_t priority() const { return _priority; }
    int32_t status() const { return _status.load(std::memory_order_acquire); }
    const uint8_t *buffer() const { return _buffer; }
    // Bytes of the buffer that hold file data: fewer than size() when the
    // file ended first.
    uint32_t loaded_size() const { return _loaded_size; }

private:
    void finish(bool run_callback);
    void free_buffer();

    std::string _path;
    Callback _callback = nullptr;
    void *_user_data = nullptr;
    uint32_t _position = 0;
    uint32_t _size = 0;
    uint32_t _priority = 0;
    uint8_t *_buffer = nullptr;
    std::atomic<int32_t> _status{REQSTAT_NONE};
    uint32_t _loaded_size = 0;
};

class FileRequestManager {
public:
    enum ThreadStatus : int32_t {
        THREADSTATUS_RUNNING = 0,
        THREADSTATUS_PAUSED = 1,
        THREADSTATUS_EXIT_REQUESTED = 2,
        THREADSTATUS_STOPPED = 3,
    };

    FileRequestManager();
    // Stops the worker and resets the requests still queued or loaded; they
    // belong to their creators.
    ~FileRequestManager();
    FileRequestManager(const FileRequestManager &) = delete;
    FileRequestManager &operator=(const FileRequestManager &) = delete;

    // The program-wide manager, made on first use.
    static FileRequestManager *instance();
    static void destroy_instance();

    void start_thread();
    void add_request(FileRequest *request);
    // Takes ownership: the request is freed now, or by the worker after
    // its load when it is being loaded.
    void cancel_request(FileRequest *request);
    // Completes now: waits for the worker's load, or loads here.
    void complete_request(FileRequest *request);
    // Completes every request added before.
    void flush();
    // Completes the loaded requests on the calling thread; nothing while
    // paused. Callbacks run without the manager's lock.
    void run_callbacks();
    bool pause();
    bool unpause();

    int32_t thread_status() const { return _thread_status.load(std::memory_order_acquire); }

    // Set by the application while it sets up a program: no request starts
    // meanwhile.
    static void set_program_executing(bool executing);
    static bool program_executing();

private:
    static uint32_t worker_entry(void *argument);
    void worker_loop();
    void wake_worker();
    void wait_for_work();
    bool take_out(std::deque<FileRequest *> &queue, FileRequest *request);
    static bool contains(const std::deque<FileRequest *> &queue, FileRequest *request);

    std::deque<FileRequest *> _requests;
    std::deque<FileRequest *> _loaded;
    FileRequest *_active_request = nullptr;
    FileRequest *_cancel_request = nullptr;
    int32_t _busy = 0;
    CriticalSection _lock;
    std::atomic<int32_t> _thread_status{THREADSTATUS_STOPPED};
    // The worker sleeps here while it has nothing to do.
    std::mutex _wake_mutex;
    std::condition_variable _wake;
    bool _wake_pending = false;
    // The started worker, joined by the destructor; 0 before the start.
    uint32_t _worker = 0;
};

} // namespace vko
