/*
 * Reads file windows on a worker thread and completes them on the thread that asks for it.
 * add_request puts a request into a queue ordered by priority and wakes the worker, which loads
 * one at a time and appends it to a loaded queue; run_callbacks completes what it finds there.
 * complete_request and flush can also load on the caller's thread, so they work without a started
 * worker. The queues, the active request, the cancel mark and the busy flag are guarded by _lock;
 * the wake flag has its own mutex.
 */
#include "veskox/streaming/filerequestmanager.h"

#include "veskox/files/archive.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"
#include "veskox/files/fileaccesslogger.h"
#include "veskox/threads/threadmanager.h"
#include "veskox/threads/threadregistry.h"
#include "veskox/files/virtualfilesystem.h"

#include "platform/files.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <new>
#include <thread>

namespace vko {

namespace {

std::atomic<FileRequestManager *> g_manager{nullptr};
std::mutex g_manager_mutex;
std::atomic<bool> g_program_executing{false};

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The streamer's own opens are not recorded in the file-access log.
struct AccessLogPause {
    AccessLogPause() { FileAccessLogger::pause(); }
    ~AccessLogPause() { FileAccessLogger::resume(); }
};

} // namespace

// ---- FileRequest ---------------------------------------------------------

FileRequest::FileRequest(const std::string &path) : _path(path)
{
    VKO_ASSERT(!_path.empty(), "Empty path");
}

FileRequest::~FileRequest()
{
    const int32_t s = status();
    if (s == REQSTAT_QUEUED || s == REQSTAT_LOADING || s == REQSTAT_LOADED) {
        // Destructors never throw: a request destroyed while still in a queue
        // is a fault of its owner, reported and left in place.
        ERR << "[FileRequestManager] request in queue destroyed: " << platform::shown_path(_path) << std::endl;
    }
    free_buffer();
}

void FileRequest::free_buffer()
{
    ::operator delete(_buffer);
    _buffer = nullptr;
}

void FileRequest::set_callback(Callback callback, void *user_data)
{
    // From mark_queued on, the worker may read the settings without a lock, so the setters accept
    // an idle request only.
    VKO_ASSERT(_status == REQSTAT_NONE, "bad status");
    _callback = callback;
    _user_data = user_data;
}

void FileRequest::set_position(uint32_t position)
{
    VKO_ASSERT(_status == REQSTAT_NONE, "bad status");
    _position = position;
}

void FileRequest::set_size(uint32_t size)
{
    VKO_ASSERT(_status == REQSTAT_NONE, "bad status");
    _size = size;
}

void FileRequest::set_priority(uint32_t priority)
{
    VKO_ASSERT(_status == REQSTAT_NONE, "bad status");
    _priority = priority;
}

// A known size gets its buffer here, on the calling thread; size 0 leaves the buffer to load,
// which first learns the length of the file.
void FileRequest::mark_queued()
{
    VKO_ASSERT(_status == REQSTAT_NONE, "request already queued");
    VKO_ASSERT(!_buffer, "request already open");
    if (_size != 0)
        _buffer = static_cast<uint8_t *>(::operator new(_size));
    _loaded_size = 0;
    _status = REQSTAT_QUEUED;
}

// Runs on the worker or, through complete_request and flush, on the caller's thread. A failure to
// open, allocate or read ends in ERROR instead of an exception, so the calling loop can go on.
void FileRequest::load()
{
    VKO_ASSERT(_status == REQSTAT_QUEUED, "request already processed");
    AccessLogPause no_logging;
    Archive archive;
    try {
        VirtualFileSystem::open(archive, _path, "r", std::string(), 0);
    } catch (const std::exception &e) {
        ERR << "[FileRequestManager] Error downloading " << platform::shown_path(_path) << std::endl;
        _status = REQSTAT_ERROR;
        return;
    }
    if (!Archive::valid(archive)) {
        _status = REQSTAT_ERROR;
        return;
    }
    try {
        const uint64_t file_size = archive.size();
        // A window starting at or past the end is bad data of the caller,
        // not a reason to take the worker down.
        if (_position >= file_size) {
            ERR << "[FileRequestManager] Error downloading " << platform::shown_path(_path) << ": invalid position " << _position
                << std::endl;
            free_buffer();
            _status = REQSTAT_ERROR;
            archive.close();
            return;
        }
        // For a file of 1000 bytes and position 900, a size of 700 gives a count of 100 in a
        // buffer of 700, while size 0 gives a count and a size of 100.
        uint64_t count = file_size - _position;
        if (_size != 0)
            count = std::min<uint64_t>(count, _size);
        else
            _size = static_cast<uint32_t>(std::min<uint64_t>(count, UINT32_MAX));
        if (!_buffer)
            _buffer = static_cast<uint8_t *>(::operator new(_size));
        // Until here the status is still QUEUED although the worker may already hold the request;
        // the manager goes by _active_request to tell the two apart.
        _status = REQSTAT_LOADING;
        archive.set_position(_position, 0);
        archive.checked_read(_buffer, static_cast<uint32_t>(count));
        _loaded_size = static_cast<uint32_t>(count);
        _status = REQSTAT_LOADED;
    } catch (const std::exception &) {
        ERR << "[FileRequestManager] Error downloading " << platform::shown_path(_path) << std::endl;
        free_buffer();
        _loaded_size = 0;
        _status = REQSTAT_ERROR;
    }
    archive.close();
}

// A failed request keeps ERROR and its callback is not run, so the owner has to look at the
// status. DONE is stored before the callback, and nothing here touches the request afterwards.
void FileRequest::finish(bool run_callback)
{
    const int32_t s = status();
    VKO_ASSERT((s == REQSTAT_LOADED) || (s == REQSTAT_ERROR), "request already added");
    if (s == REQSTAT_ERROR)
        return;
    _status = REQSTAT_DONE;
    if (run_callback && _callback)
        _callback(this, _user_data);
}

void FileRequest::complete() { finish(true); }

void FileRequest::discard() { finish(false); }

void FileRequest::reset()
{
    VKO_ASSERT((_status != REQSTAT_NONE), "request not added");
    _status = REQSTAT_NONE;
}

// ---- FileRequestManager --------------------------------------------------

FileRequestManager::FileRequestManager() = default;

// Ends the worker first, because until then it may still move a request between the queues walked
// below.
FileRequestManager::~FileRequestManager()
{
    // Only a worker that was started is waited for, so a pause before the
    // start cannot hang here. The status is seen before the worker sleeps
    // again: it checks it after every wake.
    if (_worker != 0) {
        _thread_status = THREADSTATUS_EXIT_REQUESTED;
        wake_worker();
        if (ThreadManager *threads = ThreadManager::instance())
            threads->wait_for_thread(_worker);
    }
    _thread_status = THREADSTATUS_STOPPED;
    for (FileRequest *r : _requests)
        r->reset();
    for (FileRequest *r : _loaded)
        r->reset();
    FileRequestManager *self = this;
    // Clears the global pointer just when it points to this manager; one made directly leaves it
    // alone.
    g_manager.compare_exchange_strong(self, nullptr);
}

// Does not start the worker; start_thread is a separate call. The second look under the mutex
// keeps two first callers from making a manager each.
FileRequestManager *FileRequestManager::instance()
{
    if (FileRequestManager *m = g_manager.load())
        return m;
    std::lock_guard<std::mutex> lock(g_manager_mutex);
    if (!g_manager.load())
        g_manager = new FileRequestManager();
    return g_manager.load();
}

void FileRequestManager::destroy_instance()
{
    std::lock_guard<std::mutex> lock(g_manager_mutex);
    delete g_manager.load();
    g_manager = nullptr;
}

void FileRequestManager::set_program_executing(bool executing)
{
    g_program_executing = executing;
    // The worker may have used up its wake while the flag was set and sleep with requests still
    // queued, so clearing the flag has to wake it again.
    if (!executing)
        if (FileRequestManager *m = g_manager.load())
            m->wake_worker();
}

bool FileRequestManager::program_executing() { return g_program_executing.load(); }

void FileRequestManager::start_thread()
{
    ThreadManager *threads = ThreadManager::instance();
    ThreadManager::ThreadId h = 0;
    if (threads) {
        _thread_status = THREADSTATUS_RUNNING;
        h = threads->create_thread("vkoFileStreamer", &worker_entry, this, ThreadManager::PRIORITY_NORMAL, 0);
    }
    _worker = h;
    if (h == 0)
        _thread_status = THREADSTATUS_STOPPED;
    const uint32_t INVALID_THREAD_ID = 0;
    VKO_ASSERT(h != INVALID_THREAD_ID, "Could not create thread");
}

uint32_t FileRequestManager::worker_entry(void *argument)
{
    auto *self = static_cast<FileRequestManager *>(argument);
    ThreadRegistry::register_thread(FILESTREAMER_THREAD);
    self->worker_loop();
    ThreadRegistry::unregister_thread(FILESTREAMER_THREAD);
    self->_thread_status = THREADSTATUS_STOPPED;
    return 0;
}

void FileRequestManager::wake_worker()
{
    {
        std::lock_guard<std::mutex> lock(_wake_mutex);
        // Keeps a wake that comes before the worker begins to wait. Several wakes may merge into
        // one, which is enough because worker_loop goes on until the queue is empty.
        _wake_pending = true;
    }
    _wake.notify_all();
}

void FileRequestManager::wait_for_work()
{
    std::unique_lock<std::mutex> lock(_wake_mutex);
    _wake.wait(lock, [this] { return _wake_pending; });
    _wake_pending = false;
}

void FileRequestManager::worker_loop()
{
    while (thread_status() != THREADSTATUS_EXIT_REQUESTED) {
        if (thread_status() == THREADSTATUS_PAUSED || program_executing()) {
            wait_for_work();
            continue;
        }
        _lock.enter();
        if (_active_request) {
            // A broken invariant here is a true fault, left to the crash
            // handler like on the main thread.
            _lock.leave();
            VKO_ASSERT(!_active_request, "invalid worker thread state");
        }
        if (_requests.empty()) {
            _lock.leave();
            wait_for_work();
            continue;
        }
        // Set under the same lock that takes the request out, so other threads see it either
        // queued or active. _busy stays 1 until the request is in _loaded or freed, which
        // complete_request and flush wait for.
        _busy = 1;
        _active_request = _requests.front();
        _requests.pop_front();
        _lock.leave();
        _active_request->load();
        _lock.enter();
        // Checked under the same lock that clears _active_request, so a cancel either comes before
        // this point and is carried out here or finds the request in _loaded.
        if (_cancel_request) {
            if (_cancel_request != _active_request) {
                _lock.leave();
                VKO_ASSERT(_cancel_request == _active_request, "");
            }
            _cancel_request->reset();
            delete _cancel_request;
            _cancel_request = nullptr;
        } else {
            _loaded.push_back(_active_request);
        }
        _active_request = nullptr;
        _busy = 0;
        _lock.leave();
    }
}

bool FileRequestManager::contains(const std::deque<FileRequest *> &queue, FileRequest *request)
{
    return std::find(queue.begin(), queue.end(), request) != queue.end();
}

bool FileRequestManager::take_out(std::deque<FileRequest *> &queue, FileRequest *request)
{
    auto it = std::find(queue.begin(), queue.end(), request);
    if (it == queue.end())
        return false;
    queue.erase(it);
    return true;
}

void FileRequestManager::add_request(FileRequest *request)
{
    VKO_ASSERT(request, "attempt to add null request");
    {
        ScopedCriticalSection lock(_lock);
        VKO_ASSERT((std::find(_requests.begin(), _requests.end(), request) == _requests.end()) &&
                       std::find(_loaded.begin(), _loaded.end(), request) == _loaded.end() &&
                       request != _active_request,
                   "request already added");
        request->mark_queued();
        // Goes in front of the first request with a lower priority and so behind its equals.
        // Priorities 1, 5, 5, 3 added in that order give the queue 5, 5, 3, 1.
        auto it = std::find_if(_requests.begin(), _requests.end(),
                               [&](FileRequest *r) { return r->priority() < request->priority(); });
        _requests.insert(it, request);
    }
    wake_worker();
}

// The request must come from new. A queued, loaded or finished one is deleted here without its
// callback; an active one is still in use by the worker, so it is marked and the worker deletes
// it.
void FileRequestManager::cancel_request(FileRequest *request)
{
    if (!request)
        return;
    {
        ScopedCriticalSection lock(_lock);
        if (take_out(_requests, request)) {
            request->reset();
        } else if (request == _active_request) {
            VKO_ASSERT(_cancel_request == 0, "");
            _cancel_request = request;
            return;
        } else if (take_out(_loaded, request)) {
            request->discard();
            request->reset();
        } else if (request->status() != REQSTAT_NONE) {
            request->reset();
        }
    }
    delete request;
}

// An idle request is loaded here without entering a queue, an active one is waited for, a loaded
// one is taken out, and a queued one is taken out and loaded here. Loads run under the lock, so
// the worker takes up nothing else meanwhile; callbacks run after it is released.
void FileRequestManager::complete_request(FileRequest *request)
{
    VKO_ASSERT(request, "attempt to complete null request");
    if (request->status() == REQSTAT_DONE)
        return;
    _lock.enter();
    if (request->status() == REQSTAT_NONE) {
        request->mark_queued();
        request->load();
        _lock.leave();
        request->complete();
        return;
    }
    // The lock is given up around the sleep, as the worker needs it to put the request into
    // _loaded and clear _busy.
    while (request == _active_request && _busy == 1) {
        _lock.leave();
        sleep_ms(1);
        _lock.enter();
    }
    if (take_out(_loaded, request)) {
        _lock.leave();
        request->complete();
        return;
    }
    if (take_out(_requests, request)) {
        request->load();
        _lock.leave();
        request->complete();
        return;
    }
    _lock.leave();
}

void FileRequestManager::run_callbacks()
{
    if (thread_status() == THREADSTATUS_PAUSED)
        return;
    for (;;) {
        FileRequest *request;
        {
            ScopedCriticalSection lock(_lock);
            if (_loaded.empty())
                return;
            // Taken out before it is completed, so a callback that calls into the manager finds
            // its own request in no queue. Failed requests pass through here too and keep ERROR.
            request = _loaded.front();
            _loaded.pop_front();
        }
        // Without the lock: a callback may add, complete or cancel requests.
        request->complete();
    }
}

// Loads what is queued itself, front first. While paused, run_callbacks does nothing and loaded
// requests would be left behind, hence the assertion.
void FileRequestManager::flush()
{
    VKO_ASSERT(thread_status() != THREADSTATUS_PAUSED, "Cannot flush FileRequestManager while paused");
    for (;;) {
        run_callbacks();
        _lock.enter();
        // A request in the worker's hands is in neither queue, so an empty _requests alone would
        // not mean the work is done.
        if (_busy == 1) {
            _lock.leave();
            sleep_ms(1);
            continue;
        }
        if (_requests.empty()) {
            _lock.leave();
            // The worker may have finished a load since the last step.
            run_callbacks();
            return;
        }
        FileRequest *request = _requests.front();
        _requests.pop_front();
        request->load();
        _lock.leave();
        request->complete();
    }
}

// Takes effect when the worker next checks the status; a load under way is finished.
bool FileRequestManager::pause()
{
    VKO_ASSERT(thread_status() != THREADSTATUS_EXIT_REQUESTED, "can't pause exiting thread");
    _thread_status = THREADSTATUS_PAUSED;
    return true;
}

bool FileRequestManager::unpause()
{
    VKO_ASSERT(thread_status() != THREADSTATUS_EXIT_REQUESTED, "can't unpause exiting thread");
    _thread_status = THREADSTATUS_RUNNING;
    wake_worker();
    return true;
}

} // namespace vko
