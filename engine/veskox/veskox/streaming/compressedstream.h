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

#include <cstdint>
#include <memory>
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
    // and stored size inside it, 4 <= stored size <= 65536); they are read in
    // place, so they outlive the stream.
    CompressedStream(SharedPointer<CriticalSection> file_lock, Archive *archive, int32_t num_buffer_blocks,
                     bool threaded, const std::vector<int32_t> &offsets, const std::vector<int32_t> &stored_sizes);
    ~CompressedStream();
    CompressedStream(const CompressedStream &) = delete;
    CompressedStream &operator=(const CompressedStream &) = delete;

    // Copies size stream bytes; answers the distance of the last
    // repositioning of the data file (0 for none). An error of the cache
    // thread comes back here as vko::DiskError.
    int32_t read(int32_t position, void *destination, int32_t size);

    // The chunk list, most recently read first. take unlinks the chunk
    // holding the block, else the one of the lowest block at or under the
    // bound (null for none); the pushes refuse a chunk still linked.
    Chunk *take(int32_t block, int32_t bound);
    void push_front(Chunk *chunk);
    void push_back(Chunk *chunk);

    // Blocks decompressed so far, by either side.
    int64_t decompressions() const;
    // The cache thread met bad data and stopped.
    bool thread_failed() const;

    struct State;

private:
    std::unique_ptr<State> _state;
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
