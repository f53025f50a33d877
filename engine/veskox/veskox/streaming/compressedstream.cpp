#include "veskox/streaming/compressedstream.h"

#include "veskox/streaming/blockcompression.h"
#include "veskox/utility/error.h"
#include "veskox/streaming/linearfile.h"
#include "veskox/threads/threadmanager.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>

namespace vko::linearfile {

namespace {

constexpr std::align_val_t CHUNK_ALIGNMENT{128};

uint8_t *aligned_bytes(size_t n) { return static_cast<uint8_t *>(::operator new(n, CHUNK_ALIGNMENT)); }

void free_aligned(uint8_t *p)
{
    if (p)
        ::operator delete(p, CHUNK_ALIGNMENT);
}

// A flag a thread sleeps on: set wakes every waiter and stays set; the cache
// thread clears its own work event as it goes back to sleep.
struct Event {
    explicit Event(bool set) : signalled(set) {}
    void set();
    void wait();
    std::mutex mutex;
    std::condition_variable cv;
    bool signalled;
};

void Event::set()
{
    // Notified under the lock: a waiter that sees the flag may go on to
    // destroy the stream, so nothing may touch the event after the lock is
    // given back.
    std::lock_guard<std::mutex> lock(mutex);
    signalled = true;
    cv.notify_all();
}

void Event::wait()
{
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [this] { return signalled; });
}

} // namespace

struct CompressedStream::State {
    State(SharedPointer<CriticalSection> file_lock, Archive *archive, int32_t num_buffer_blocks, bool threaded,
          const std::vector<int32_t> &offsets, const std::vector<int32_t> &stored_sizes);
    ~State();

    void start_thread();
    void stop_thread();
    static uint32_t thread_entry(void *argument);
    void thread_loop();
    int32_t read(int32_t position, void *destination, int32_t size);
    Chunk *get_block(int32_t block);
    void give_back_empty(Chunk *chunk);
    Chunk *prefetch_next();
    void load_block(Chunk *chunk, bool for_reader);
    Chunk *take(int32_t block, int32_t bound);
    void push_front(Chunk *chunk);
    void push_back(Chunk *chunk);

    std::vector<Chunk> _chunks;
    CriticalSection _free_lock;
    Chunk *_head = nullptr;
    Chunk *_tail = nullptr;
    int32_t _segments_count;
    int32_t num_buffer_blocks;
    bool threaded;
    alignas(32) std::atomic<int32_t> requested{-1};
    alignas(32) std::atomic<int32_t> prefetch{0};
    alignas(32) std::atomic<bool> _exit{false};
    uint8_t *_input = nullptr;
    uint8_t *_memory = nullptr;
    const std::vector<int32_t> &offsets;
    const std::vector<int32_t> &stored_sizes;
    SharedPointer<CriticalSection> _file_lock;
    CriticalSection _decompression_lock;
    Event _work{true};
    Event _started{false};
    Archive *_archive;
    int32_t last_seek = 0;
    std::atomic<int64_t> _decompressions{0};
    // Which side is loading which block (the thread: holding its chunk out
    // of the list, loaded or not), so that the other side waits for it or
    // moves on instead of decompressing it a second time. Guarded by the
    // free-list lock.
    int32_t _thread_block = -1;
    int32_t _reader_block = -1;
    std::condition_variable_any _thread_done;
    uint32_t _thread_id = 0;  // the cache thread, 0 when there is none
    // The first failure of the cache thread, handed to the reader.
    std::mutex _error_mutex;
    std::string _thread_error;
    std::atomic<bool> _thread_failed{false};
};

CompressedStream::State::State(SharedPointer<CriticalSection> file_lock, Archive *archive, int32_t num_buffer_blocks,
                               bool threaded, const std::vector<int32_t> &offsets,
                               const std::vector<int32_t> &stored_sizes)
    : _segments_count(static_cast<int32_t>(offsets.size())), num_buffer_blocks(std::max(num_buffer_blocks, 0)),
      threaded(threaded), offsets(offsets), stored_sizes(stored_sizes), _file_lock(std::move(file_lock)),
      _archive(archive)
{
    prefetch = threaded ? 0 : _segments_count;
    _chunks.resize(static_cast<size_t>(this->num_buffer_blocks));
    _input = aligned_bytes(threaded ? 2 * size_t(BlockSize) : size_t(BlockSize));
    _memory = aligned_bytes(this->num_buffer_blocks ? size_t(this->num_buffer_blocks) * BlockSize : 1);
    for (size_t i = 0; i < _chunks.size(); ++i) {
        _chunks[i].data = _memory + i * BlockSize;
        push_back(&_chunks[i]);
    }
}

