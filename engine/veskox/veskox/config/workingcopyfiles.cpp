/*
 * Copies and removes files and directory trees through the file system it is given, answering with
 * a bool. The tree functions handle a directory's files first and then call themselves for each
 * subdirectory. A failed entry turns the result false but does not stop the walk.
 */
#include "veskox/config/workingcopyfiles.h"

#include "veskox/files/filesystem.h"
#include "veskox/utility/error.h"
#include "veskox/files/compiledpath.h"

#include <stdexcept>
#include <vector>

namespace vko {

namespace {

std::vector<std::string> listed(FileSystem &files, const std::string &directory, bool directories)
{
    std::vector<std::string> names;
    files.list(names, directory, directories);
    return names;
}

} // namespace

bool copy_file(FileSystem &files, const std::string &from, const std::string &to)
{
    try {
        // A directory as source is refused here; copy_tree handles those.
        if (!files.exists(from) || files.is_dir(from))
            return false;
        Archive source = files.open(from, "r", std::string(), 0);
        if (!Archive::valid(source))
            return false;
        return write_compiled_file(files, to, "[Database]", [&](Archive &out) { source.copy_rest_to(out); });
    } catch (const OOMException &) {
        // Passed on ahead of the general handler, so that running out of memory is not reported as
        // a plain false.
        throw;
    } catch (const std::runtime_error &) {
        return false;  // refused by the system; the caller names both files
    }
}

bool copy_tree(FileSystem &files, const std::string &from, const std::string &to)
{
    bool copied = files.is_dir(to) || files.make_dir(to);
    // The call stands left of &&, so it runs even when copied is already false; the other way
    // round, one failure would skip the remaining files.
    for (const std::string &name : listed(files, from, false))
        copied = copy_file(files, from + "/" + name, to + "/" + name) && copied;
    for (const std::string &name : listed(files, from, true))
        copied = copy_tree(files, from + "/" + name, to + "/" + name) && copied;
    return copied;
}

bool remove_tree(FileSystem &files, const std::string &path)
{
    bool removed = true;
    for (const std::string &name : listed(files, path, false))
        removed = files.delete_file(path + "/" + name) && removed;
    for (const std::string &name : listed(files, path, true))
        removed = remove_tree(files, path + "/" + name) && removed;
    // The directory itself goes last, after its contents, and is tried even if something below it
    // stayed.
    return files.delete_file(path) && removed;
}

} // namespace vko
