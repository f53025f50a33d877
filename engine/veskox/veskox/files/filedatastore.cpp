#include "veskox/files/filedatastore.h"

#include "veskox/utility/error.h"
#include "veskox/files/fileerror.h"
#include "veskox/utility/debugstream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace vko {

namespace {
std::string quoted(const std::string &text)
{
    return "\"" + text + "\"";
}
} // namespace

FileDataStore::FileDataStore(const std::string &path, platform::FileDisposition disposition, uint32_t access)
    : _path(path), _read_ahead(access == platform::FILE_ACCESS_READ)
{
    if (!_file.open(path, access, disposition))
        raise_file_error("Cannot open " + quoted(path), _file.error());
}

FileDataStore::~FileDataStore()
{
    try {
        flush();
    } catch (const DiskError &error) {
        ERR << error.what() << std::endl;
    }
}

uint32_t FileDataStore::write_direct(uint64_t position, const void *source, uint32_t count)
{
    const int64_t n = _file.write_at(position, source, count);
    if (n < 0)
        raise_file_error("Cannot write to file " + quoted(_path), _file.error());
    return static_cast<uint32_t>(n);
}

uint32_t FileDataStore::write(uint64_t position, const void *source, uint32_t count)
{
    if (count == 0)
        return 0;
    // A store that cannot write, a position the file cannot have, and a
    // write as large as the buffer go straight on, failing where they are.
    if (_read_ahead || position > uint64_t(INT64_MAX) - count || count >= WRITE_BUFFER_SIZE) {
        flush();
        return write_direct(position, source, count);
    }
    if (_held != 0 && (position != _held_position + _held || _held + count > WRITE_BUFFER_SIZE))
        flush();
    if (_held + count > _held_capacity) {
        // Small files take a small buffer.
        uint32_t capacity = std::max<uint32_t>(_held_capacity, 4096);
        while (capacity < _held + count)
            capacity *= 2;
        std::unique_ptr<uint8_t[]> bigger(new uint8_t[capacity]);
        if (_held != 0)
            std::memcpy(bigger.get(), _held_bytes.get(), _held);
        _held_bytes = std::move(bigger);
        _held_capacity = capacity;
    }
    if (_held == 0)
        _held_position = position;
    std::memcpy(_held_bytes.get() + _held, source, count);
    _held += count;
    return count;
}

void FileDataStore::flush()
{
    if (_held == 0)
        return;
    const uint32_t held = _held;
    _held = 0;
    write_direct(_held_position, _held_bytes.get(), held);
}

uint32_t FileDataStore::read_direct(uint64_t position, void *destination, uint32_t count)
{
    const int64_t n = _file.read_at(position, destination, count);
    if (n < 0)
        raise_file_error("Cannot read from file " + quoted(_path), _file.error());
    return static_cast<uint32_t>(n);
}

// A file read field by field takes the first branch: it stays short, with
// everything else out of line.
uint32_t FileDataStore::read(uint64_t position, void *destination, uint32_t count)
{
    if (!_read_ahead) [[unlikely]]
        return read_past_window(position, destination, count);
    if (count == 0) [[unlikely]]
        return 0;  // before the first read there is no window to copy from
    ScopedCriticalSection lock(_lock);
    if (position >= _ahead_position && position - _ahead_position <= _ahead_length &&
        count <= _ahead_length - (position - _ahead_position)) [[likely]] {
        std::memcpy(destination, _ahead.get() + (position - _ahead_position), count);
        return count;
    }
    return read_past_window(position, destination, count);
}

uint32_t FileDataStore::read_past_window(uint64_t position, void *destination, uint32_t count)
{
    if (!_read_ahead) {
        // Held writes first: the read must see them on disk.
        flush();
        return read_direct(position, destination, count);
    }
    ScopedCriticalSection lock(_lock);
    // A large read gains nothing from the window and would evict it.
    if (count >= READ_AHEAD_SIZE / 2)
        return read_direct(position, destination, count);
    if (!_ahead)
        _ahead.reset(new uint8_t[READ_AHEAD_SIZE]);
    // Emptied before the read, so a failed read leaves no stale window.
    _ahead_length = 0;
    const uint32_t got = read_direct(position, _ahead.get(), READ_AHEAD_SIZE);
    _ahead_position = position;
    _ahead_length = got;
    const uint32_t n = std::min(count, got);
    std::memcpy(destination, _ahead.get(), n);
    return n;
}

uint64_t FileDataStore::size()
{
    uint64_t size = 0;
    if (!_file.size(size)) {
        throw ErrorWithCStack("GetFileSizeEx() failed with returncode " +
                              std::to_string(platform::windows_error_code(_file.error())) + ", path: " + _path);
    }
    return _held != 0 ? std::max(size, _held_position + _held) : size;
}

namespace {
// Blocks are counted in KiB in a signed 32-bit byte size.
constexpr int MAX_BLOCK_KIB = INT32_MAX / 1024;
constexpr std::align_val_t BUFFER_ALIGNMENT{32};
} // namespace