CompressedStream::State::~State()
{
    stop_thread();
    free_aligned(_input);
    free_aligned(_memory);
}

// The state is whole before the thread starts: a failure here frees it
// through its destructor, with no thread to stop.
void CompressedStream::State::start_thread()
{
    VKO_ASSERT(num_buffer_blocks >= 2,
               "You need at least two buffers when using the threaded version of the CompressedStream");
    ThreadManager *threads = ThreadManager::instance();
    _thread_id = threads ? threads->create_thread("vkoLinearFileCache", &thread_entry, this,
                                                  ThreadManager::PRIORITY_ABOVE_NORMAL, 0)
                         : 0;
    VKO_ASSERT(_thread_id != 0, "Could not create thread");
    _started.wait();
}

void CompressedStream::State::stop_thread()
{
    if (_thread_id == 0)
        return;
    // The loop looks at the flag after every wake-up: one is enough.
    _exit = true;
    _work.set();
    // Owners end their streams before the thread manager goes.
    if (ThreadManager *threads = ThreadManager::instance())
        threads->wait_for_thread(_thread_id);
    _thread_id = 0;
}

uint32_t CompressedStream::State::thread_entry(void *argument)
{
    static_cast<State *>(argument)->thread_loop();
    return 0;
}

void CompressedStream::State::thread_loop()
{
    bool first = true;
    while (!_exit) {
        Chunk *chunk = nullptr;
        if (!_thread_failed) {
            try {
                chunk = prefetch_next();
            } catch (const std::exception &e) {
                // Bad data met ahead of the reader: the reader gets it as a
                // disk error at its next read; this thread does no more.
                std::lock_guard<std::mutex> lock(_error_mutex);
                _thread_error = e.what();
                _thread_failed = true;
            } catch (...) {
                std::lock_guard<std::mutex> lock(_error_mutex);
                _thread_error = "unknown error in the linear-file cache";
                _thread_failed = true;
            }
        }
        if (chunk) {
            {
                ScopedCriticalSection lock(_free_lock);
                push_back(chunk);
                _thread_block = -1;
            }
            _thread_done.notify_all();
        } else {
            _thread_done.notify_all();
            // Waiting and clearing as one step: a wake-up between them
            // would otherwise be lost.
            std::unique_lock<std::mutex> lock(_work.mutex);
            _work.cv.wait(lock, [this] { return _work.signalled; });
            _work.signalled = false;
        }
        if (first) {
            _started.set();
            first = false;
        }
    }
}

int32_t CompressedStream::State::read(int32_t position, void *destination, int32_t size)
{
    last_seek = 0;
    VKO_ASSERT(size > 0, "Invalid size");
    // Division truncates towards 0: a negative position would pass the
    // block check below and read before the chunk.
    VKO_ASSERT(position >= 0, "Invalid position");
    const int64_t p = position;
    const int32_t start_segment = static_cast<int32_t>(p / BlockSize);
    const int32_t end_segment = static_cast<int32_t>((p + size - 1) / BlockSize);
    VKO_ASSERT(start_segment >= 0 && end_segment >= 0 && start_segment < _segments_count &&
                   end_segment < _segments_count,
               "");
    auto *out = static_cast<uint8_t *>(destination);
    for (int32_t b = start_segment; b <= end_segment; ++b) {
        const int32_t from = b == start_segment ? static_cast<int32_t>(p % BlockSize) : 0;
        const int32_t to = b == end_segment ? static_cast<int32_t>((p + size - 1) % BlockSize) + 1 : BlockSize;
        Chunk *chunk = get_block(b);
        if (to > chunk->length) {
            push_front(chunk);
            VKO_ASSERT(to <= chunk->length, "Read past the end of the linear stream");
        }
        std::memcpy(out, chunk->data + from, static_cast<size_t>(to - from));
        out += to - from;
        push_front(chunk);
    }
    return last_seek;
}

