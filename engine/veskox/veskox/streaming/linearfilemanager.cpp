/*
 * Keeps the descriptors and loaded linear files and decides which of them are mounted. Descriptors
 * are read first; mount() then finds each requested name in them and mounts a file system for it,
 * and unload_unused() takes the set down again. Loaded files sit in slots of their descriptor and
 * are shared by counted handles. _systems and _mount_ids are parallel and change together under
 * _lock, which mount() and unload_unused() still hold when unmount_all() enters it again, so the
 * lock must allow re-entry by its thread.
 */
#include "veskox/streaming/linearfilemanager.h"

#include "veskox/utility/bytesize.h"
#include "veskox/utility/configfile.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"
#include "veskox/utility/path.h"
#include "veskox/files/priorityfilesystem.h"
#include "veskox/files/virtualfilesystem.h"

#include <algorithm>

#include "lua.h"
#include "platform/files.h"

namespace vko {

namespace {

// The shared count of a handle's object, read by adding and releasing one.
int32_t holders(const SharedPointer<linearfile::LinearFile> &handle)
{
    // The add returns the raised count: a file held by its slot alone gives 2 here and 1 as the
    // result.
    const int32_t n = shared_count_add(handle.slot());
    shared_count_release(handle.slot());
    return n - 1;
}

} // namespace

LinearFileManager::LinearFileManager(PriorityFileSystem *file_system, int32_t linear_priority,
                                     int32_t fallback_priority, bool log_opens)
    : _file_system(file_system), _linear_priority(linear_priority), _fallback_priority(fallback_priority),
      _log_opens(log_opens)
{
    read_options(_default_options, "default");
    // Published after the members are set, since other code reaches the manager through
    // instance().
    publish_instance();
}

LinearFileManager::~LinearFileManager()
{
    try {
        // Runs before the fallback goes, so the mounted systems are removed while the manager is
        // still whole.
        unload_unused();
        if (_fallback_mount_id != -1 && _file_system)
            _file_system->unmount(_fallback_mount_id);
    } catch (...) {
    }
    // Deleted only after the unmount above, because the priority file system was given this
    // pointer.
    delete _fallback;
    _fallback = nullptr;
    // Linear files still held elsewhere stay alive with their holders; the
    // descriptor slots let go here.
    for (auto &d : _descriptors)
        for (auto &slot : d.loaded)
            slot.reset();
}

// The current values serve as defaults, so a missing key changes nothing and calls can be layered,
// the last one winning. The suffix "default" reads keys such as lf_read_blockcount_default; an
// empty suffix reads none.
void LinearFileManager::read_options(LinearFileOptions &options, const std::string &suffix)
{
    if (suffix.empty())
        return;
    options.decompress_blocks = ConfigFile::get_int("lf_decompress_blocks_" + suffix, options.decompress_blocks);
    options.read_blockcount = ConfigFile::get_int("lf_read_blockcount_" + suffix, options.read_blockcount);
    options.read_blocksizekb = ConfigFile::get_int("lf_read_blocksizekb_" + suffix, options.read_blocksizekb);
    options.threaded = ConfigFile::get_bool("lf_decompress_threaded_" + suffix, options.threaded);
    options.preload = ConfigFile::get_bool("lf_decompress_preload_" + suffix, options.preload);
}

void LinearFileManager::read_descriptor(const std::string &name, const std::string &path)
{
    // Built in place in a list: a descriptor cannot be copied, and linear files keep pointers to
    // it that must survive later additions.
    _descriptors.emplace_back();
    linearfile::Descriptor &d = _descriptors.back();
    try {
        d.name = name;
        d.directory = path_directory(path);
        Archive archive;
        VirtualFileSystem::open(archive, path, "r", std::string(), 0);
        const bool descriptor = Archive::valid(archive);
        VKO_ASSERT(descriptor, "could not open file " << platform::shown_path(path));
        if (VirtualFileSystem *vfs = VirtualFileSystem::instance())
            d.last_modified = vfs->last_modified(path);
        // Each count is logged as its section begins, so a log of a
        // descriptor that fails shows how far it got.
        d.read(archive, _arena, [&](linearfile::Descriptor::Section section, int32_t count) {
            if (section == linearfile::Descriptor::ENTRIES)
                INF << "[LinearFile] The " << platform::shown_path(path) << " descriptor contains " << count << " unique files" << std::endl;
            else if (section == linearfile::Descriptor::LINEAR_FILES)
                INF << "[LinearFile] The descriptor contains " << count << " linear files" << std::endl;
            else
                INF << "[LinearFile] The descriptor contains " << count << " directories" << std::endl;
        });
        INF << "[LinearFile] Allocator memory: "
            << format_byte_size(static_cast<int64_t>(_arena.total_size()), 1, 1000000000) << std::endl;
        archive.close();
    } catch (...) {
        // Removes the half-read descriptor. What it took from the arena stays there until the
        // manager goes.
        _descriptors.pop_back();
        throw;
    }
    // One fallback serves all descriptors, so it is created and mounted only after the first
    // successful read.
    if (!_fallback) {
        _fallback = new FallbackFileSystem(this);
        _fallback_mount_id = _file_system->mount("/", _fallback, _fallback_priority,
                                                 PriorityFileSystem::SEARCH_LIST, false);
    }
}

void LinearFileManager::mount(const std::vector<MountRequest> &requests)
{
    ScopedCriticalSection lock(_lock);
    unmount_all();
    finished_entries = 0;
    last_progress = 0;
    LinearFileSystem *later = nullptr;
    // Goes backwards so that the first request is mounted last. For requests A and B, B is mounted
    // first and then gets A's id as its earlier_mount_id.
    for (auto request = requests.rbegin(); request != requests.rend(); ++request) {
        linearfile::Descriptor *found_descriptor = nullptr;
        linearfile::LinearFileInfo *found = nullptr;
        // The first descriptor that lists the name wins; the same name in a later one is not
        // considered.
        for (auto &d : _descriptors) {
            for (auto &info : d.linear_files)
                if (request->name == info.name) {
                    found = &info;
                    break;
                }
            if (found) {
                found_descriptor = &d;
                break;
            }
        }
        // An unknown name is skipped and the rest still mount. The link then joins the neighbours
        // on either side of the gap.
        if (!found) {
            ERR << "[LinearFile] Cannot mount: " << request->name << std::endl;
            continue;
        }
        LinearFileOptions options;
        // From general to specific: the default settings, then the request's suffix, then the
        // linear file's own name, which overrides both.
        read_options(options, "default");
        read_options(options, request->option_suffix);
        read_options(options, request->name);
        auto *system = new LinearFileSystem(this, found_descriptor, found, options);
        _systems.push_back(system);
        const int32_t id = _file_system->mount("/", system, _linear_priority, PriorityFileSystem::SEARCH_LIST, false);
        _mount_ids.push_back(id);
        INF << "[LinearFile] Mounting " << request->name << " (" << id << ")" << std::endl;
        system->mount_id = id;
        if (later)
            later->earlier_mount_id = id;
        later = system;
    }
}

void LinearFileManager::unmount(int32_t mount_id)
{
    // Cleared slots also hold -1, so searching for it would match one of them.
    if (mount_id == -1)
        return;
    ScopedCriticalSection lock(_lock);
    for (size_t i = 0; i < _mount_ids.size(); ++i) {
        if (_mount_ids[i] != mount_id)
            continue;
        INF << "[LinearFile] Unmounting linearfile " << mount_id << std::endl;
        _file_system->unmount(mount_id);
        LinearFileSystem *system = _systems[i];
        // The slot is emptied, not erased, to keep the two vectors parallel and the other indices
        // valid.
        _systems[i] = nullptr;
        // A system that served anything counts as wholly finished, so progress does not fall when
        // it leaves. With two systems of 100 entries, unmounting one after 80 files leaves 100 of
        // 200, or 50 percent.
        if (system && system->served() > 0)
            finished_entries += system->entry_count();
        delete system;
        _mount_ids[i] = -1;
        return;
    }
}

// Takes every system out of the file system before deleting any, and restarts the progress count
// for the next set.
void LinearFileManager::unmount_all()
{
    ScopedCriticalSection lock(_lock);
    finished_entries = 0;
    last_progress = 0;
    for (int32_t id : _mount_ids) {
        if (id == -1)
            continue;
        INF << "[LinearFile] Unmounting linearfile " << id << std::endl;
        _file_system->unmount(id);
    }
    _mount_ids.clear();
    for (LinearFileSystem *system : _systems)
        delete system;
    _systems.clear();
}

void LinearFileManager::unload_unused(bool)
{
    ScopedCriticalSection lock(_lock);
    for (auto &d : _descriptors)
        for (auto &slot : d.loaded)
            if (slot && holders(slot) == 1)
                slot.reset();
    unmount_all();
}

SharedPointer<linearfile::LinearFile> LinearFileManager::get_linear_file(linearfile::Descriptor *descriptor,
                                                                         int32_t index,
                                                                         const LinearFileOptions &options,
                                                                         bool no_preload)
{
    // Held while the file loads, so two callers cannot load the same one twice.
    ScopedCriticalSection lock(_lock);
    VKO_ASSERT(index >= 0 && static_cast<size_t>(index) < descriptor->loaded.size(), "bad linear file " << index);
    auto &slot = descriptor->loaded[static_cast<size_t>(index)];
    // Only the first request loads the file; later ones share it, and their options and no_preload
    // have no effect.
    if (!slot)
        slot = SharedPointer<linearfile::LinearFile>(new linearfile::LinearFile(
            descriptor, &descriptor->linear_files[static_cast<size_t>(index)], options, no_preload));
    return slot;
}

// Looks up without ever loading: an index out of range and an empty slot both raise the same
// error.
SharedPointer<linearfile::LinearFile> LinearFileManager::linear_file(linearfile::Descriptor *descriptor,
                                                                     int32_t index)
{
    ScopedCriticalSection lock(_lock);
    SharedPointer<linearfile::LinearFile> lin;
    if (index >= 0 && static_cast<size_t>(index) < descriptor->loaded.size())
        lin = descriptor->loaded[static_cast<size_t>(index)];
    VKO_ASSERT(lin.get() != 0, "Accessing a deleted linear file");
    return lin;
}

uint64_t LinearFileManager::last_descriptor_time() const
{
    return _descriptors.empty() ? 0 : _descriptors.back().last_modified;
}

namespace {

int script_level_load_progress(lua_State *L)
{
    lua_pushnumber(L, LinearFileManager::level_load_progress());
    return 1;
}

} // namespace

void LinearFileManager::register_script_functions(lua_State *L)
{
    lua_register(L, "level_load_progress", script_level_load_progress);
}

float LinearFileManager::level_load_progress()
{
    LinearFileManager *m = instance();
    if (!m)
        return -1.0f;
    // A mount or load may hold the lock for long, so the caller gets the previous number instead
    // of waiting.
    if (!m->_lock.try_enter())
        return m->last_progress;
    // Finished entries count on both sides. With 100 finished and a mounted system that served 50
    // of 300, the result is 150 of 400, or 37.5.
    int64_t total = m->finished_entries;
    int64_t done = m->finished_entries;
    for (LinearFileSystem *s : m->_systems) {
        // unmount() leaves null slots behind.
        if (!s)
            continue;
        total += s->entry_count();
        // Capped for each system, so one that served 120 times for 100 entries cannot hide work
        // left in another.
        done += std::min(s->entry_count(), s->served());
    }
    float progress = total == 0 ? 0.0f : static_cast<float>(done) * 100.0f / static_cast<float>(total);
    progress = std::clamp(progress, 0.0f, 100.0f);
    m->last_progress = progress;
    // try_enter() has no guard object here, so each way out after it succeeds must leave the lock
    // by hand.
    m->_lock.leave();
    return progress;
}

} // namespace vko
