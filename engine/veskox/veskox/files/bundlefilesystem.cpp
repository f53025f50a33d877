/*
 * Serves the files of one bundle read-only: an index read when the bundle is opened maps each path
 * to an offset and a size, and a read becomes a window onto the bundle's archive. Nothing is found
 * until open_bundle has succeeded, and a failed open leaves the index empty. Path look-ups go
 * through that index, where a null entry means the name is unknown and an entry that is not
 * present means it was removed. The parent is consulted only when a system path is wanted.
 */
#include "veskox/files/bundlefilesystem.h"

#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"
#include "veskox/files/fileaccesslogger.h"
#include "veskox/files/virtualfilesystem.h"

#include <atomic>

namespace vko {

namespace {

// One flag for all bundles in the process. Relaxed order is enough because it guards no other
// data: an open on another thread may merely notice a switch a little late.
std::atomic<bool> g_access_logging{false};

} // namespace

BundleFileSystem::BundleFileSystem(FileSystem *parent) : _parent(parent)
{
}

void BundleFileSystem::set_access_logging(bool on)
{
    g_access_logging.store(on, std::memory_order_relaxed);
}

bool BundleFileSystem::open_bundle(const std::string &path)
{
    // Done before the new bundle is looked for, so a failed open does not leave the previous
    // bundle's files behind.
    close_bundle();
    _bundle_path = path;
    Archive archive;
    // Opened through the whole virtual file system: a bundle may itself
    // lie in another mount.
    VirtualFileSystem::open(archive, path, "rcl", "", 0);
    if (!Archive::valid(archive)) {
        INF << "[BundleFileSystem] Did not find bundle " << path << std::endl;
        _enabled = false;
        return false;
    }
    INF << "[BundleFileSystem] Opening bundle " << path << std::endl;
    try {
        // Taken once per bundle and given out for each present entry, since the index holds no
        // times of its own.
        _timestamp = VirtualFileSystem::instance()->last_modified(path);
        _index.read(archive);
    } catch (...) {
        // A broken index mounts nothing rather than part of the bundle.
        close_bundle();
        _enabled = false;
        throw;
    }
    _enabled = true;
    return true;
}

void BundleFileSystem::close_bundle()
{
    _index.clear();
    _timestamp = 0;
}

bool BundleFileSystem::exists(const std::string &path)
{
    if (!_enabled)
        return false;
    const BundleEntry *entry = _index.lookup(path);
    return entry && entry->present;
}

int BundleFileSystem::locate(const std::string &path)
{
    const BundleEntry *entry = _index.lookup(path);
    if (!entry)
        return NOT_HERE;
    // An entry marked absent hides the file from the mounts below: the
    // bundle records a deletion.
    return entry->present ? FOUND : HIDDEN_HERE;
}

bool BundleFileSystem::is_dir(const std::string &path)
{
    const BundleEntry *entry = _index.lookup(path);
    return entry && entry->present && entry->children;
}

// The caller must read just the range given: an entry at 105 of size 3 yields the bundle file's
// path, 105 and 3. An empty file counts as missing here, although open serves it; the path then
// comes back unchanged with both numbers 0.
std::string BundleFileSystem::system_path(const std::string &path, uint64_t *offset, uint32_t *size)
{
    const BundleEntry *entry = _index.lookup(path);
    if (!entry || !entry->present || entry->children || entry->size == 0) {
        ERR << "[BundleFileSystem] system_path() for non-existing file." << std::endl;
        if (offset)
            *offset = 0;
        if (size)
            *size = 0;
        return path;
    }
    if (offset)
        *offset = entry->offset;
    if (size)
        *size = entry->size;
    if (_parent)
        return _parent->system_path(_bundle_path);
    VirtualFileSystem *vfs = VirtualFileSystem::instance();
    return vfs ? vfs->system_path(_bundle_path) : _bundle_path;
}

// A loose file known to the parent wins even when the bundle holds the same name. Otherwise the
// path is only prefixed, without asking the index.
std::string BundleFileSystem::system_path(const std::string &path)
{
    if (_parent && _parent->exists(path))
        return _parent->system_path(path);
    return "bundle_" + path;
}

std::string BundleFileSystem::full_path(const std::string &path)
{
    return path;
}

Archive BundleFileSystem::open(const std::string &path, const std::string &mode, const std::string &, int)
{
    if (mode.find('w') != std::string::npos)
        return Archive();
    // Reported before the look-up, so tries for names the bundle lacks are logged too.
    if (g_access_logging.load(std::memory_order_relaxed))
        FileAccessLogger::report_open(path, "bundle: " + _bundle_path, true);
    const BundleEntry *entry = _index.lookup(path);
    if (!entry || !entry->present || entry->children)
        return Archive();
    Archive archive(_index.archive(), entry->offset, entry->size, false);
    archive.set_name(path);
    return archive;
}

Archive BundleFileSystem::open_savegame(const std::string &, const std::string &, uint32_t, ScriptVar *,
                                        const std::string &, int)
{
    VKO_ASSERT(false, "[BundleFileSystem]: Wrong call to function 'open_savegame'");
    return Archive();
}

bool BundleFileSystem::make_dir(const std::string &)
{
    return false;
}

bool BundleFileSystem::delete_file(const std::string &)
{
    return false;
}

void BundleFileSystem::list(std::vector<std::string> &out, const std::string &directory, bool directories)
{
    if (_enabled)
        _index.list(out, directory, directories);
}

bool BundleFileSystem::read_only()
{
    return true;
}

uint64_t BundleFileSystem::last_modified(const std::string &path)
{
    return exists(path) ? _timestamp : 0;
}

} // namespace vko
