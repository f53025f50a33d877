#pragma once

// One loaded linear-file data file (".fcl"): its block table, the archive
// over the file and the lock that guards it, its block stream and its
// access statistics. It hands out a streamed store for a file read in the
// recorded order, or a whole file decompressed into memory.

#include "veskox/files/archive.h"
#include "veskox/utility/criticalsection.h"
#include "veskox/streaming/lineardescriptor.h"
#include "veskox/utility/sharedpointer.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vko {

class ConstMemoryDataStore;

struct LinearFileOptions {
    int32_t read_blockcount = 3;
    int32_t read_blocksizekb = 64;
    int32_t decompress_blocks = 32;
    bool threaded = false;
    bool preload = false;
};

namespace linearfile {

class CompressedStream;
class CompressedFileDataStore;

class LinearFile {
public:
    // Loads the data file's block table and checks it against the file.
    LinearFile(Descriptor *descriptor, LinearFileInfo *info, const LinearFileOptions &options, bool no_preload);
    ~LinearFile();
    LinearFile(const LinearFile &) = delete;
    LinearFile &operator=(const LinearFile &) = delete;

    // The whole file, decompressed (fallback reads).
    ConstMemoryDataStore *read_entry(const char *directory, const char *name);
    // A streamed store of the entry nearest the expected next one, or null.
    // Opens out of the recorded order are logged and counted.
    CompressedFileDataStore *open(const char *directory, const char *name);
    bool contains(const char *directory, const char *name);
    void note_seek(const std::string &name, bool quiet, int32_t distance);
    // Reads the data file's header and block table at the archive's start
    // and checks every block against the file: inside it, with a stored
    // size from 4 to 65536.
    static void read_block_table(Archive &archive, std::vector<int32_t> &offsets, std::vector<int32_t> &stored_sizes);
    const char *name() const { return info->name; }

    int32_t entry_count() const { return static_cast<int32_t>(info->entries.size()); }
    int32_t next_index() const { return _next_index; }
    int32_t incorrect_orders() const { return _incorrect_orders; }
    int32_t seek_count() const { return _seek_count.load(); }
    // Drops the linear file's own handle; open stores keep the stream.
    void release_stream();
    CompressedStream *current_stream() const { return stream.get(); }

private:
    bool matches(size_t index, const char *directory, const char *name) const;

    std::unique_ptr<Archive> archive;
    SharedPointer<CriticalSection> lock;
    int32_t _next_index = 0;
    Descriptor *descriptor;
    LinearFileInfo *info;
    std::vector<int32_t> offsets;
    std::vector<int32_t> stored_sizes;
    std::atomic<int32_t> _seek_count{0};
    int32_t _incorrect_orders = 0;
    SharedPointer<CompressedStream> stream;
    LinearFileOptions options;
};

} // namespace linearfile
} // namespace vko
