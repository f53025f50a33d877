/*
 * Serves file requests from one directory tree by putting _root in front of the given path and
 * calling the platform layer. Look-ups, listings and changes first ask contained(); a refused path
 * is then answered like a missing one, while open() raises an error for it. Missing paths give
 * false, 0 or no entries, and other failures of a look-up or listing are raised. open() turns the
 * mode letters into access flags and a disposition, and wraps the resulting store in an Archive.
 */
#include "veskox/files/diskfilesystem.h"

#include "platform/files.h"
#include "platform/system.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"
#include "veskox/files/fileaccesslogger.h"
#include "veskox/files/filedatastore.h"
#include "veskox/files/fileerror.h"
#include "veskox/utility/path.h"

#include <cerrno>
#include <memory>
#include <string_view>

namespace vko {

namespace {

bool separator(char c)
{
    return c == '/' || c == '\\';
}

// A data-tree path in a message: with '/', as disk paths are shown.
std::string quoted(const std::string &text)
{
    return "\"" + platform::shown_path(text) + "\"";
}

// A missing path, as the look-ups treat it: the error of the failed call.
bool missing(int error)
{
    // Compares translated codes, so whichever system errors map to these two count as missing.
    const uint32_t code = platform::windows_error_code(error);
    return code == platform::WIN_ERROR_FILE_NOT_FOUND || code == platform::WIN_ERROR_PATH_NOT_FOUND;
}

void log_cannot_open(const std::string &path)
{
    ERR << "[DiskFileSystem] Cannot open path " << quoted(path) << std::endl;
}

} // namespace

// The left-out name is lowered once here, because contained() compares it with lowered path
// components.
DiskFileSystem::DiskFileSystem(const std::string &root, const std::string &left_out)
    : _left_out(platform::ascii_lower(left_out))
{
    // Named with its class because an override in a derived class cannot run while this base is
    // being constructed.
    DiskFileSystem::set_root(root);
}

void DiskFileSystem::set_root(const std::string &root)
{
    // Kept in the disk's own form, with '/'. An absolute root keeps its
    // leading separator: on this system that is what makes it absolute.
    _root = root.empty() ? std::string() : to_native_path(root, true, separator(root.front()));
    for (char &c : _root)
        if (c == '\\')
            c = '/';
}

// Splits the path at either separator and tests whole components, so "a..b" is not taken for "..".
// With a root set, ".." is refused wherever it stands. The left-out folder is refused only as the
// first real component: with "compiled" left out, "./Compiled/x" is refused and "data/compiled/x"
// passes. Without a root or a left-out name there is nothing to test.
bool DiskFileSystem::contained(const std::string &path) const
{
    const bool rooted = !_root.empty();
    if (!rooted && _left_out.empty())
        return true;
    bool first = true;
    size_t start = 0;
    // The bound includes path.size(), so an empty path or a trailing separator yields one last
    // empty component; start then passes the size and the loop ends.
    while (start <= path.size()) {
        size_t end = start;
        while (end < path.size() && !separator(path[end]))
            ++end;
        const std::string_view component(path.data() + start, end - start);
        if (rooted && component == "..")
            return false;
        // Empty and "." components do not use up the first place, so "/compiled" and "./compiled"
        // are recognised like "compiled".
        if (first && !component.empty() && component != ".") {
            // Any case: a disk look-up would find the folder by it.
            if (!_left_out.empty() && platform::ascii_lower(component) == _left_out)
                return false;
            first = false;
        }
        start = end + 1;
    }
    return true;
}

bool DiskFileSystem::exists(const std::string &path)
{
    if (!contained(path))
        return false;
    std::string s = _root + path;
    // Trailing separators go before the look-up, so "data/" is asked for as "data"; a lone
    // separator stays, as it names the top of the disk.
    while (s.size() > 1 && separator(s.back()))
        s.pop_back();
    if (s.empty())
        return false;
    platform::PathInfo info;
    int error = 0;
    if (platform::path_info(s, info, error))
        return true;
    // More lenient than is_dir(): a failure without an error code and a name the system calls
    // invalid also mean that nothing is there.
    if (error == 0 || missing(error) || platform::windows_error_code(error) == platform::WIN_ERROR_INVALID_NAME)
        return false;
    log_cannot_open(platform::shown_path(s));
    raise_file_error("Cannot determine if path exists " + quoted(path), error);
}

bool DiskFileSystem::is_dir(const std::string &path)
{
    if (!contained(path))
        return false;
    platform::PathInfo info;
    int error = 0;
    if (platform::path_info(_root + path, info, error))
        return info.is_directory;
    if (missing(error))
        return false;
    raise_file_error("Cannot determine if path is dir " + quoted(path), error);
}

bool DiskFileSystem::read_only() { return _read_only; }

// A missing or refused path answers 0, so a caller that compares times sees it as older than a
// file with a real time.
uint64_t DiskFileSystem::last_modified(const std::string &path)
{
    if (!contained(path))
        return 0;
    platform::PathInfo info;
    int error = 0;
    if (platform::path_info(_root + path, info, error))
        return info.last_write;
    if (missing(error))
        return 0;
    log_cannot_open(path);
    raise_file_error("Cannot determine if path exists " + quoted(path), error);
}

std::string DiskFileSystem::system_path(const std::string &path, uint64_t *offset, uint32_t *size)
{
    // A file on disk is its own container, so it starts at offset 0. The size is not looked up:
    // the caller gets UINT32_MAX. Either pointer may be null.
    if (offset)
        *offset = 0;
    if (size)
        *size = UINT32_MAX;
    return system_path(path);
}

std::string DiskFileSystem::system_path(const std::string &path)
{
    // For programs outside the engine: the file's name as it is on disk.
    return platform::disk_path(_root + path);
}

std::string DiskFileSystem::full_path(const std::string &path)
{
    return path;
}

bool DiskFileSystem::make_dir(const std::string &path)
{
    return contained(path) && platform::make_directory(_root + path);
}

bool DiskFileSystem::delete_file(const std::string &path)
{
    if (!contained(path))
        return false;
    // A link goes itself; what it points to stays.
    if (platform::is_symbolic_link(_root + path))
        return platform::remove_file(_root + path);
    // A missing path makes is_dir() answer false and so goes to remove_file(); errors other than a
    // missing path are raised before anything is removed.
    return DiskFileSystem::is_dir(path) ? platform::remove_directory(_root + path) : platform::remove_file(_root + path);
}

void DiskFileSystem::list(std::vector<std::string> &out, const std::string &directory, bool directories)
{
    std::vector<std::string> files;
    // The half that was not asked for lands in the local vector and is dropped. Names are
    // appended, so what out already held stays.
    list_both(directory, directories ? files : out, directories ? out : files);
}

void DiskFileSystem::list_both(const std::string &directory, std::vector<std::string> &files,
                               std::vector<std::string> &dirs)
{
    if (!contained(directory))
        return;
    // An empty directory means the root itself.
    const std::string dir = directory.empty() ? _root : _root + to_native_path(directory, true, false);
    std::vector<platform::DirectoryEntry> entries;
    int error = 0;
    if (!platform::list_directory(dir, entries, error)) {
        if (missing(error))
            return;
        raise_file_error("Cannot list dir " + quoted(directory), error);
    }
    for (const platform::DirectoryEntry &e : entries) {
        // Entries are tested by their path from the root, so the left-out folder disappears from
        // the root's listing but not from deeper ones. For an empty directory the tested path is
        // "\name", whose empty first component contained() skips.
        if (e.name == ".svn" || !contained(directory + "\\" + e.name))
            continue;
        (e.is_directory ? dirs : files).push_back(e.name);
    }
}

bool DiskFileSystem::rename(const std::string &from, const std::string &to)
{
    // Both ends are tested before the disk is touched, so a refused target leaves the source where
    // it was.
    return contained(from) && contained(to) && platform::rename_path(_root + from, _root + to);
}

// Opens a store for the mode and hands it to an Archive. A failure is reported to the access
// logger and then raised, so the caller gets no invalid archive from here.
Archive DiskFileSystem::open(const std::string &path, const std::string &mode, const std::string &, int)
{
    const bool has_r = mode.find('r') != std::string::npos;
    const bool has_w = mode.find('w') != std::string::npos;
    const bool has_a = mode.find('a') != std::string::npos;
    const bool has_plus = mode.find('+') != std::string::npos;

    uint32_t access = 0;
    if (has_r || has_plus)
        access |= platform::FILE_ACCESS_READ;
    const bool writable = has_w || has_a || has_plus;
    if (writable)
        access |= platform::FILE_ACCESS_WRITE;
    // The first match of r, w, a decides: "r+" opens an existing file for reading and writing and
    // does not create it, while "w+" creates the file anew.
    platform::FileDisposition disposition = platform::FileDisposition::NONE;
    if (has_r)
        disposition = platform::FileDisposition::OPEN_EXISTING;
    else if (has_w)
        disposition = platform::FileDisposition::CREATE_ALWAYS;
    else if (has_a)
        disposition = platform::FileDisposition::OPEN_ALWAYS;

    // In the system's own form, which is what the store's messages show.
    const std::string combined = platform::shown_path(_root + path);
    std::unique_ptr<FileDataStore> store;
    try {
        // Refused inside the try block, so the refusal is logged as a failed open like an error
        // from the store.
        if (!contained(path))  // refused as the system refuses a path it may not reach
            raise_file_error("Cannot open " + quoted(combined), EACCES);
        store = std::make_unique<FileDataStore>(combined, disposition, access);
    } catch (const DiskError &) {
        FileAccessLogger::report_open(path, mode, false);
        throw;
    }
    FileAccessLogger::report_open(path, mode, true);

    // Taken before release(), which empties the pointer; asking for the size among the
    // constructor's arguments could run after it, since their order is not fixed.
    const uint64_t n = store->size();
    // For a file of 100 bytes, append passes 100 and 0 here, and the other modes pass 0 and 100.
    if (has_a)
        return Archive(path, store.release(), n, 0, writable);
    return Archive(path, store.release(), 0, n, writable);
}

Archive DiskFileSystem::open_savegame(const std::string &path, const std::string &mode, uint32_t, ScriptVar *,
                                      const std::string &text, int number)
{
    // Saved games are opened like other files; the two unnamed parameters have no effect here.
    return open(path, mode, text, number);
}

} // namespace vko
