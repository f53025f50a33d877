#pragma once

// The descriptor of a linear-file set (".lhd"): every file the set knows,
// the linear files with their entries in stream order, and the directory
// tree. Descriptors come from data files and are checked whole when read:
// every string, entry and linear-file index and every count.

#include "veskox/collections/inplaceallocator.h"
#include "veskox/files/archive.h"

#include <cstdint>
#include <functional>
#include <new>
#include <string>
#include <vector>

namespace vko {

namespace linearfile {

class LinearFile;

// Bytes per block of a linear stream, and the most a block may store.
constexpr int32_t BlockSize = 65536;

// A count and an array in the manager's arena; the memory goes with the
// arena, so only types without destructors live here.
template <class T> class ArenaArray {
public:
    void allocate(InplaceAllocator &arena, size_t count)
    {
        _data = count ? static_cast<T *>(arena.allocate(count * sizeof(T), alignof(T))) : nullptr;
        for (size_t i = 0; i < count; ++i)
            new (_data + i) T();
        _count = count;
    }
    size_t size() const { return _count; }
    T &operator[](size_t i) { return _data[i]; }
    const T &operator[](size_t i) const { return _data[i]; }
    T *begin() { return _data; }
    T *end() { return _data + _count; }
    const T *begin() const { return _data; }
    const T *end() const { return _data + _count; }
    const T *data() const { return _data; }

private:
    T *_data = nullptr;
    size_t _count = 0;
};

struct FileEntry {
    const char *dir = nullptr;   // native form with a trailing '\', "" for the top
    const char *name = nullptr;  // as stored
    uint32_t _size = 0;          // 0 marks a directory
    uint32_t linear_file = 0;
};

struct LinearFileInfo {
    int32_t index = 0;
    const char *name = nullptr;
    ArenaArray<const FileEntry *> entries;  // stream order
    ArenaArray<uint32_t> positions;         // parallel to entries
};

struct DirectoryInfo {
    ArenaArray<const char *> names;  // sorted byte-wise
    ArenaArray<const FileEntry *> entries;
};

struct Descriptor {
    Descriptor() = default;
    // The tables point into the descriptor itself.
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;

    std::string name;
    std::string directory;  // of the descriptor path, up to its last separator
    ArenaArray<LinearFileInfo> linear_files;
    ArenaArray<FileEntry> entries;
    ArenaArray<const char *> directory_names;  // sorted, native with trailing '\'
    ArenaArray<DirectoryInfo> directories;     // parallel to directory_names
    uint64_t last_modified = 0;
    std::vector<SharedPointer<LinearFile>> loaded;

    enum Section { ENTRIES, LINEAR_FILES, DIRECTORIES };
    // Told each section's count as soon as it is read and found above 0,
    // before the section itself is read.
    using SectionRead = std::function<void(Section section, int32_t count)>;

    // Reads the tables, their texts copied into the arena; bad data raises
    // vko::ErrorWithCStack (or the archive's error for a file that ends
    // early). Sorting the directories steps the engine's common random
    // generator.
    void read(Archive &archive, InplaceAllocator &arena, const SectionRead &section_read = nullptr);

    // Index into directory_names, or -1.
    int find_directory(const std::string &native_dir) const;
    // The entry of that directory with the name, or null.
    const FileEntry *find_entry(int directory, const std::string &name) const;
};

} // namespace linearfile
} // namespace vko
