/*
 * Passes every file operation on to one root file system, which must be set before the first call.
 * The member calls reach it through target(), which raises an error when there is none, while the
 * static open first finds the process's instance and then takes the same path. Arguments, results
 * and errors of the root pass through unchanged. The root may be borrowed or owned, and that
 * choice decides who deletes it.
 */
#include "veskox/files/virtualfilesystem.h"

#include "veskox/utility/error.h"

namespace vko {

VirtualFileSystem::~VirtualFileSystem()
{
    if (_owns_root)
        delete _root;
}

void VirtualFileSystem::set_root(FileSystem *root, bool owns)
{
    // Setting the root that is already there must not delete it, or the pointer stored next would
    // dangle. Such a call changes just the ownership flag, so passing false hands the root back to
    // the caller alive.
    if (_owns_root && _root && _root != root)
        delete _root;
    _root = root;
    _owns_root = owns;
}

FileSystem &VirtualFileSystem::target()
{
    // Passing null to set_root is accepted there; the error comes here, at the next operation.
    VKO_ASSERT(_root, "[VirtualFileSystem] no root file system");
    return *_root;
}

void VirtualFileSystem::open(Archive &result, const std::string &path, const std::string &mode,
                             const std::string &text, int number)
{
    VirtualFileSystem *vfs = instance();
    VKO_ASSERT(vfs, "[VirtualFileSystem] none exists");
    // When the open throws, the assignment is never reached and the caller's archive stays as it
    // was.
    result = vfs->open(path, mode, text, number);
}

bool VirtualFileSystem::exists(const std::string &path)
{
    return target().exists(path);
}

int VirtualFileSystem::locate(const std::string &path)
{
    return target().locate(path);
}

bool VirtualFileSystem::is_dir(const std::string &path)
{
    return target().is_dir(path);
}

std::string VirtualFileSystem::system_path(const std::string &path, uint64_t *offset, uint32_t *size)
{
    return target().system_path(path, offset, size);
}

std::string VirtualFileSystem::system_path(const std::string &path)
{
    return target().system_path(path);
}

std::string VirtualFileSystem::full_path(const std::string &path)
{
    return target().full_path(path);
}

Archive VirtualFileSystem::open(const std::string &path, const std::string &mode, const std::string &text, int number)
{
    return target().open(path, mode, text, number);
}

Archive VirtualFileSystem::open_savegame(const std::string &path, const std::string &mode, uint32_t unused,
                                         ScriptVar *script_value, const std::string &text, int number)
{
    return target().open_savegame(path, mode, unused, script_value, text, number);
}

bool VirtualFileSystem::make_dir(const std::string &path)
{
    return target().make_dir(path);
}

bool VirtualFileSystem::delete_file(const std::string &path)
{
    return target().delete_file(path);
}

void VirtualFileSystem::list(std::vector<std::string> &out, const std::string &directory, bool directories)
{
    target().list(out, directory, directories);
}

bool VirtualFileSystem::read_only()
{
    return target().read_only();
}

bool VirtualFileSystem::read_only_layer(const std::string &path)
{
    return target().read_only_layer(path);
}

void VirtualFileSystem::refresh(const std::string &path)
{
    target().refresh(path);
}

uint64_t VirtualFileSystem::last_modified(const std::string &path)
{
    return target().last_modified(path);
}

bool VirtualFileSystem::rename(const std::string &from, const std::string &to)
{
    return target().rename(from, to);
}

} // namespace vko
