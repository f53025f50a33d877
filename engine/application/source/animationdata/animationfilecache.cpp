/*
 * Keeps one record per animation file name, with the compressed bytes read at the first acquire
 * and the inflated blob while it is used or parked. Two counts steer it: references keep the
 * record, uses keep its blob inflated. The normal order is acquire, use, unuse, release, though
 * release may come before the last unuse. When the uses reach zero, the blob is parked in a
 * size-limited pool or unloaded, or the whole record goes if no reference is left. Nothing locks
 * the shared maps, so calls from several threads must not overlap.
 */
#include "animationdata/animationfilecache.h"

#include "settings/datapath.h"
#include "veskox/config/database.h"
#include "veskox/files/archive.h"
#include "veskox/files/compiledpath.h"
#include "veskox/files/inplace.h"
#include "veskox/files/virtualfilesystem.h"
#include "veskox/utility/error.h"
#include "veskox/utility/path.h"

#include <map>
#include <unordered_map>

namespace animation {

namespace {

// The checks of the cache report this source and these lines, as the tools
// that read their texts expect.
constexpr char SET_SOURCE[] = "engine/application/source/animation/animationset";
constexpr int NOT_FOUND_LINE = 130;
constexpr int NOT_PRELOADED_LINE = 250;
constexpr int NOT_HELD_LINE = 260;
constexpr int BELOW_ZERO_LINE = 263;

// Where the file's stored bytes are: its compiled blob, the blob itself, or
// the database's entry of that name.
std::string stored_path(const std::string &name)
{
    // Suffixes are tested before any lookup, so a file name never reaches the database. As an
    // example, "/anim/run.vesko" becomes "compiled\win32\anim\run.blb".
    if (name.ends_with(".vesko"))
        return vko::inplace::blob_name(name, vko::PLATFORM_WIN32);
    if (name.ends_with(".blb"))
        return name;
    const vko::idstring id(name);
    // An "animation_blob" entry wins over an "animation" entry of the same name. The first gives
    // the path of the blob itself, the second a source path from which the compiled one is built
    // below.
    vko::MainDatabase::LookupResult found = vko::MainDatabase::lookup_entry(vko::idstring("animation_blob"), id);
    if (found.database && found.entry.valid())
        return found.database->file_path(found.entry);
    found = vko::MainDatabase::lookup_entry(vko::idstring("animation"), id);
    if (!found.database || !found.entry.valid())
        vko::raise_data_error(SET_SOURCE, NOT_FOUND_LINE, "entry.valid()", "Animation not found in database " + name);
    return vko::path_join(found.database->directory(),
                          vko::inplace::blob_name(found.entry.path(), vko::PLATFORM_WIN32));
}

// The whole file, or nothing when it does not open.
void read_stored(AnimationFileRecord &record)
{
    vko::VirtualFileSystem *files = vko::VirtualFileSystem::instance();
    const std::string path = stored_path(record.name.s());
    vko::Archive in = files ? files->open(path, "r", std::string(), 0) : vko::Archive();
    // The record keeps its null bytes and acquire still succeeds; the error waits for load, which
    // a use calls.
    if (!vko::Archive::valid(in))
        return;
    size_t count = 0;
    record.compressed = in.read_rest(count);
    record.compressed_size = static_cast<uint32_t>(count);
}

// How messages name the file: a path as the data tree has it, '/' between
// folders; a database name as it is.
std::string shown_name(vko::idstring file)
{
    const std::string name = file.s();
    return name.ends_with(".vesko") || name.ends_with(".blb") ? vko::data_path(name) : name;
}

} // namespace

void AnimationFileRecord::load()
{
    if (loaded)
        return;
    if (!compressed)
        throw vko::DataError("Animation file " + shown_name(name) + " could not be read"); // its set names it
    // The compressed bytes stay in the record, so an evicted blob is inflated again without
    // opening the file. If this raises, loaded is still false and a later use tries again.
    blob = read_blob(compressed.get(), compressed_size, shown_name(name));
    root = &root_of(blob);
    loaded = true;
}

void AnimationFileRecord::unload()
{
    loaded = false;
    // root points into the blob, so it is cleared before the blob is replaced.
    root = nullptr;
    blob = vko::InplaceBlob();
}

uint32_t AnimationFileRecord::blob_size() const
{
    return loaded ? blob.header().size : 0;
}

// Between calls, a record in use is loaded and outside the pool, and a loaded record without uses
// is in it. The pool holds plain pointers, so a record must leave both pool maps before its
// database entry is erased.
struct AnimationFileCache::State {
    struct Entry {
        std::unique_ptr<AnimationFileRecord> record;
        int32_t use_count = 0;
        int32_t references = 0;
    };

    std::unordered_map<vko::idstring, Entry> database;
    size_t parked_bytes = 0;
    // Grows with each park, so the first key of pool_by_stamp belongs to the blob parked longest
    // ago.
    uint64_t stamp = 0;
    std::unordered_map<const AnimationFileRecord *, uint64_t> pool_by_record;
    std::map<uint64_t, AnimationFileRecord *> pool_by_stamp; // oldest first
    size_t inflations = 0;

    void touch(AnimationFileRecord &record)
    {
        if (const auto parked = pool_by_record.find(&record); parked != pool_by_record.end()) {
            pool_by_stamp.erase(parked->second);
            pool_by_record.erase(parked);
            parked_bytes -= record.blob_size();
            return;
        }
        // A record already in use is loaded and not parked, so neither branch changes it. The
        // count follows load, so a load that raises is not counted.
        if (!record.loaded) {
            record.load();
            ++inflations;
        }
    }