Chunk *CompressedStream::State::get_block(int32_t a)
{
    const int32_t prev = requested.exchange(a);
    if (a != prev && threaded)
        _work.set();
    std::unique_lock<CriticalSection> lock(_free_lock);
    // The thread is loading this very block: wait for it rather than
    // decompress it twice.
    _thread_done.wait(lock, [&] { return _thread_block != a || _thread_failed; });
    if (_thread_failed) {
        std::lock_guard<std::mutex> error_lock(_error_mutex);
        throw DiskError("[LinearFile] " + _thread_error);
    }
    Chunk *chunk = take(a, std::max(prev - 1, 0));
    if (!chunk)
        chunk = take(a, _segments_count);
    VKO_ASSERT(chunk != 0, "Internal error");
    if (chunk->block == a)
        return chunk;
    chunk->block = a;
    _reader_block = a;
    lock.unlock();
    try {
        load_block(chunk, true);
    } catch (...) {
        give_back_empty(chunk);
        throw;
    }
    lock.lock();
    _reader_block = -1;
    return chunk;
}

void CompressedStream::State::give_back_empty(Chunk *chunk)
{
    ScopedCriticalSection lock(_free_lock);
    chunk->block = -1;
    chunk->length = 0;
    _reader_block = -1;
    push_back(chunk);
}

Chunk *CompressedStream::State::prefetch_next()
{
    std::unique_lock<CriticalSection> lock(_free_lock);
    int32_t q = prefetch;
    const int32_t r = requested;
    if (r - 1 >= q) {
        q = r + 1;
        prefetch = q;
    }
    if (q >= _segments_count || q == _reader_block)
        return nullptr;
    // Only empty chunks and chunks at least two blocks behind the reader;
    // before the first read, only empty ones, so nothing is evicted unread.
    const int32_t bound = r == -1 ? -1 : std::max(r - 2, -1);
    Chunk *chunk = take(q, bound);
    if (!chunk)
        return nullptr;
    // Out of the list until the loop gives it back, even when it holds q
    // already: a reader asking for q meanwhile must wait, not load it again.
    _thread_block = q;
    if (chunk->block != q) {
        chunk->block = q;
        lock.unlock();
        try {
            load_block(chunk, false);
        } catch (...) {
            {
                ScopedCriticalSection relock(_free_lock);
                chunk->block = -1;
                chunk->length = 0;
                push_back(chunk);
                _thread_block = -1;
            }
            _thread_done.notify_all();
            throw;
        }
        lock.lock();
    }
    prefetch = q + 1;
    return chunk;
}

void CompressedStream::State::load_block(Chunk *chunk, bool for_reader)
{
    const int32_t b = chunk->block;
    VKO_ASSERT(b >= 0 && b < _segments_count, "block " << b << " out of range");
    const int32_t src_len = stored_sizes[static_cast<size_t>(b)];
    VKO_ASSERT(src_len <= BlockSize, "src_len=" << src_len);
    VKO_ASSERT(src_len >= 4, "src_len=" << src_len);
    uint8_t *input = _input + (for_reader ? 0 : BlockSize);
    auto position_at = [&](int32_t offset) {
        if (_archive->position() != static_cast<uint64_t>(offset)) {
            // Only the reader's own loads count: the figure is the reader's,
            // and the thread writing it too would race with it.
            if (for_reader)
                last_seek = static_cast<int32_t>(int64_t(offset) - int64_t(_archive->position()));
            _archive->set_position(static_cast<uint64_t>(offset), 0);
        }
    };
    const int32_t offset = offsets[static_cast<size_t>(b)];
    if (src_len == BlockSize) {
        ScopedCriticalSection file(*_file_lock);
        position_at(offset);
        _archive->checked_read(chunk->data, BlockSize);
        chunk->length = BlockSize;
    } else {
        {
            ScopedCriticalSection file(*_file_lock);
            position_at(offset);
            _archive->checked_read(input, static_cast<uint32_t>(src_len));
        }
        ScopedCriticalSection decompression(_decompression_lock);
        int32_t decompressed_size;
        std::memcpy(&decompressed_size, input + src_len - 4, 4);
        VKO_ASSERT(decompressed_size <= BlockSize, "");
        // Every block but the last holds a whole block of the stream.
        const bool last = b == _segments_count - 1;
        VKO_ASSERT(decompressed_size > 0 && (last || decompressed_size == BlockSize),
                   "block " << b << " holds " << decompressed_size << " bytes");
        decompress_block(chunk->data, decompressed_size, input, src_len - 4);
        chunk->length = decompressed_size;
    }
    ++_decompressions;
}

