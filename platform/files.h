#pragma once

// Files on the local disk. Game data is authored on Windows, so look-ups
// behave as they do there: either separator, the exact name first and then a
// case-insensitive match. An open File keeps the error number of its last
// failure, and the calls the engine checks hand theirs back beside the
// answer, so that no caller reads errno; windows_error_code turns it into the
// code the engine's file messages carry.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace vko::platform {

// The Windows codes the file code tests and reports.
enum WindowsErrorCode : uint32_t {
    WIN_ERROR_SUCCESS = 0,
    WIN_ERROR_FILE_NOT_FOUND = 2,
    WIN_ERROR_PATH_NOT_FOUND = 3,
    WIN_ERROR_TOO_MANY_OPEN_FILES = 4,
    WIN_ERROR_ACCESS_DENIED = 5,
    WIN_ERROR_INVALID_HANDLE = 6,
    WIN_ERROR_NOT_ENOUGH_MEMORY = 8,
    WIN_ERROR_NOT_SAME_DEVICE = 17,
    WIN_ERROR_GEN_FAILURE = 31,
    WIN_ERROR_SHARING_VIOLATION = 32,
    WIN_ERROR_FILE_EXISTS = 80,
    WIN_ERROR_INVALID_PARAMETER = 87,
    WIN_ERROR_DISK_FULL = 112,
    WIN_ERROR_INVALID_NAME = 123,
    WIN_ERROR_DIR_NOT_EMPTY = 145,
    WIN_ERROR_ALREADY_EXISTS = 183,
    WIN_ERROR_FILENAME_EXCED_RANGE = 206,
    WIN_ERROR_FILE_TOO_LARGE = 223,
    WIN_ERROR_IO_DEVICE = 1117,
    WIN_ERROR_CANT_RESOLVE_FILENAME = 1921,
};

uint32_t windows_error_code(int posix_errno);

// 100 ns units since 1 January 1601 (UTC), the unit file times are kept in.
uint64_t filetime_from_unix(int64_t seconds, int64_t nanoseconds);

// The path as it exists on disk: '\' becomes '/', doubled separators
// collapse, and each component that is missing under its exact name is
// replaced by a case-insensitive match of its directory, if there is one.
// Components that match nothing are kept as given.
std::string disk_path(const std::string &path);

// The path as this system writes it, for messages: '\' becomes '/'.
// Touches nothing on disk.
std::string shown_path(const std::string &path);

// The absolute path of an existing file or directory as look-ups find it
// (a component missing under its exact name matched in any case), with
// every symbolic link, "." and ".." resolved and no final '/'. Empty when
// nothing is found there.
std::string canonical_path(const std::string &path);

enum FileAccess : uint32_t {
    FILE_ACCESS_READ = 1,
    FILE_ACCESS_WRITE = 2,
};

enum class FileDisposition {
    NONE,           // the open is refused, as the system refuses a missing disposition
    OPEN_EXISTING,
    CREATE_ALWAYS,  // created, or truncated when it exists
    OPEN_ALWAYS,    // created when missing, kept when it exists
    // Created only when nothing of the name exists: a symbolic link there,
    // even one to nowhere, refuses it (EEXIST) rather than being followed.
    CREATE_NEW,
};

// An open file; closes itself. Not copyable.
class File {
public:
    File() = default;
    ~File() { close(); }
    File(File &&other) noexcept : _fd(other._fd), _error(other._error) { other._fd = -1; }
    File &operator=(File &&other) noexcept;
    File(const File &) = delete;
    File &operator=(const File &) = delete;

    // False with errno set when the system refuses. Only regular files
    // open: a directory is refused with EISDIR, as a plain file open is on
    // Windows, a FIFO, device or socket with ERROR_NOT_REGULAR_FILE
    // (platform/system.h), without waiting for a FIFO's other end.
    bool open(const std::string &path, uint32_t access, FileDisposition disposition);
    void close();
    bool is_open() const { return _fd >= 0; }

    // Transfers at an absolute position, retried until done; a read stops
    // at the end of the file. -1 with errno set on failure.
    int64_t read_at(uint64_t position, void *destination, size_t count);
    int64_t write_at(uint64_t position, const void *source, size_t count);
    bool size(uint64_t &out);
    // Waits until the written data is on the device. False with errno set.
    bool sync();

    // Hints for the system cache: the file is read front to back; a range
    // that was read will not be needed again.
    void advise_sequential();
    void advise_done(uint64_t position, uint64_t length);

    // The error number of the last call that failed on this file.
    int error() const { return _error; }

private:
    // Keeps errno as the file's error; answers false.
    bool failed();

    int _fd = -1;
    int _error = 0;
};

struct PathInfo {
    bool is_directory = false;
    uint64_t last_write = 0;  // file time
};

// Follows symbolic links. False with errno set when the path is missing.
bool path_info(const std::string &path, PathInfo &info);
bool path_info(const std::string &path, PathInfo &info, int &error);
// The path itself is a symbolic link (the link is not followed); false when
// it is missing.
bool is_symbolic_link(const std::string &path);

struct DirectoryEntry {
    std::string name;
    bool is_directory = false;
};

// The entries of a directory except "." and "..", in the system's order.
bool list_directory(const std::string &path, std::vector<DirectoryEntry> &out);
bool list_directory(const std::string &path, std::vector<DirectoryEntry> &out, int &error);

enum class SmallFileResult {
    READ,
    MISSING,       // errno set
    NOT_REGULAR,   // a directory, FIFO, device or socket: never opened for reading
    TOO_LARGE,     // more than the limit; nothing is kept
    FAILED,        // errno set
};
// Reads a whole file that must be small (a settings file) into out: a
// regular file only, and no more than max_size bytes of it, so that a FIFO
// cannot hang the reader nor a device grow its memory.
SmallFileResult read_small_file(const std::string &path, size_t max_size, std::string &out);
// The same, with the error number of a FAILED or MISSING read.
SmallFileResult read_small_file(const std::string &path, size_t max_size, std::string &out, int &error);

bool make_directory(const std::string &path);
bool remove_directory(const std::string &path);
bool remove_file(const std::string &path);
// Replaces an existing target atomically.
bool rename_path(const std::string &from, const std::string &to);
bool rename_path(const std::string &from, const std::string &to, int &error);
// Creates a text file for writing only when none of the name exists (the
// check and the creation are one step): nullptr and the error number when
// refused.
std::FILE *create_new_text_file(const std::string &path, int &error);
// Makes the directory's entries (a rename into it) last across a power loss.
bool sync_directory(const std::string &path);

} // namespace vko::platform
