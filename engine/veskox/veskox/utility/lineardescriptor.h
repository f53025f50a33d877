#pragma once

// The descriptor of a linear-file set (".lhd"): every file the set knows,
// the linear files with their entries in stream order, and the directory
// tree. Descriptors come from data files and are checked whole when read:
// every string, entry and linear-file index and every count.

#include "veskox/utility/archive.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vko {

class InplaceAllocator;

namespace linearfile {

class LinearFile;

// Bytes per block of a linear stream, and the most a block may store.
constexpr int32_t BlockSize = 65536;

struct FileEntry {
    const char *dir = nullptr;   // native form with a trailing '\', "" for the top
    const char *name = nullptr;  // as stored
    uint32_t _size = 0;          // 0 marks a directory
    uint32_t linear_file = 0;
};

struct LinearFileInfo {
    int32_t index = 0;
    const char *name = nullptr;
    std::vector<const FileEntry *> entries;  // stream order
    std::vector<uint32_t> positions;         // parallel to entries
};

struct DirectoryInfo {
    std::vector<const char *> names;  // sorted byte-wise
    std::vector<const FileEntry *> entries;
};

struct Descriptor {
    Descriptor() = default;
    // The tables point into the descriptor itself.
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;

    std::string name;
    std::string directory;  // of the descriptor path, up to its last separator
    std::vector<LinearFileInfo> linear_files;
    std::vector<FileEntry> entries;
    std::vector<const char *> directory_names;  // sorted, native with trailing '\'
    std::vector<DirectoryInfo> directories;     // parallel to directory_names
    uint64_t last_modified = 0;
    std::vector<SharedPointer<LinearFile>> loaded;

    // Reads the tables, their texts copied into the arena; bad data raises
    // vko::ErrorWithCStack (or the archive's error for a file that ends
    // early). Sorting the directories steps the engine's common random
    // generator.
    void read(Archive &archive, InplaceAllocator &arena);

    // Index into directory_names, or -1.
    int find_directory(const std::string &native_dir) const;
    // The entry of that directory with the name, or null.
    const FileEntry *find_entry(int directory, const std::string &name) const;
};

} // namespace linearfile
} // namespace vko