Chunk *CompressedStream::State::take(int32_t block, int32_t bound)
{
    ScopedCriticalSection lock(_free_lock);
    Chunk *best = nullptr;
    for (Chunk *c = _head; c; c = c->_next) {
        if (c->block == block) {
            best = c;
            break;
        }
        if (c->block <= bound && (!best || c->block < best->block))
            best = c;
    }
    if (!best)
        return nullptr;
    (best->_prev ? best->_prev->_next : _head) = best->_next;
    (best->_next ? best->_next->_prev : _tail) = best->_prev;
    best->_prev = best->_next = nullptr;
    return best;
}

void CompressedStream::State::push_front(Chunk *chunk)
{
    ScopedCriticalSection lock(_free_lock);
    VKO_ASSERT(chunk->_prev == 0 && chunk->_next == 0 && chunk != _head, "");
    chunk->_next = _head;
    (_head ? _head->_prev : _tail) = chunk;
    _head = chunk;
}

void CompressedStream::State::push_back(Chunk *chunk)
{
    ScopedCriticalSection lock(_free_lock);
    VKO_ASSERT(chunk->_prev == 0 && chunk->_next == 0 && chunk != _head, "");
    chunk->_prev = _tail;
    (_tail ? _tail->_next : _head) = chunk;
    _tail = chunk;
}

CompressedStream::CompressedStream(SharedPointer<CriticalSection> file_lock, Archive *archive,
                                   int32_t num_buffer_blocks, bool threaded, const std::vector<int32_t> &offsets,
                                   const std::vector<int32_t> &stored_sizes)
    : _state(std::make_unique<State>(std::move(file_lock), archive, num_buffer_blocks, threaded, offsets,
                                     stored_sizes))
{
    if (threaded)
        _state->start_thread();
}

CompressedStream::~CompressedStream() = default;

int32_t CompressedStream::read(int32_t position, void *destination, int32_t size)
{
    return _state->read(position, destination, size);
}

Chunk *CompressedStream::take(int32_t block, int32_t bound) { return _state->take(block, bound); }
void CompressedStream::push_front(Chunk *chunk) { _state->push_front(chunk); }
void CompressedStream::push_back(Chunk *chunk) { _state->push_back(chunk); }
int64_t CompressedStream::decompressions() const { return _state->_decompressions.load(); }
bool CompressedStream::thread_failed() const { return _state->_thread_failed.load(); }

// ---- CompressedFileDataStore ---------------------------------------------

CompressedFileDataStore::CompressedFileDataStore(SharedPointer<CompressedStream> stream, uint32_t start, int32_t size,
                                                 SharedPointer<LinearFile> linear_file, const std::string &name)
    : _stream(std::move(stream)), _size(size), start(start), _linear_file(std::move(linear_file)), name(name)
{
}

CompressedFileDataStore::~CompressedFileDataStore() = default;

uint32_t CompressedFileDataStore::write(uint64_t, const void *, uint32_t) { return 0; }

uint32_t CompressedFileDataStore::read(uint64_t position, void *destination, uint32_t count)
{
    if (static_cast<int32_t>(position >> 32) < 0 || count == 0)
        return 0;
    // Past the entry's end answers 0 instead of a negative count.
    const int64_t p = static_cast<int64_t>(position);
    if (p >= _size)
        return 0;
    if (p + count > _size)
        count = static_cast<uint32_t>(_size - p);
    const int32_t d = _stream->read(static_cast<int32_t>(start + p), destination, static_cast<int32_t>(count));
    if (d != 0)
        _linear_file->note_seek(name, false, d);
    return count;
}

} // namespace vko::linearfile
