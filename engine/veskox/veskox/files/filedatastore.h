#pragma once

// Data stores over files on disk. A file store is open from construction to
// destruction: a file the system refuses raises vko::DiskError instead.

#include "platform/files.h"
#include "veskox/utility/criticalsection.h"
#include "veskox/files/datastore.h"

#include <memory>
#include <string>

namespace vko {

class FileDataStoreBase : public DataStore {
public:
    virtual bool is_open() = 0;
};

// Plain transfers at positions. A store opened for reading only keeps a
// read-ahead window, so reading a file field by field costs no system call
// per field; nothing else can write the file meanwhile (the engine opens
// files shared for reading only), so what is read stays what is on disk.
// The window is guarded, so archives over one store (bundle entries) may be
// read on several threads.
//
// A store that may write holds small writes back while they continue one
// another, so writing a file field by field costs a system call per
// WRITE_BUFFER_SIZE bytes (the buffer grows to that size as a file does). They go to the file when a write does not
// continue them or would not fit, before any read, on flush (an archive's
// seek, close and flush) and when the store goes. A failed write raises
// "Cannot write to file" from whichever of these sent it; the bytes it held
// are dropped. Only the destructor cannot raise: it logs the error on ERR.
class FileDataStore : public FileDataStoreBase {
public:
    FileDataStore(const std::string &path, platform::FileDisposition disposition, uint32_t access);
    ~FileDataStore() override;

    uint32_t write(uint64_t position, const void *source, uint32_t count) override;
    uint32_t read(uint64_t position, void *destination, uint32_t count) override;
    // With the writes held back, as if they had been made.
    uint64_t size() override;
    bool is_open() override { return _file.is_open(); }
    void flush() override;

    static constexpr uint32_t READ_AHEAD_SIZE = 64 * 1024;
    static constexpr uint32_t WRITE_BUFFER_SIZE = 256 * 1024;

private:
    uint32_t read_direct(uint64_t position, void *destination, uint32_t count);
    // What the window does not hold; a store without one reads directly.
    [[gnu::noinline]] uint32_t read_past_window(uint64_t position, void *destination, uint32_t count);
    uint32_t write_direct(uint64_t position, const void *source, uint32_t count);

    platform::File _file;
    std::string _path;
    bool _read_ahead;
    CriticalSection _lock;
    std::unique_ptr<uint8_t[]> _ahead;
    uint64_t _ahead_position = 0;
    uint64_t _ahead_length = 0;
    // The writes held back: _held bytes for the file from _held_position.
    std::unique_ptr<uint8_t[]> _held_bytes;
    uint32_t _held_capacity = 0;
    uint64_t _held_position = 0;
    uint32_t _held = 0;
};

// A read-only store for large files read front to back: whole blocks are
// read into a ring of slots, exactly as far ahead as each request reaches,
// with one block kept behind the reader. Every operation is serialised, so
// one store may serve several threads.
class CachedFileDataStore : public FileDataStoreBase {
public:
    // cache_kib / block_kib slots, fewer when the file has fewer blocks.
    CachedFileDataStore(const std::string &path, int cache_kib, int block_kib);
    ~CachedFileDataStore() override;
    CachedFileDataStore(const CachedFileDataStore &) = delete;
    CachedFileDataStore &operator=(const CachedFileDataStore &) = delete;

    uint32_t write(uint64_t position, const void *source, uint32_t count) override;
    uint32_t read(uint64_t position, void *destination, uint32_t count) override;
    uint64_t size() override;
    bool is_open() override;

    int slot_count() const { return static_cast<int>(_slot_count); }

private:
    bool cached(int64_t block) const { return block >= _first_block && block < _first_block + _block_count; }
    uint8_t *slot_of(int64_t block) const;
    void load(int64_t block, int64_t wanted);

    platform::File _file;
    std::string _path;
    uint64_t _file_size = 0;
    int64_t _block_size;
    int64_t _slot_count;
    uint8_t *_buffer = nullptr;
    int64_t _ring_start = 0;
    int64_t _first_block = 0;
    int64_t _block_count = 0;
    CriticalSection _lock;
};

} // namespace vko
