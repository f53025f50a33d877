/*
 * Forwards lookups, listings and read-only opens to the target, with the stored prefix put in
 * front of the path, so that callers name files relative to one directory. The constructor
 * completes the prefix once, and the other methods rely on that and join by plain concatenation.
 * Modes that reads_only turns down, new directories and deletions are answered here and do not
 * reach the target.
 */
#include "veskox/files/referencefilesystem.h"

#include "veskox/utility/path.h"

namespace vko {

VFSReferenceFileSystem::VFSReferenceFileSystem(FileSystem *target, const std::string &prefix)
    : _target(target), _prefix(prefix)
{
    // "levels\a" becomes "levels\a\", while a prefix that already ends in either separator is
    // kept. An empty prefix must stay empty, or "x.xml" would reach the target as "\x.xml".
    if (!_prefix.empty() && _prefix.back() != '\\' && _prefix.back() != '/')
        _prefix += '\\';
}

bool VFSReferenceFileSystem::exists(const std::string &path)
{
    return _target->exists(_prefix + path);
}

int VFSReferenceFileSystem::locate(const std::string &path)
{
    return _target->locate(_prefix + path);
}

bool VFSReferenceFileSystem::is_dir(const std::string &path)
{
    return _target->is_dir(_prefix + path);
}

std::string VFSReferenceFileSystem::system_path(const std::string &path, uint64_t *offset, uint32_t *size)
{
    return _target->system_path(_prefix + path, offset, size);
}

std::string VFSReferenceFileSystem::system_path(const std::string &path)
{
    return _target->system_path(_prefix + path);
}

std::string VFSReferenceFileSystem::full_path(const std::string &path)
{
    return _target->full_path(_prefix + path);
}

Archive VFSReferenceFileSystem::open(const std::string &path, const std::string &mode, const std::string &text,
                                     int number)
{
    if (!reads_only(mode))
        return Archive();
    return _target->open(_prefix + path, mode, text, number);
}

Archive VFSReferenceFileSystem::open_savegame(const std::string &path, const std::string &mode, uint32_t unused,
                                              ScriptVar *script_value, const std::string &text, int number)
{
    if (!reads_only(mode))
        return Archive();
    return _target->open_savegame(_prefix + path, mode, unused, script_value, text, number);
}

bool VFSReferenceFileSystem::make_dir(const std::string &)
{
    return false;
}

bool VFSReferenceFileSystem::delete_file(const std::string &)
{
    return false;
}

void VFSReferenceFileSystem::list(std::vector<std::string> &out, const std::string &directory, bool directories)
{
    // Converted before it is joined, because "" and "/" both have to list the prefix directory
    // itself.
    _target->list(out, _prefix + to_native_path(directory, true, false), directories);
}

bool VFSReferenceFileSystem::read_only()
{
    return true;
}

bool VFSReferenceFileSystem::read_only_layer(const std::string &path)
{
    // Read-only itself, but the file is the target's.
    return _target->read_only_layer(_prefix + path);
}

// Dropped on purpose: a refresh through the reference is not passed on to the target.
void VFSReferenceFileSystem::refresh(const std::string &)
{
}

uint64_t VFSReferenceFileSystem::last_modified(const std::string &path)
{
    return _target->last_modified(_prefix + path);
}

} // namespace vko
