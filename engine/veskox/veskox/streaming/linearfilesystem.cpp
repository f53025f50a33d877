/*
 * Serves packed linear files through two read-only file systems that share one manager.
 * LinearFileSystem stands for one mounted linear file and hands out stores on its stream, which is
 * meant to be read in recorded order. FallbackFileSystem searches all descriptors of the manager
 * and reads a single entry whole into memory. An open that the first cannot answer goes on to the
 * second, and the first open on a new mount also retires the mount before it.
 */
#include "veskox/streaming/compressedstream.h"
#include "veskox/files/datastore.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"
#include "veskox/files/fileaccesslogger.h"
#include "veskox/streaming/linearfilemanager.h"
#include "veskox/utility/path.h"
#include "platform/files.h"

#include <algorithm>

namespace vko {

using linearfile::Descriptor;
using linearfile::FileEntry;

namespace {

// Linear files have no operating-system file of their own to name.
std::string whole_file_path(const std::string &path, uint64_t *offset, uint32_t *size)
{
    // Both outputs are optional. Offset 0 with the largest 32 bit size stands for the whole file,
    // since no part of a real file can be named.
    if (offset)
        *offset = 0;
    if (size)
        *size = static_cast<uint32_t>(-1);
    return path;
}

} // namespace

// Converts separators before splitting, so both file systems look names up in the same form
// whichever slashes the caller used. A path that ends in a separator gives an empty file name.
void split_linear_path(const std::string &path, std::string &directory, std::string &file)
{
    const std::string native = to_native_path(path, false);
    directory = path_directory(native);
    file = path_filename(native);
}

// ---- LinearFileSystem ------------------------------------------------------

LinearFileManager::LinearFileSystem::LinearFileSystem(LinearFileManager *manager, Descriptor *descriptor,
                                                      linearfile::LinearFileInfo *info,
                                                      const LinearFileOptions &options)
    : _manager(manager), _descriptor(descriptor),
      _linear_file(manager->get_linear_file(descriptor, info->index, options, false)),
      _entry_count(_linear_file->entry_count())
{
}

// Releases the stream explicitly, because the descriptor can still hold the linear file after its
// mount is gone.
LinearFileManager::LinearFileSystem::~LinearFileSystem()
{
    // Open stores keep the stream alive on their own.
    _linear_file->release_stream();
}

// The answer depends on how far the stream has been read: once the last entry has been opened,
// even a packed name is no longer reported.
bool LinearFileManager::LinearFileSystem::exists(const std::string &path)
{
    std::string d, f;
    split_linear_path(path, d, f);
    return _linear_file->contains(d.c_str(), f.c_str());
}

// Directories are left to the fallback, which knows them from the descriptors.
bool LinearFileManager::LinearFileSystem::is_dir(const std::string &) { return false; }

std::string LinearFileManager::LinearFileSystem::system_path(const std::string &path, uint64_t *offset,
                                                             uint32_t *size)
{
    return whole_file_path(path, offset, size);
}

std::string LinearFileManager::LinearFileSystem::system_path(const std::string &path) { return path; }

std::string LinearFileManager::LinearFileSystem::full_path(const std::string &path) { return path; }

Archive LinearFileManager::LinearFileSystem::open(const std::string &path, const std::string &mode,
                                                  const std::string &text, int number)
{
    if (_manager->log_opens())
        FileAccessLogger::report_open(path, std::string("cached: ") + _linear_file->name(), true);
    // Runs before the lookup, so an open that ends in the fallback also retires the earlier mount.
    // The id is cleared before unmount() is called, so it happens once per mount.
    if (earlier_mount_id != -1) {
        const int32_t earlier = earlier_mount_id;
        earlier_mount_id = -1;
        _manager->unmount(earlier);
    }
    std::string d, f;
    split_linear_path(path, d, f);
    // A null store means this linear file cannot supply the entry. Only entries served here are
    // counted; others go to the fallback, which logs a warning and checks the mode.
    if (DataStore *store = _linear_file->open(d.c_str(), f.c_str())) {
        ++_served;
        return Archive(path, store, 0, store->size(), false);
    }
    return _manager->_fallback->open(path, mode, text, number);
}

Archive LinearFileManager::LinearFileSystem::open_savegame(const std::string &path, const std::string &mode,
                                                           uint32_t, ScriptVar *, const std::string &text, int number)
{
    return open(path, mode, text, number);
}

// The packed content cannot be changed through a mount, so changes are refused. Listing adds
// nothing here, as the fallback supplies the names.
bool LinearFileManager::LinearFileSystem::make_dir(const std::string &) { return false; }
bool LinearFileManager::LinearFileSystem::delete_file(const std::string &) { return false; }
void LinearFileManager::LinearFileSystem::list(std::vector<std::string> &, const std::string &, bool) {}
bool LinearFileManager::LinearFileSystem::read_only() { return true; }
void LinearFileManager::LinearFileSystem::refresh(const std::string &) {}

uint64_t LinearFileManager::LinearFileSystem::last_modified(const std::string &)
{
    // There is no time per file; each path gets the one the manager keeps for its descriptors.
    return _manager->last_descriptor_time();
}

// ---- FallbackFileSystem ----------------------------------------------------

const FileEntry *LinearFileManager::FallbackFileSystem::look_up(const std::string &path, Descriptor **owner,
                                                                bool &directory_hit)
{
    std::string d, f;
    split_linear_path(path, d, f);
    directory_hit = false;
    // Descriptors are searched in order and the first that has the entry wins, so a later one
    // cannot replace it. Finding the directory without the file moves on to the next descriptor.
    // The owner is written only when an entry is returned.
    for (Descriptor &descriptor : _manager->_descriptors) {
        const int dir = descriptor.find_directory(d);
        if (dir < 0)
            continue;
        if (f.empty()) {
            directory_hit = true;
            return nullptr;
        }
        if (const FileEntry *e = descriptor.find_entry(dir, f)) {
            if (owner)
                *owner = &descriptor;
            return e;
        }
    }
    return nullptr;
}

bool LinearFileManager::FallbackFileSystem::exists(const std::string &path)
{
    bool directory_hit;
    // look_up() sets directory_hit on each call, and || evaluates it first, so the flag is set
    // before it is read.
    return look_up(path, nullptr, directory_hit) || directory_hit;
}

// Tries the path as an entry of its parent directory first, where size 0 marks a directory. If a
// descriptor does not know the parent, the whole path is looked up as a directory instead.
bool LinearFileManager::FallbackFileSystem::is_dir(const std::string &path)
{
    std::string d, f;
    split_linear_path(path, d, f);
    const std::string t = to_native_path(path, true);
    for (Descriptor &descriptor : _manager->_descriptors) {
        const int dir = descriptor.find_directory(d);
        if (dir >= 0) {
            if (const FileEntry *e = descriptor.find_entry(dir, f))
                return e->_size == 0;
            continue;
        }
        if (descriptor.find_directory(t) >= 0)
            return true;
    }
    return false;
}

std::string LinearFileManager::FallbackFileSystem::system_path(const std::string &path, uint64_t *offset,
                                                               uint32_t *size)
{
    return whole_file_path(path, offset, size);
}

std::string LinearFileManager::FallbackFileSystem::system_path(const std::string &path) { return path; }

std::string LinearFileManager::FallbackFileSystem::full_path(const std::string &path) { return path; }

Archive LinearFileManager::FallbackFileSystem::open(const std::string &path, const std::string &mode,
                                                    const std::string &, int)
{
    const std::string &flags = mode;
    // The comparison is exact, so "w" and "rb" both raise an error before any lookup.
    VKO_ASSERT(flags == "r", "Can only open linear files in read-only");
    WRN << "[LinearFile] Using fallback for " << platform::shown_path(path) << std::endl;
    Descriptor *owner = nullptr;
    bool directory_hit;
    const FileEntry *e = look_up(path, &owner, directory_hit);
    if (!e)
        return Archive(path, nullptr, 0, 0, false);
    // A directory entry has no data to read, so the archive gets no store. Its last argument
    // differs from that of a missing file above.
    if (e->_size == 0)
        return Archive(path, nullptr, 0, 0, true);
    // The entry may belong to a linear file that is not mounted, so it is obtained with the
    // default options rather than those of a mount.
    SharedPointer<linearfile::LinearFile> lin = _manager->get_linear_file(
        owner, static_cast<int32_t>(e->linear_file), _manager->default_options(), true);
    if (_manager->log_opens())
        FileAccessLogger::report_open(path, "fallback: " + owner->name + "::" + lin->name(), true);
    std::string d, f;
    split_linear_path(path, d, f);
    // Reads just this entry into memory, so the archive does not depend on the position of a
    // mounted stream.
    ConstMemoryDataStore *store = lin->read_entry(d.c_str(), f.c_str());
    return Archive(path, store, 0, e->_size, false);
}

Archive LinearFileManager::FallbackFileSystem::open_savegame(const std::string &path, const std::string &mode,
                                                             uint32_t, ScriptVar *, const std::string &text,
                                                             int number)
{
    return open(path, mode, text, number);
}

bool LinearFileManager::FallbackFileSystem::make_dir(const std::string &) { return false; }
bool LinearFileManager::FallbackFileSystem::delete_file(const std::string &) { return false; }

void LinearFileManager::FallbackFileSystem::list(std::vector<std::string> &out, const std::string &path,
                                                 bool directories)
{
    const std::string t = to_native_path(path, true);
    std::vector<std::string> names;
    for (Descriptor &descriptor : _manager->_descriptors) {
        const int dir = descriptor.find_directory(t);
        if (dir < 0)
            continue;
        // Size 0 means directory, so the test keeps directories when they are asked for and files
        // otherwise. In a listing of data, units appears only with directories set to true.
        for (const FileEntry *e : descriptor.directories[static_cast<size_t>(dir)].entries)
            if ((e->_size == 0) == directories)
                names.push_back(to_native_path(e->name));
    }
    // unique() removes only neighbouring duplicates, so the names are sorted first. A name found
    // in two descriptors is then listed once. What the caller already had in out stays in front,
    // untouched.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    out.insert(out.end(), names.begin(), names.end());
}

bool LinearFileManager::FallbackFileSystem::read_only() { return true; }
void LinearFileManager::FallbackFileSystem::refresh(const std::string &) {}

uint64_t LinearFileManager::FallbackFileSystem::last_modified(const std::string &)
{
    return _manager->last_descriptor_time();
}

} // namespace vko
