/*
 * Gives the default answers of FileSystem. locate rests on exists and read_only_layer on
 * read_only, so overriding the inner call changes the outer one too.
 */
#include "veskox/files/filesystem.h"

namespace vko {

FileSystem::~FileSystem() = default;

int FileSystem::locate(const std::string &path)
{
    return exists(path) ? FOUND : NOT_HERE;
}

bool FileSystem::is_dir(const std::string &)
{
    return false;
}

bool FileSystem::read_only()
{
    return false;
}

bool FileSystem::read_only_layer(const std::string &)
{
    return read_only();
}

void FileSystem::refresh(const std::string &)
{
}

bool FileSystem::rename(const std::string &, const std::string &)
{
    return false;
}

bool FileSystem::reads_only(const std::string &mode)
{
    // "rb" passes; "r+" and "w" do not.
    return mode.find('r') != std::string::npos && mode.find('+') == std::string::npos;
}

} // namespace vko