    void park(AnimationFileRecord &record)
    {
        // A blob of 51200 bytes is parked, one of 51201 is unloaded. The limit also keeps the loop
        // below from evicting the blob just parked, which alone is well under POOL_LIMIT.
        if (record.blob_size() > PARK_LIMIT) {
            record.unload();
            return;
        }
        pool_by_record[&record] = ++stamp;
        pool_by_stamp[stamp] = &record;
        parked_bytes += record.blob_size();
        // Four blobs of 51200 bytes make 204800 and all stay; a fifth makes 256000, so the oldest
        // goes and the total is 204800 again.
        while (parked_bytes > POOL_LIMIT) {
            const auto oldest = pool_by_stamp.begin();
            AnimationFileRecord &evicted = *oldest->second;
            // The size is taken before unload, after which blob_size returns 0 and the total would
            // not come down.
            parked_bytes -= evicted.blob_size();
            pool_by_record.erase(&evicted);
            pool_by_stamp.erase(oldest);
            evicted.unload();
        }
    }

    // Erasing the entry destroys the record, so its pool entries and its bytes are taken off
    // first, while its size can still be read.
    void forget(std::unordered_map<vko::idstring, Entry>::iterator it)
    {
        if (const auto parked = pool_by_record.find(it->second.record.get()); parked != pool_by_record.end()) {
            parked_bytes -= it->second.record->blob_size();
            pool_by_stamp.erase(parked->second);
            pool_by_record.erase(parked);
        }
        database.erase(it);
    }
};

AnimationFileCache::AnimationFileCache() : _state(std::make_unique<State>()) {}
// Defined here because destroying the unique_ptr needs the complete State, which the header only
// declares.
AnimationFileCache::~AnimationFileCache() = default;

AnimationFileCache &AnimationFileCache::instance()
{
    static AnimationFileCache cache;
    return cache;
}

AnimationFileRecord &AnimationFileCache::acquire(vko::idstring file)
{
    if (const auto it = _state->database.find(file); it != _state->database.end()) {
        ++it->second.references;
        return *it->second.record;
    }
    auto record = std::make_unique<AnimationFileRecord>();
    record->name = file;
    // Reading comes before the map gains an entry, so a name that stored_path refuses leaves
    // nothing behind.
    read_stored(*record);
    State::Entry &entry = _state->database[file];
    entry.record = std::move(record);
    entry.references = 1;
    return *entry.record;
}

void AnimationFileCache::release(vko::idstring file)
{
    const auto it = _state->database.find(file);
    if (it == _state->database.end())
        return;
    // The reference is given back even when the record stays, because the decrement is evaluated
    // first. With uses left, unuse erases the entry later.
    if (--it->second.references <= 0 && it->second.use_count <= 0)
        _state->forget(it);
}

AnimationFileRecord &AnimationFileCache::use(vko::idstring file)
{
    const auto it = _state->database.find(file);
    if (it == _state->database.end())
        vko::raise_assertion(SET_SOURCE, NOT_PRELOADED_LINE, "it != _database.end()",
                             "Animation not preloaded " + file.s());
    _state->touch(*it->second.record); // counted once the blob is there: a failed load takes no use
    ++it->second.use_count;
    return *it->second.record;
}

void AnimationFileCache::unuse(vko::idstring file)
{
    const auto it = _state->database.find(file);
    if (it == _state->database.end())
        vko::raise_assertion(SET_SOURCE, NOT_HELD_LINE, "it != _database.end()", "");
    if (it->second.use_count == 0) // the count stays as it was
        vko::raise_assertion(SET_SOURCE, BELOW_ZERO_LINE, "it->second.use_count >= 0", "");
    --it->second.use_count;
    if (it->second.use_count > 0)
        return;
    if (it->second.references <= 0) // released while in use
        _state->forget(it);
    else
        _state->park(*it->second.record);
}

void AnimationFileCache::reread(vko::idstring file)
{
    const auto it = _state->database.find(file);
    if (it == _state->database.end())
        return;
    AnimationFileRecord &record = *it->second.record;
    AnimationFileRecord fresh;
    fresh.name = file;
    read_stored(fresh);
    // Bytes for a blob that is not loaded are swapped in without inflating, so damage in them
    // shows at the next use. A file that did not open goes through load just to raise its error.
    if (record.loaded || !fresh.compressed) {
        fresh.load(); // raises for missing or broken bytes before the record changes
        ++_state->inflations;
    }
    // Taken before the blob is replaced, to correct the pool's total: a parked blob going from
    // 1000 to 1500 bytes adds 500.
    const uint32_t old_size = record.blob_size();
    record.compressed = std::move(fresh.compressed);
    record.compressed_size = fresh.compressed_size;
    if (record.loaded) {
        record.blob = std::move(fresh.blob);
        // The pointer is carried over with its blob, which relies on the move leaving the bytes
        // where they are. Pointers into the former blob must be fetched again through root.
        record.root = fresh.root;
    }
    if (_state->pool_by_record.count(&record) != 0) // the pool counts what it holds
        _state->parked_bytes = _state->parked_bytes - old_size + record.blob_size();
}

size_t AnimationFileCache::parked_bytes() const
{
    return _state->parked_bytes;
}

bool AnimationFileCache::holds(vko::idstring file) const
{
    return _state->database.count(file) != 0;
}

size_t AnimationFileCache::inflations() const
{
    return _state->inflations;
}

} // namespace animation
