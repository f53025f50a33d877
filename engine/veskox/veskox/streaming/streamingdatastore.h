#pragma once

// A read-only store that keeps a window of chunk requests ahead of its
// reader on the program-wide file streamer; the sound library streams its
// Ogg files through one.

#include "veskox/files/datastore.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vko {

class FileRequest;

class StreamingDataStore : public DataStore {
public:
    StreamingDataStore(const std::string &path, int32_t file_size, bool loop, int32_t chunk_size, int32_t window);
    // Cancels the window's requests; one being loaded is freed by the worker.
    ~StreamingDataStore() override;
    StreamingDataStore(const StreamingDataStore &) = delete;
    StreamingDataStore &operator=(const StreamingDataStore &) = delete;

    uint32_t write(uint64_t position, const void *source, uint32_t count) override;
    // Stops at the end of the file's data, also when a chunk came out short.
    uint32_t read(uint64_t position, void *destination, uint32_t count) override;

    // Done chunks at the front of the window, up to the first not done.
    int ready_chunks() const;

private:
    struct Chunk {
        FileRequest *request;
        int64_t position;
    };
    void append_chunk();
    void add_chunk(int64_t position);
    void drop_first();
    void recentre(uint64_t position);
    bool covers(const Chunk &chunk, uint64_t position) const;

    std::string _path;
    int32_t _chunk_size;
    int32_t _window;
    int32_t _file_size;
    int32_t _loop;
    std::vector<Chunk> _chunks;
};

} // namespace vko
