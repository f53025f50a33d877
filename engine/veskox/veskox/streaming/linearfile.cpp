/*
 * Reads files out of a block-compressed data file, either as a stream or whole into memory. The
 * constructor opens the archive and loads the block table into two parallel arrays; both ways of
 * reading turn an entry's position in the uncompressed stream into block numbers and look those up
 * in the table. open() follows the recorded order through _next_index and shares one stream
 * between its stores, while read_entry() decompresses for itself and leaves that index alone. Both
 * depend on the same archive position, so the lock that read_entry() takes is also handed to the
 * stream.
 */
#include "veskox/streaming/linearfile.h"

#include "veskox/streaming/blockcompression.h"
#include "veskox/streaming/compressedstream.h"
#include "veskox/files/datastore.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"
#include "veskox/files/filedatastore.h"
#include "veskox/streaming/linearfilemanager.h"
#include "veskox/threads/threadregistry.h"
#include "veskox/files/virtualfilesystem.h"
#include "platform/files.h"

#include <cstdlib>
#include <cstring>

namespace vko::linearfile {

namespace {

void refuse_streamer_thread()
{
    VKO_ASSERT(!vko::ThreadRegistry::in_thread(vko::FILESTREAMER_THREAD),
               "Linear files should not be used by files that are streamed.");
}

// Frees its bytes when a check or read raises before release() has handed them on.
struct Buffer {
    explicit Buffer(size_t n) : p(static_cast<uint8_t *>(::operator new(n))) {}
    ~Buffer() { ::operator delete(p); }
    // The null left behind turns the destructor's delete into a no-op.
    uint8_t *release() { return std::exchange(p, nullptr); }
    uint8_t *p;
};

} // namespace

// The descriptor and info are kept as plain pointers, so both must outlive this object.
LinearFile::LinearFile(Descriptor *descriptor, LinearFileInfo *info, const LinearFileOptions &options,
                       bool no_preload)
    : lock(new CriticalSection()), descriptor(descriptor), info(info), options(options)
{
    INF << "[LinearFile] Options: " << options.read_blockcount << " read blocks of " << options.read_blocksizekb
        << "kb, " << options.decompress_blocks << " decompress blocks, " << (options.threaded ? "" : "not ")
        << "threaded" << std::endl;
    const std::string data_path = descriptor->directory + info->name + ".fcl";
    VirtualFileSystem *vfs = VirtualFileSystem::instance();
    VKO_ASSERT(vfs, "no virtual file system");
    const std::string system_path = vfs->system_path(data_path);
    INF << "[LinearFile] Loading: " << system_path << " (" << info->index << ")" << std::endl;

    DataStore *store = nullptr;
    // no_preload wins over the preload option. A read_blockcount below 1 selects the plain file
    // store; the default options give a cache of 3 * 64 = 192 kb read in 64 kb blocks.
    if (!options.preload || no_preload) {
        if (options.read_blockcount < 1)
            store = new FileDataStore(system_path, platform::FileDisposition::OPEN_EXISTING,
                                      platform::FILE_ACCESS_READ);
        else
            store = new CachedFileDataStore(system_path, options.read_blockcount * options.read_blocksizekb,
                                            options.read_blocksizekb);
    } else {
        INF << "[LinearFile] Preloading " << data_path << std::endl;
        Archive a;
        VirtualFileSystem::open(a, data_path, "ru", std::string(), 0);
        VKO_ASSERT(Archive::valid(a), "could not open file " << platform::shown_path(data_path));
        const uint64_t size = a.size();
        VKO_ASSERT(size > 0, "");
        // The size is narrowed to 32 bits below, so the limit has to be checked first.
        VKO_ASSERT(size < 0x80000000u, "data file too large: " << data_path);
        Buffer mem(static_cast<size_t>(size));
        a.checked_read(mem.p, static_cast<uint32_t>(size));
        a.close();
        // The store takes over the memory through the last argument. The buffer lets go only once
        // the store exists, so a failed construction still frees the bytes.
        store = new ConstMemoryDataStore(mem.p, static_cast<uint32_t>(size), true);
        mem.release();
    }
    const uint64_t file_size = store->size();
    archive = std::make_unique<Archive>(data_path, store, 0, file_size, false);

    ScopedCriticalSection guard(*lock);
    read_block_table(*archive, offsets, stored_sizes);
}

void LinearFile::read_block_table(Archive &archive, std::vector<int32_t> &offsets, std::vector<int32_t> &stored_sizes)
{
    const uint64_t file_size = archive.size();
    int32_t block_count = 0;
    uint32_t reserved = 0;
    archive.checked_read(&block_count, 4);
    archive.checked_read(&reserved, 4);
    // The header is data: the table must fit the file and every block lie
    // inside it with a stored size the readers accept.
    VKO_ASSERT(block_count >= 0 && 8 + 8 * uint64_t(block_count) <= file_size,
               "bad block count " << block_count << " in " << archive.name());
    // Sized only after the count has passed the check, so a bad header cannot ask for more than
    // the file could describe. Three blocks need 8 + 3 * 8 = 32 bytes of header and table.
    offsets.resize(static_cast<size_t>(block_count));
    stored_sizes.resize(static_cast<size_t>(block_count));
    for (int32_t i = 0; i < block_count; ++i) {
        archive.checked_read(&offsets[i], 4);
        archive.checked_read(&stored_sizes[i], 4);
        // A compressed block ends in a 4-byte length, hence the lower limit. The end is summed in
        // 64 bits because two large int32_t values could overflow.
        VKO_ASSERT(offsets[i] >= 0 && stored_sizes[i] >= 4 && stored_sizes[i] <= BlockSize &&
                       uint64_t(offsets[i]) + uint64_t(stored_sizes[i]) <= file_size,
                   "bad block " << i << " in " << archive.name());
    }
}

LinearFile::~LinearFile()
{
    // Logging may throw, and no exception may leave a destructor.
    try {
        INF << "[LinearFile] Unloading: " << info->name << " (" << info->index << ")" << std::endl;
        INF << "[LinearFile] " << info->name << " seeked " << _seek_count.load() << " times" << std::endl;
        if (_incorrect_orders != 0)
            INF << "[LinearFile] " << info->name << " incorrect orders: " << _incorrect_orders << std::endl;
    } catch (...) {
    }
    // The stream reads the archive; it must go first when this was its
    // last handle.
    stream.reset();
}

// Both parts are compared byte for byte, so callers must pass the directory in the descriptor's
// form, with its trailing separator.
bool LinearFile::matches(size_t index, const char *directory, const char *name) const
{
    const FileEntry *e = info->entries[index];
    return std::strcmp(e->dir, directory) == 0 && std::strcmp(e->name, name) == 0;
}

// Takes the first entry with the name, however far it is from the expected one, and raises when
// there is none, where open() returns null. The caller owns the result.
ConstMemoryDataStore *LinearFile::read_entry(const char *directory, const char *name)
{
    refuse_streamer_thread();
    const size_t sz = info->entries.size();
    size_t entry_index = 0;
    while (entry_index < sz && !matches(entry_index, directory, name))
        ++entry_index;
    const FileEntry *fe = entry_index < sz ? info->entries[entry_index] : nullptr;
    VKO_ASSERT((fe != 0) && (entry_index != sz), "Cannot find entry: " << directory << name);

    const int64_t p = info->positions[entry_index];
    const int64_t s = fe->_size;
    // Blocks hold 65536 uncompressed bytes, so the shift gives the block number. An entry at 65000
    // with 1000 bytes ends at byte 65999 and spans blocks 0 and 1.
    const int64_t start_segment = p >> 16;
    // An empty entry has no last byte; p + s - 1 would point before its start.
    const int64_t end_segment = s > 0 ? (p + s - 1) >> 16 : start_segment;
    const int64_t segments_count = static_cast<int64_t>(offsets.size());
    // The size is the descriptor's word: the output is allocated once the
    // block table is known to hold the entry.
    VKO_ASSERT(start_segment >= 0 && end_segment >= 0 && start_segment < segments_count &&
                   end_segment < segments_count,
               "");
    Buffer stored(BlockSize);
    Buffer block(BlockSize);
    Buffer output(s > 0 ? static_cast<size_t>(s) : 1);
    int64_t decompress_offset = 0;
    {
        // Held over the whole loop, since another reader moving the archive between the seek and
        // the read would give the wrong bytes.
        ScopedCriticalSection guard(*lock);
        for (int64_t b = start_segment; b <= end_segment && s > 0; ++b) {
            // Each block is read at its own offset, so a data file whose
            // blocks are not back to back still gives the right bytes.
            const int32_t offset = offsets[static_cast<size_t>(b)];
            // Back-to-back blocks leave the archive already in place, so only real jumps are
            // counted as seeks.
            if (archive->position() != static_cast<uint64_t>(offset)) {
                ++_seek_count;
                archive->set_position(static_cast<uint64_t>(offset), 0);
            }
            const int32_t n = stored_sizes[static_cast<size_t>(b)];
            archive->checked_read(stored.p, static_cast<uint32_t>(n));
            // For the entry at 65000 with 1000 bytes, block 0 gives bytes 65000 to 65535 (536
            // bytes) and block 1 gives bytes 0 to 463 (464 bytes).
            const int64_t from = b == start_segment ? (p & 0xFFFF) : 0;
            const int64_t to = b == end_segment ? ((p + s - 1) & 0xFFFF) + 1 : BlockSize;
            const uint8_t *source = stored.p;
            int32_t available = BlockSize;
            // A stored size of exactly BlockSize means the block is uncompressed and is copied
            // straight from the read buffer. Otherwise the last four bytes hold the decompressed
            // size: with n = 1004, the compressed data is 1000 bytes and the size sits at offset
            // 1000.
            if (n != BlockSize) {
                int32_t decompressed_size;
                std::memcpy(&decompressed_size, stored.p + n - 4, 4);
                if (decompressed_size < 0)
                    decompressed_size = 0;
                VKO_ASSERT(decompressed_size <= BlockSize, "");
                // Only the table's last block may be short. The shift from position to block
                // number relies on all earlier ones being full.
                VKO_ASSERT(decompressed_size > 0 && (b == segments_count - 1 || decompressed_size == BlockSize),
                           "block " << b << " holds " << decompressed_size << " bytes");
                decompress_block(block.p, decompressed_size, stored.p, n - 4);
                source = block.p;
                available = decompressed_size;
            }
            // Catches an entry that runs past a short last block before the copy reads stale
            // bytes: a block of 300 bytes cannot serve an end of 464.
            VKO_ASSERT(to <= available, "Error while decompressing: " << directory << name);
            std::memcpy(output.p + decompress_offset, source + from, static_cast<size_t>(to - from));
            decompress_offset += to - from;
        }
    }
    VKO_ASSERT(decompress_offset == fe->_size, "Error while decompressing: " << directory << name);
    auto *result = new ConstMemoryDataStore(output.p, static_cast<uint32_t>(s), true);
    output.release();
    return result;
}

// A file may be listed several times in the recorded order; the occurrence nearest _next_index is
// the one opened. An empty or unknown name returns null and leaves the index where it was.
CompressedFileDataStore *LinearFile::open(const char *directory, const char *name)
{
    refuse_streamer_thread();
    if (!*name)
        return nullptr;
    const int32_t count = entry_count();
    int32_t best = -1;
    for (int32_t i = 0; i < count; ++i) {
        if (!matches(static_cast<size_t>(i), directory, name))
            continue;
        // The strict comparison lets the earlier entry win a tie: with 5 expected and matches at 3
        // and 7, entry 3 is taken.
        if (best < 0 || std::abs(i - _next_index) < std::abs(best - _next_index))
            best = i;
    }
    if (best < 0)
        return nullptr;
    const int32_t i = best;
    if (i < _next_index) {
        WRN << "[LinearFile] Backward read of " << (_next_index - i) << " indices for index " << i << " : "
            << directory << name << std::endl;
        ++_incorrect_orders;
    } else if (i > _next_index) {
        WRN << "[LinearFile] Forward read of " << (i - _next_index) << " indices for index " << i << " : "
            << directory << name << std::endl;
        ++_incorrect_orders;
    }
    // Moves on from the entry opened even when it was out of order, so one jump is counted once.
    // Opening 8 when 5 was expected logs a forward read of 3, and 9 is expected next.
    _next_index = i + 1;
    // Built on the first open and shared by later ones; after release_stream() the next open
    // builds a new one.
    if (!stream)
        stream = SharedPointer<CompressedStream>(new CompressedStream(
            lock, archive.get(), options.decompress_blocks, options.threaded, offsets, stored_sizes));
    const FileEntry *fe = info->entries[static_cast<size_t>(i)];
    LinearFileManager *manager = LinearFileManager::instance();
    VKO_ASSERT(manager, "no linear-file manager");
    // The shared handle comes from the manager's slot, as this object holds none to itself.
    // linear_file() raises if that slot is empty.
    return new CompressedFileDataStore(stream, info->positions[static_cast<size_t>(i)],
                                       static_cast<int32_t>(fe->_size), manager->linear_file(descriptor, info->index),
                                       std::string(directory) + name);
}

// Answers false once the recorded order is used up, whatever the entries hold. Before that it
// searches from the expected entry to the end, then backwards to the start, so likely hits are
// found early. The index does not move.
bool LinearFile::contains(const char *directory, const char *name)
{
    const int32_t count = entry_count();
    if (!*name || _next_index >= count)
        return false;
    for (int32_t i = _next_index; i < count; ++i)
        if (matches(static_cast<size_t>(i), directory, name))
            return true;
    for (int32_t i = _next_index - 1; i >= 0; --i)
        if (matches(static_cast<size_t>(i), directory, name))
            return true;
    return false;
}

// The quiet flag silences only the log line; the seek is counted either way.
void LinearFile::note_seek(const std::string &name, bool quiet, int32_t distance)
{
    if (!quiet)
        WRN << "[LinearFile] Seek [" << "linear" << "/" << info->name << "] " << distance << " bytes - " << name
            << std::endl;
    ++_seek_count;
}

} // namespace vko::linearfile

namespace vko::linearfile {

// _next_index is kept, so the next open() is still judged against the same place in the order.
void LinearFile::release_stream() { stream.reset(); }

} // namespace vko::linearfile
