#pragma once

// The readable linear stream of one linear-file data file: a read names a
// stream position and a length, and the stream loads and decompresses the
// 64 KiB blocks that hold them into a small cache of chunks. In threaded
// mode the cache thread "vkoLinearFileCache" decompresses ahead of the
// reader.

#include "veskox/files/archive.h"
#include "veskox/utility/criticalsection.h"
#include "veskox/files/datastore.h"
#include "veskox/utility/sharedpointer.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace vko::linearfile {

class LinearFile;

struct Chunk {
    uint8_t *data = nullptr;
    int32_t block = -1;  // -1 while empty
    int32_t length = 0;  // stream bytes the block holds
    Chunk *_prev = nullptr;
    Chunk *_next = nullptr;
};

class CompressedStream {
public:
    // The tables must have been checked against the data file (every offset
    // and stored size inside it, 4 <= stored size <= 65536).
    CompressedStream(SharedPointer<CriticalSection> file_lock, Archive *archive, int32_t num_buffer_blocks,
                     bool threaded, const std::vector<int32_t> &offsets, const std::vector<int32_t> &stored_sizes);
    ~CompressedStream();
    CompressedStream(const CompressedStream &) = delete;
    CompressedStream &operator=(const CompressedStream &) = delete;

    // Copies size stream bytes; answers the distance of the last
    // repositioning of the data file (0 for none). An error of the cache
    // thread comes back here as vko::DiskError.
    int32_t read(int32_t position, void *destination, int32_t size);

    Chunk *get_block(int32_t block);
    Chunk *prefetch_next();
    void load_block(Chunk *chunk, bool for_reader);
    Chunk *take(int32_t block, int32_t bound);
    void push_front(Chunk *chunk);
    void push_back(Chunk *chunk);
    void stop_thread();

    // Blocks decompressed so far, by either side.
    int64_t decompressions() const { return _decompressions.load(); }
    // The cache thread met bad data and stopped.
    bool thread_failed() const { return _thread_failed.load(); }

private:
    struct Event {
        explicit Event(bool set) : signalled(set) {}
        void set();
        void wait();
        std::mutex mutex;
        std::condition_variable cv;
        bool signalled;
    };
    static uint32_t thread_entry(void *argument);
    void thread_loop();
    void give_back_empty(Chunk *chunk);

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

// The store behind each archive a linear file system hands out: one entry's
// window of the stream.
class CompressedFileDataStore : public DataStore {
public:
    CompressedFileDataStore(SharedPointer<CompressedStream> stream, uint32_t start, int32_t size,
                            SharedPointer<LinearFile> linear_file, const std::string &name);
    ~CompressedFileDataStore() override;

    uint32_t write(uint64_t position, const void *source, uint32_t count) override;
    // Cut to the entry; 0 at or past its end.
    uint32_t read(uint64_t position, void *destination, uint32_t count) override;
    uint64_t size() override { return static_cast<uint64_t>(static_cast<int64_t>(_size)); }

private:
    SharedPointer<CompressedStream> _stream;
    int32_t _size;
    uint32_t start;
    SharedPointer<LinearFile> _linear_file;
    std::string name;
};

} // namespace vko::linearfile