CachedFileDataStore::CachedFileDataStore(const std::string &path, int cache_kib, int block_kib)
    : _path(path), _block_size(int64_t(block_kib) * 1024), _slot_count(block_kib > 0 ? cache_kib / block_kib : 0)
{
    // Sizes come from linear-file descriptors; a cache without slots would
    // divide by zero on every read.
    VKO_ASSERT(block_kib > 0 && block_kib <= MAX_BLOCK_KIB && _slot_count > 0,
               "[CachedFileDataStore] no cache slots for " << cache_kib << " KiB in blocks of " << block_kib
                                                           << " KiB: " << path);
    if (!_file.open(path, platform::FILE_ACCESS_READ, platform::FileDisposition::OPEN_EXISTING))
        raise_file_error("Cannot open cache " + quoted(path), _file.error());
    if (!_file.size(_file_size))
        raise_file_error("Cannot get file size on cache " + quoted(path), _file.error());
    // A small file needs no more slots than it has blocks.
    const uint64_t file_blocks = (_file_size + _block_size - 1) / _block_size;
    _slot_count = static_cast<int64_t>(std::min<uint64_t>(_slot_count, file_blocks));
    const size_t bytes = std::max<size_t>(static_cast<size_t>(_slot_count * _block_size), 1);
    _buffer = static_cast<uint8_t *>(::operator new(bytes, BUFFER_ALIGNMENT));
    std::memset(_buffer, 0, bytes);
    // Only our own ring keeps what was read; the system cache need not.
    _file.advise_sequential();
}

CachedFileDataStore::~CachedFileDataStore()
{
    ScopedCriticalSection lock(_lock);
    _file.close();
    ::operator delete(_buffer, BUFFER_ALIGNMENT);
}

uint32_t CachedFileDataStore::write(uint64_t, const void *, uint32_t)
{
    VKO_ASSERT(0, "");
    return 0;
}

uint64_t CachedFileDataStore::size()
{
    ScopedCriticalSection lock(_lock);
    return _file_size;
}

bool CachedFileDataStore::is_open()
{
    ScopedCriticalSection lock(_lock);
    return _file.is_open();
}

uint8_t *CachedFileDataStore::slot_of(int64_t block) const
{
    const int64_t slot = (_ring_start + block - _first_block) % _slot_count;
    return _buffer + slot * _block_size;
}

uint32_t CachedFileDataStore::read(uint64_t position, void *destination, uint32_t count)
{
    ScopedCriticalSection lock(_lock);
    if (!_file.is_open())
        return 0;
    uint64_t n = count;
    if (position >= _file_size)
        n = 0;
    else if (n > _file_size - position)
        n = _file_size - position;
    if (n == 0)
        return 0;  // also guards a store over an empty file, which has no slots

    uint8_t *out = static_cast<uint8_t *>(destination);
    const int64_t first = static_cast<int64_t>(position / _block_size);
    const int64_t last = static_cast<int64_t>((position + n - 1) / _block_size);
    const int64_t offset = static_cast<int64_t>(position % _block_size);

    // Each load asks for the rest of the request, so a long read fills the
    // ring in as few system reads as the ring's wrap allows.
    if (!cached(first))
        load(first, last - first + 1);
    uint64_t copied = std::min<uint64_t>(n, _block_size - offset);
    std::memcpy(out, slot_of(first) + offset, copied);

    for (int64_t b = first + 1; b < last; ++b) {
        if (!cached(b))
            load(b, last - b + 1);
        std::memcpy(out + copied, slot_of(b), _block_size);
        copied += _block_size;
    }
    if (last != first) {
        if (!cached(last))
            load(last, 1);
        std::memcpy(out + copied, slot_of(last), n - copied);
    }

    // Keep one block of history behind the reader.
    if (last - _first_block > 1) {
        const int64_t dropped = last - 1 - _first_block;
        _block_count -= dropped;
        _ring_start = (_ring_start + dropped) % _slot_count;
        _first_block = last - 1;
    }
    return static_cast<uint32_t>(n);
}

void CachedFileDataStore::load(int64_t block, int64_t wanted)
{
    ScopedCriticalSection lock(_lock);
    if (cached(block))
        return;
    // A reader moving forward keeps the block before this one, so a read
    // straddling the two still finds both; a request larger than the ring
    // starts it afresh instead.
    if (cached(block - 1) && wanted < _slot_count) {
        _ring_start = (_ring_start + block - 1 - _first_block) % _slot_count;
        _first_block = block - 1;
        _block_count = 1;
    } else {
        _first_block = block;
        _block_count = 0;
        _ring_start = 0;
    }
    const int64_t slot = (_ring_start + block - _first_block) % _slot_count;
    // One system read fills slots up to the ring's wrap or its start.
    const int64_t run = slot < _ring_start ? _ring_start - slot : _slot_count - slot;
    const int64_t k = std::min(wanted, run);

    const uint64_t from = static_cast<uint64_t>(block) * _block_size;
    if (from > static_cast<uint64_t>(INT64_MAX))
        raise_file_error("Cannot seek in file", EINVAL);
    uint8_t *target = _buffer + slot * _block_size;
    const size_t length = static_cast<size_t>(k * _block_size);
    const int64_t got = _file.read_at(from, target, length);
    if (got < 0)
        raise_file_error("Cannot read file", _file.error());
    // Past the end of the file the slots hold zeros, not another block's bytes.
    std::memset(target + got, 0, length - static_cast<size_t>(got));
    // The bytes now live in the ring; the system's copy is not needed.
    _file.advise_done(from, length);
    _block_count += k;
}

} // namespace vko
