#include "veskox/files/bundleindex.h"

#include "veskox/utility/error.h"
#include "veskox/utility/path.h"

#include <cstring>
#include <string_view>

namespace vko {

namespace {

// No path can equal it: it ends in characters that the matching form of a
// path never holds together, and a 0x01 byte.
const std::string CACHE_SENTINEL = std::string("file_name_that_should_never_exist_:\\/$") + '\x01';

constexpr uint32_t TAG_BNDL = 'B' | ('N' << 8) | ('D' << 16) | (static_cast<uint32_t>('L') << 24);

template <class T> T read_value(Archive &in)
{
    T value;
    in.checked_read(&value, sizeof(value));
    return value;
}

std::string read_name(Archive &in)
{
    const uint64_t before = in.position();
    std::string name;
    in.read_cstring(name);
    // Without its zero the name ran into the end of the bundle.
    if (in.position() - before != name.size() + 1)
        in.raise_past_end("read_cstring", "read");
    if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\") != std::string::npos)
        throw ErrorWithCStack("[BundleIndex] Refused the entry name \"" + name + "\" in bundle " + in.shown_name());
    return name;
}

} // namespace

BundleIndex::BundleIndex() : _last_path(CACHE_SENTINEL), _tag(TAG_BNDL)
{
}

BundleIndex::BundleIndex(const BundleIndex &other)
    : _last_path(CACHE_SENTINEL), _root(other._root), _archive(other._archive), _tag(other._tag),
      _version(other._version), _word2(other._word2), _word3(other._word3)
{
}

BundleIndex &BundleIndex::operator=(const BundleIndex &other)
{
    if (this == &other)
        return *this;
    BundleMap root(other._root);
    reset_cache();
    _root.swap(root);
    _archive = other._archive;
    _tag = other._tag;
    _version = other._version;
    _word2 = other._word2;
    _word3 = other._word3;
    return *this;
}

void BundleIndex::reset_cache() const
{
    ScopedCriticalSection lock(_cache_lock);
    _last_path = CACHE_SENTINEL;
    _last_entry = nullptr;
}

void BundleIndex::clear()
{
    reset_cache();
    _root.clear();
    _archive = Archive();
    _tag = TAG_BNDL;
    _version = 2;
    _word2 = _word3 = 0;
}

void BundleIndex::read(const Archive &archive)
{
    clear();
    _archive = archive;
    try {
        Archive in(archive);
        _tag = read_value<uint32_t>(in);
        _version = read_value<uint32_t>(in);
        _word2 = read_value<uint32_t>(in);
        _word3 = read_value<uint32_t>(in);
        // Another version keeps its header words and lists nothing: its
        // entry layout is not known, and guessing would misread offsets.
        if (_version == 1 || _version == 2)
            read_entries(in, _root, 0);
    } catch (...) {
        // Half an index would answer for some files and not others.
        clear();
        throw;
    }
}

void BundleIndex::read_entries(Archive &in, BundleMap &map, int depth)
{
    if (depth > MAX_DEPTH)
        throw ErrorWithCStack("[BundleIndex] Directories nested deeper than " + std::to_string(MAX_DEPTH) +
                              " levels in bundle " + in.name());
    const uint64_t bundle_size = _archive.size();
    for (;;) {
        BundleEntry entry;
        bool directory = false;
        if (_version == 2) {
            const uint8_t tag = read_value<uint8_t>(in);
            if (tag == 3)
                return;
            if (tag == 1) {
                directory = true;
            } else if (tag == 2) {
                entry.offset = read_value<uint64_t>(in);
                entry.size = read_value<uint32_t>(in);
            } else {
                continue;  // unknown tags are skipped alone
            }
        } else {
            const int32_t w = read_value<int32_t>(in);
            if (w == -2)
                return;
            if (w == -1) {
                directory = true;
            } else {
                entry.offset = static_cast<uint32_t>(w);
                entry.size = read_value<uint32_t>(in);
            }
        }
        entry.present = read_value<uint8_t>(in) != 0;
        const std::string name = read_name(in);
        if (!directory) {
            // Checked here, not at open: a file past the end would otherwise
            // read as a short file long after the bundle was mounted.
            if (entry.present && (entry.offset > bundle_size || entry.size > bundle_size - entry.offset))
                throw ErrorWithCStack("[BundleIndex] The file " + name + " (offset " + std::to_string(entry.offset) +
                                      ", size " + std::to_string(entry.size) + ") reaches past the end of bundle " +
                                      in.name());
            map.emplace(name, entry);  // of a name given twice, the first stays
            continue;
        }
        entry.children = SharedPointer<BundleMap>(new BundleMap);
        map.emplace(name, entry);
        // Read even when the name was taken: the entries must be passed over
        // in the stream, and the first directory of the name stays.
        read_entries(in, *entry.children, depth + 1);
    }
}

const BundleEntry *BundleIndex::lookup(const std::string &path) const
{
    {
        ScopedCriticalSection lock(_cache_lock);
        if (path == _last_path)
            return _last_entry;
    }
    const std::string native = to_native_path(path, false, false);
    std::string_view rest(native);
    const BundleMap *map = &_root;
    const BundleEntry *result = nullptr;
    for (;;) {
        const size_t slash = rest.find('\\');
        const auto found = map->find(rest.substr(0, slash));
        if (found == map->end())
            break;
        const BundleEntry &entry = found->second;
        if (slash == std::string_view::npos || !entry.present) {
            result = &entry;  // a removed directory hides everything below it
            break;
        }
        if (!entry.children)
            break;  // a file used as a directory
        map = entry.children.get();
        rest.remove_prefix(slash + 1);
    }
    ScopedCriticalSection lock(_cache_lock);
    _last_path = path;
    _last_entry = result;
    return result;
}

void BundleIndex::list(std::vector<std::string> &out, const std::string &directory, bool directories) const
{
    const BundleMap *map = &_root;
    if (!to_native_path(directory, false, false).empty()) {
        const BundleEntry *entry = lookup(directory);
        if (!entry || !entry->present || !entry->children)
            return;
        map = entry->children.get();
    }
    for (const auto &[name, entry] : *map)
        if (static_cast<bool>(entry.children) == directories)
            out.push_back(entry.present ? name : name + "~");
}

} // namespace vko
