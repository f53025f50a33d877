#pragma once

// The index at the start of a bundle file: every file and directory of the
// bundle with each file's offset and size, and removal marks that hide
// names of file systems of lower precedence.
//
// Bundles and downloadable content are untrusted: the reader refuses
// nesting deeper than MAX_DEPTH, names that are empty, "." or "..", or hold
// a separator, and present files that reach past the bundle's end. An index
// that ends early raises the archive's std::range_error; the other faults
// raise vko::ErrorWithCStack. After read() the index is only read, apart
// from the one-entry look-up cache, which is locked.

#include "veskox/files/archive.h"
#include "veskox/utility/criticalsection.h"
#include "veskox/utility/sharedpointer.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace vko {

struct BundleEntry;
using BundleMap = std::map<std::string, BundleEntry, std::less<>>;

struct BundleEntry {
    // A directory's own entries, shared by copies of the entry; null for a file.
    SharedPointer<BundleMap> children;
    // False for a removal mark.
    bool present = false;
    uint64_t offset = 0;
    uint32_t size = 0;
};

class BundleIndex {
public:
    static constexpr int MAX_DEPTH = 64;

    BundleIndex();
    // Copies share their directory maps and the bundle's store.
    BundleIndex(const BundleIndex &other);
    BundleIndex &operator=(const BundleIndex &other);

    // Replaces the index with the one the archive holds (read from its
    // current position). On an error the index is left empty.
    void read(const Archive &archive);
    // Back to the empty index, the bundle's archive dropped.
    void clear();

    // The entry of a path in either separator, a removal mark included; a
    // removed directory answers for everything below it. Null when missing.
    const BundleEntry *lookup(const std::string &path) const;
    // Names directly inside a present directory: present entries by their
    // name, removal marks by their name followed by '~'.
    void list(std::vector<std::string> &out, const std::string &directory, bool directories) const;

    const Archive &archive() const { return _archive; }
    uint32_t tag() const { return _tag; }
    uint32_t version() const { return _version; }

private:
    void read_entries(Archive &in, BundleMap &map, int depth);
    void reset_cache() const;

    mutable CriticalSection _cache_lock;
    mutable std::string _last_path;
    mutable const BundleEntry *_last_entry = nullptr;
    BundleMap _root;
    Archive _archive;
    uint32_t _tag;
    uint32_t _version = 2;
    uint32_t _word2 = 0;
    uint32_t _word3 = 0;
};

} // namespace vko
