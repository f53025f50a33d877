/*
 * Reads the binary index of files packed into linear files and looks entries up by directory and
 * name. read takes the string pool and then three sections in a fixed order: entries, linear
 * files, directories; the later two refer to entries by index and keep pointers into that array.
 * The kept strings and arrays come from the caller's arena, which must outlive their use. read
 * also sorts the names, which find_directory and find_entry need for their binary search.
 */
#include "veskox/streaming/lineardescriptor.h"

#include "veskox/collections/inplaceallocator.h"
#include "veskox/utility/error.h"
#include "veskox/streaming/linearfile.h"
#include "veskox/utility/path.h"
#include "veskox/utility/randomsort.h"
#include "veskox/xml/stringpool.h"

#include <algorithm>
#include <cstring>

namespace vko::linearfile {

namespace {

// The sort and both lookups must share this byte order, or the binary search misses names.
bool less_bytes(const char *a, const char *b) { return std::strcmp(a, b) < 0; }

// Keys with a parallel array, sorted like everything else that sorts
// directory names.
template <class K, class V> void sort_parallel(K &keys, V &values, int lo, int hi)
{
    // Both arrays are swapped alike, so a name keeps its value; hi is the last index, not one past
    // it.
    random_quicksort(
        lo, hi, [&](int32_t a, int32_t b) { return less_bytes(keys[a], keys[b]); },
        [&](int32_t a, int32_t b) {
            std::swap(keys[a], keys[b]);
            std::swap(values[a], values[b]);
        });
}

uint32_t read_u32(Archive &archive)
{
    uint32_t v = 0;
    archive.checked_read(&v, 4);
    return v;
}

int32_t read_i32(Archive &archive) { return static_cast<int32_t>(read_u32(archive)); }

// A count of items of at least item_size bytes each must fit in what is
// left of the file.
void check_fits(Archive &archive, int32_t n, uint64_t item_size, const char *what)
{
    // Callers check before they allocate, so a damaged count cannot ask for a huge array. The
    // product is formed in 64 bits: 10 items of 16 bytes need 160 bytes left.
    const uint64_t left = archive.size() - archive.position();
    VKO_ASSERT(static_cast<uint64_t>(n) * item_size <= left, what << ": count " << n << " beyond the file");
}

// A count that may be 0.
int32_t read_count(Archive &archive, uint64_t item_size, const char *what)
{
    // A stored value of 0xFFFFFFFF arrives as -1 and is refused by the sign check.
    const int32_t n = read_i32(archive);
    VKO_ASSERT(n >= 0, what);
    check_fits(archive, n, item_size, what);
    return n;
}

} // namespace

void Descriptor::read(Archive &archive, InplaceAllocator &arena, const SectionRead &section_read)
{
    StringPool pool(4);
    pool.read(archive);
    // The pool is gone when read returns, so strings that are kept go through the arena.
    auto string_at = [&](uint32_t index) -> const char * {
        VKO_ASSERT(index < pool.size(), "string index " << index << " out of range");
        return arena.string(pool.string_at(index));
    };
    auto native_dir = [&](uint32_t index) -> const char * {
        VKO_ASSERT(index < pool.size(), "string index " << index << " out of range");
        return arena.string(to_native_path(pool.string_at(index), true));
    };

    // The section checks carry the expressions of the format's own reader.
    const int32_t num_entries = read_i32(archive);
    VKO_ASSERT(num_entries > 0, "");
    if (section_read)
        section_read(ENTRIES, num_entries);
    // 16 bytes are the four 32-bit fields of an entry: directory, name, size and linear file.
    check_fits(archive, num_entries, 16, "num_entries");
    entries.allocate(arena, static_cast<size_t>(num_entries));
    for (FileEntry &e : entries) {
        const uint32_t dir = read_u32(archive);
        const uint32_t name = read_u32(archive);
        e._size = read_u32(archive);
        e.linear_file = read_u32(archive);
        e.dir = native_dir(dir);
        e.name = string_at(name);
    }

    const int32_t num_linear_files = read_i32(archive);
    VKO_ASSERT(num_linear_files > 0, "");
    if (section_read)
        section_read(LINEAR_FILES, num_linear_files);
    check_fits(archive, num_linear_files, 8, "num_linear_files");
    linear_files.allocate(arena, static_cast<size_t>(num_linear_files));
    for (int32_t k = 0; k < num_linear_files; ++k) {
        LinearFileInfo &info = linear_files[k];
        info.index = k;
        info.name = string_at(read_u32(archive));
        const int32_t count = read_count(archive, 8, "linear file entry count");
        info.entries.allocate(arena, static_cast<size_t>(count));
        info.positions.allocate(arena, static_cast<size_t>(count));
        // The entry indices come first and the positions after them, in two runs; the second loop
        // needs the pointers set here to get the sizes.
        for (auto &entry : info.entries) {
            const uint32_t index = read_u32(archive);
            VKO_ASSERT(index < entries.size(), "entry index " << index << " out of range");
            entry = &entries[index];
        }
        for (int32_t i = 0; i < count; ++i) {
            info.positions[i] = read_u32(archive);
            // Streams are addressed with signed 32-bit positions.
            const uint64_t end = uint64_t(info.positions[i]) + info.entries[i]->_size;
            // The sum is 64-bit so that it cannot wrap: position 0x7FFFFFF0 with size 15 just
            // fits, with size 16 it fails.
            VKO_ASSERT(end <= 0x7FFFFFFFu, "entry of " << info.name << " beyond the stream's limit");
        }
    }
    // Has to wait until the number of linear files is known. An empty entry may carry any index,
    // as it has no data to find.
    for (const FileEntry &e : entries)
        VKO_ASSERT(e._size == 0 || e.linear_file < linear_files.size(),
                   "linear file index " << e.linear_file << " out of range");

    const int32_t num_dirs = read_i32(archive);
    VKO_ASSERT(num_dirs > 0, "");
    if (section_read)
        section_read(DIRECTORIES, num_dirs);
    check_fits(archive, num_dirs, 8, "num_dirs");
    directory_names.allocate(arena, static_cast<size_t>(num_dirs));
    directories.allocate(arena, static_cast<size_t>(num_dirs));
    for (int32_t d = 0; d < num_dirs; ++d) {
        directory_names[d] = native_dir(read_u32(archive));
        const int32_t count = read_count(archive, 4, "directory entry count");
        DirectoryInfo &dir = directories[d];
        dir.names.allocate(arena, static_cast<size_t>(count));
        dir.entries.allocate(arena, static_cast<size_t>(count));
        for (int32_t i = 0; i < count; ++i) {
            const uint32_t index = read_u32(archive);
            VKO_ASSERT(index < entries.size(), "entry index " << index << " out of range");
            dir.entries[i] = &entries[index];
            dir.names[i] = entries[index].name;
        }
        if (count >= 2)
            sort_parallel(dir.names, dir.entries, 0, count - 1);
    }
    // From here on a directory's index is its place in sorted order, not in the file.
    if (num_dirs >= 2)
        sort_parallel(directory_names, directories, 0, num_dirs - 1);
    loaded.assign(linear_files.size(), SharedPointer<LinearFile>());
}

int Descriptor::find_directory(const std::string &native_dir) const
{
    // lower_bound gives the first name not less than the one sought, so it must still be compared:
    // a search for b in a, c stops at c and yields -1.
    auto it = std::lower_bound(directory_names.begin(), directory_names.end(), native_dir.c_str(), less_bytes);
    if (it == directory_names.end() || native_dir != *it)
        return -1;
    return static_cast<int>(it - directory_names.begin());
}

// Takes an index from find_directory, whose -1 the caller has to handle before this call. An
// unknown name gives null.
const FileEntry *Descriptor::find_entry(int directory, const std::string &name) const
{
    const DirectoryInfo &dir = directories[static_cast<size_t>(directory)];
    auto it = std::lower_bound(dir.names.begin(), dir.names.end(), name.c_str(), less_bytes);
    if (it == dir.names.end() || name != *it)
        return nullptr;
    return dir.entries[static_cast<size_t>(it - dir.names.begin())];
}

} // namespace vko::linearfile
