/*
 * Finds files by Windows-style names on a file system that tells case apart, and runs system calls
 * on what it finds. Most path calls go through on_disk: the exact path first, then, if that is
 * missing, the spelling resolve works out by climbing to an existing parent and matching names in
 * a shared, mutex-guarded cache of directory listings. Opens that may create, new directories and
 * rename targets are resolved beforehand, so an entry of another case is reused. A File owns one
 * descriptor and copies errno when a call fails, so helpers take care to leave errno as the first
 * failure set it.
 */
#include "platform/files.h"

#include "platform/system.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

namespace vko::platform {

// Several errno values share one Windows code, so the mapping can't be reversed.
// ERROR_NOT_REGULAR_FILE is the platform layer's own number and must differ from the errno values
// listed here, or the switch would not compile. Whatever is not listed, such as ECONNRESET,
// becomes the general failure code 31.
uint32_t windows_error_code(int e)
{
    switch (e) {
    case 0: return WIN_ERROR_SUCCESS;
    case ENOENT: return WIN_ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return WIN_ERROR_PATH_NOT_FOUND;
    case EMFILE:
    case ENFILE: return WIN_ERROR_TOO_MANY_OPEN_FILES;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case ERROR_NOT_REGULAR_FILE: return WIN_ERROR_ACCESS_DENIED;
    case EBADF: return WIN_ERROR_INVALID_HANDLE;
    case ENOMEM: return WIN_ERROR_NOT_ENOUGH_MEMORY;
    case EXDEV: return WIN_ERROR_NOT_SAME_DEVICE;
    case EBUSY:
    case ETXTBSY: return WIN_ERROR_SHARING_VIOLATION;
    case EINVAL: return WIN_ERROR_INVALID_PARAMETER;
    case ENOSPC:
    case EDQUOT: return WIN_ERROR_DISK_FULL;
    case EILSEQ: return WIN_ERROR_INVALID_NAME;
    case ENOTEMPTY: return WIN_ERROR_DIR_NOT_EMPTY;
    case EEXIST: return WIN_ERROR_ALREADY_EXISTS;
    case ENAMETOOLONG: return WIN_ERROR_FILENAME_EXCED_RANGE;
    case EFBIG:
    case EOVERFLOW: return WIN_ERROR_FILE_TOO_LARGE;
    case EIO: return WIN_ERROR_IO_DEVICE;
    case ELOOP: return WIN_ERROR_CANT_RESOLVE_FILENAME;
    default: return WIN_ERROR_GEN_FAILURE;
    }
}

// Shifts the epoch, then scales to 100 ns units: 1 second and 1299 ns after 1970 give 11644473601
// * 10000000 + 12, the last 99 ns being dropped.
uint64_t filetime_from_unix(int64_t seconds, int64_t nanoseconds)
{
    constexpr int64_t SECONDS_1601_TO_1970 = 11644473600LL;
    int64_t since_1601 = seconds + SECONDS_1601_TO_1970;
    // A moment before 1601 has no unsigned file time and is clamped to 0; without this the cast
    // would turn it into a huge future time.
    if (since_1601 < 0)
        return 0;
    return static_cast<uint64_t>(since_1601) * 10000000ULL + static_cast<uint64_t>(nanoseconds / 100);
}

namespace {

// Embedded zero bytes would silently cut a path short at the system call.
bool usable(const std::string &path)
{
    if (path.find('\0') != std::string::npos) {
        errno = EINVAL;
        return false;
    }
    return true;
}

// Builds the normal form the other helpers expect: "a\\b//c/" becomes "a/b/c/". A single trailing
// slash survives, because it makes the system insist on a directory.
std::string with_slashes(const std::string &path)
{
    std::string out;
    out.reserve(path.size());
    for (char c : path) {
        char s = c == '\\' ? '/' : c;
        if (s == '/' && !out.empty() && out.back() == '/')
            continue;
        out += s;
    }
    return out;
}

bool same_time(const timespec &a, const timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Case-insensitive names of directories, cached per directory. A listing is
// valid while the directory's identity and modification time are unchanged.
// File systems stamp times coarsely, so a listing taken within a couple of
// seconds of the stamp may miss a later change with the same stamp: such a
// listing answers hits but is read again before it answers "no match".
class CaseCache {
public:
    // The caller passes the status it took before this call, and a new listing is filed under that
    // status. If the directory changes between the two, its stamp no longer matches at the next
    // look-up and the listing is read again.
    bool find(const std::string &dir, const struct stat &dir_stat, const std::string &name, std::string &actual)
    {
        const std::string key = ascii_lower(name);
        {
            std::lock_guard<std::mutex> lock(_mutex);
            auto it = _listings.find(dir);
            if (it != _listings.end() && it->second.matches(dir_stat)) {
                // A hit is answered even from an unsettled listing; resolve checks the name with
                // lstat afterwards, so an entry deleted meanwhile is not reported as existing.
                auto hit = it->second.names.find(key);
                if (hit != it->second.names.end()) {
                    actual = hit->second;
                    return true;
                }
                if (it->second.settled())
                    return false;
            }
        }
        // The directory is read without the lock, so a slow disk does not stop look-ups in other
        // directories. Two threads may read the same directory at once; the later one simply
        // replaces the entry.
        Listing fresh;
        // A directory that can't be read is not cached, so the next look-up tries it again.
        if (!fresh.read(dir, dir_stat))
            return false;
        auto hit = fresh.names.find(key);
        bool found = hit != fresh.names.end();
        // The name is copied out before the listing is moved into the map, since the iterator
        // belongs to the listing.
        if (found)
            actual = hit->second;
        std::lock_guard<std::mutex> lock(_mutex);
        // A crude bound on memory: at 4096 directories the whole cache is dropped and fills again
        // on demand.
        if (_listings.size() >= MAX_DIRECTORIES)
            _listings.clear();
        _listings[dir] = std::move(fresh);
        return found;
    }

private:
    static constexpr size_t MAX_DIRECTORIES = 4096;
    static constexpr time_t SETTLE_SECONDS = 2;

    struct Listing {
        dev_t device = 0;
        ino_t inode = 0;
        timespec modified{};
        timespec read_at{};
        std::unordered_map<std::string, std::string> names;  // folded -> as on disk

        bool matches(const struct stat &st) const
        {
            return device == st.st_dev && inode == st.st_ino && same_time(modified, st.st_mtim);
        }
        // Strictly more than two whole seconds must lie between change and reading: modified at
        // 100 and read at 102 is unsettled, read at 103 is settled.
        bool settled() const { return read_at.tv_sec - modified.tv_sec > SETTLE_SECONDS; }

        bool read(const std::string &dir, const struct stat &st)
        {
            device = st.st_dev;
            inode = st.st_ino;
            modified = st.st_mtim;
            // The clock is read before the directory is opened, so the listing counts as no
            // younger than it is. Taken afterwards, a slow read could make an unsettled listing
            // look settled.
            clock_gettime(CLOCK_REALTIME, &read_at);
            DIR *d = opendir(dir.c_str());
            if (!d)
                return false;
            while (dirent *e = readdir(d)) {
                std::string name(e->d_name);
                if (name == "." || name == "..")
                    continue;
                // Among names that differ only in case, the smallest in byte
                // order answers, whatever order the system lists them in.
                auto [it, inserted] = names.emplace(ascii_lower(name), name);
                if (!inserted && name < it->second)
                    it->second = name;
            }
            closedir(d);
            return true;
        }
    };

    std::mutex _mutex;
    std::unordered_map<std::string, Listing> _listings;
};

// One cache for the whole process, built at first use; the language makes that construction
// thread-safe, and the mutex inside guards the rest.
CaseCache &case_cache()
{
    static CaseCache cache;
    return cache;
}

// Only these errors lead to a search for another case. Others, such as EACCES, mean the path was
// understood and refused, so they are final.
bool missing(int e)
{
    return e == ENOENT || e == ENOTDIR;
}

// Resolves a path without doubled or back slashes. When the resolved entry
// exists its status is left in st and true is answered.
bool resolve(const std::string &path, std::string &out, struct stat &st)
{
    // lstat rather than stat, so a dangling link counts as an existing entry and keeps its exact
    // name. An empty path stays empty and answers false.
    if (path.empty() || lstat(path.c_str(), &st) == 0) {
        out = path;
        return !path.empty();
    }
    // Kept because the calls below overwrite errno, while the caller should see why the exact path
    // failed.
    const int first_error = errno;
    out = path;
    if (!missing(first_error))
        return false;

    std::string trimmed = path;
    // Stops at one character so that "/" itself is not trimmed away.
    while (trimmed.size() > 1 && trimmed.back() == '/')
        trimmed.pop_back();
    // The parent keeps its slash: "Data/Units" splits into "Data/" and "Units", and a bare name
    // leaves the parent empty.
    const size_t cut = trimmed.rfind('/');
    const std::string name = cut == std::string::npos ? trimmed : trimmed.substr(cut + 1);
    std::string parent = cut == std::string::npos ? std::string() : trimmed.substr(0, cut + 1);
    // These are not names a listing can match, as Listing::read leaves "." and ".." out; the path
    // stays as given.
    if (name.empty() || name == "." || name == "..") {
        errno = first_error;
        return false;
    }

    std::string parent_resolved;
    struct stat parent_stat;
    bool parent_exists;
    if (parent.empty()) {
        parent_exists = stat(".", &parent_stat) == 0;
    } else if (parent == "/") {
        parent_resolved = parent;
        parent_exists = stat("/", &parent_stat) == 0;
    } else {
        // Recursion settles the parent first. For "data/units/tank.xml" it climbs to "data", finds
        // "Data", then looks for "units" in "Data/" and at last for the file in "Data/Units/".
        // Each level removes one component, so it ends.
        std::string bare = parent.substr(0, parent.size() - 1);
        parent_exists = resolve(bare, parent_resolved, parent_stat);
        // resolve reports the link's own status, but the listing needs the directory behind it,
        // both for the type test and for the cache's identity check.
        if (parent_exists && S_ISLNK(parent_stat.st_mode))
            parent_exists = stat(parent_resolved.c_str(), &parent_stat) == 0;
        parent_resolved += '/';
    }

    // The asked name stays unless the search replaces it, so a missing tail survives under a
    // corrected parent: "data/missing/x.xml" gives "Data/missing/x.xml".
    std::string actual = name;
    bool found = false;
    if (parent_exists && S_ISDIR(parent_stat.st_mode)) {
        const std::string dir = parent_resolved.empty() ? std::string(".") : parent_resolved;
        found = case_cache().find(dir, parent_stat, name, actual);
    }
    out = parent_resolved + actual;
    // Puts back the trailing slash that was trimmed for the search.
    if (trimmed.size() < path.size())
        out += '/';
    // Fills st for the caller and confirms the match on disk. If it fails, out still holds the
    // best spelling known.
    if (found && lstat(out.c_str(), &st) == 0)
        return true;
    errno = first_error;
    return false;
}

} // namespace

std::string shown_path(const std::string &path)
{
    return with_slashes(path);
}

std::string disk_path(const std::string &path)
{
    // Resolving probes the disk and leaves failures in errno. Restoring it lets callers use this
    // between a failed call and their report of it.
    const int saved = errno;
    std::string out;
    struct stat st;
    resolve(with_slashes(path), out, st);
    errno = saved;
    return out;
}

std::string canonical_path(const std::string &path)
{
    if (!usable(path))
        return std::string();
    const int saved = errno;
    std::string out;
    const std::string exact = with_slashes(path);
    // The exact spelling wins when it exists. Both candidates are built before the loop starts, so
    // the case search runs either way.
    for (const std::string &candidate : {exact, disk_path(exact)}) {
        // With a null buffer realpath allocates the result, which has to be released with free.
        if (char *resolved = ::realpath(candidate.c_str(), nullptr)) {
            out = resolved;
            std::free(resolved);
            break;
        }
    }
    errno = saved;
    return out;
}

// The old descriptor is closed before the new one is taken over, and the source is left at -1 so
// that its destructor does not close the same descriptor. The self check keeps a file from closing
// itself.
File &File::operator=(File &&other) noexcept
{
    if (this != &other) {
        close();
        _fd = other._fd;
        _error = other._error;
        other._fd = -1;
    }
    return *this;
}

namespace {

// Opening never waits: a FIFO without a writer would hold the caller for
// good. Regular files ignore the flag.
int open_nonblocking(const std::string &path, int flags, mode_t mode = 0)
{
    const int fd = ::open(path.c_str(), flags | O_NONBLOCK, mode);
    // A FIFO opened for writing without a reader, a socket, a device
    // without its driver.
    if (fd < 0 && errno == ENXIO)
        errno = ERROR_NOT_REGULAR_FILE;
    return fd;
}

// Keeps fd when it is a regular file; otherwise closes it and sets errno.
bool regular_file(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0) {
        // close may change errno, so the reason is saved around it.
        const int e = errno;
        ::close(fd);
        errno = e;
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = S_ISDIR(st.st_mode) ? EISDIR : ERROR_NOT_REGULAR_FILE;
        return false;
    }
    // The flag was needed only while opening, so it is taken off the descriptor handed on. A
    // failure here is ignored and the file is still returned.
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0)
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return true;
}

} // namespace

namespace {

// The descriptor of a regular file, or -1 with errno set.
int open_regular(const std::string &path, uint32_t access, FileDisposition disposition)
{
    if (!usable(path))
        return -1;
    int flags = O_CLOEXEC;
    const bool reads = (access & FILE_ACCESS_READ) != 0;
    const bool writes = (access & FILE_ACCESS_WRITE) != 0;
    // Access without the write bit opens for reading, even when no bit is set at all.
    flags |= writes ? (reads ? O_RDWR : O_WRONLY) : O_RDONLY;
    switch (disposition) {
    case FileDisposition::NONE:
        errno = EINVAL;
        return -1;
    case FileDisposition::OPEN_EXISTING: break;
    case FileDisposition::CREATE_ALWAYS: flags |= O_CREAT | O_TRUNC; break;
    case FileDisposition::OPEN_ALWAYS: flags |= O_CREAT; break;
    case FileDisposition::CREATE_NEW: flags |= O_CREAT | O_EXCL | O_NOFOLLOW; break;
    }

    const std::string exact = with_slashes(path);
    int fd;
    if (flags & O_CREAT) {
        // An existing file of another case is the one meant; resolve first
        // so that no twin of another case is created beside it.
        fd = open_nonblocking(disk_path(exact), flags, 0666);
    } else {
        fd = open_nonblocking(exact, flags);
        // Trying the exact name first spares the directory search for names spelled correctly.
        // When a different spelling is tried, the errno of that second open is the one reported.
        if (fd < 0 && missing(errno)) {
            const int first_error = errno;
            const std::string resolved = disk_path(exact);
            if (resolved != exact)
                fd = open_nonblocking(resolved, flags);
            else
                errno = first_error;
        }
    }
    // regular_file has already closed the descriptor when it answers false, so nothing leaks here.
    if (fd < 0 || !regular_file(fd))
        return -1;
    return fd;
}

} // namespace

bool File::open(const std::string &path, uint32_t access, FileDisposition disposition)
{
    // The old file goes first, so after a failed open this object is closed rather than still
    // holding the previous file.
    close();
    const int fd = open_regular(path, access, disposition);
    if (fd < 0)
        return failed();
    _fd = fd;
    return true;
}

void File::close()
{
    if (_fd >= 0)
        ::close(_fd);
    _fd = -1;
}

// Has to run straight after the failing call, before anything else can change errno. It leaves
// errno itself alone, and a later success does not clear the stored number.
bool File::failed()
{
    _error = errno;
    return false;
}

// pread may deliver less than asked, so the loop continues where it stopped. A result below count
// means the end of the file; on -1 the destination may already be partly filled.
int64_t File::read_at(uint64_t position, void *destination, size_t count)
{
    // File offsets are signed 64-bit values, so a larger position would turn negative in the cast.
    if (position > static_cast<uint64_t>(INT64_MAX)) {
        errno = EINVAL;
        failed();
        return -1;
    }
    size_t done = 0;
    while (done < count) {
        ssize_t n = ::pread(_fd, static_cast<char *>(destination) + done, count - done,
                            static_cast<off_t>(position + done));
        if (n < 0) {
            // A signal interrupted the call before it moved anything; the same range is asked for
            // again.
            if (errno == EINTR)
                continue;
            failed();
            return -1;
        }
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    return static_cast<int64_t>(done);
}

int64_t File::write_at(uint64_t position, const void *source, size_t count)
{
    // Written as a subtraction because position + count could wrap around; the whole range must
    // end within the largest signed offset.
    if (position > static_cast<uint64_t>(INT64_MAX) - count) {
        errno = EFBIG;
        failed();
        return -1;
    }
    size_t done = 0;
    while (done < count) {
        ssize_t n = ::pwrite(_fd, static_cast<const char *>(source) + done, count - done,
                             static_cast<off_t>(position + done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            failed();
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<int64_t>(done);
}

bool File::size(uint64_t &out)
{
    struct stat st;
    if (fstat(_fd, &st) != 0)
        return failed();
    out = static_cast<uint64_t>(st.st_size);
    return true;
}

bool File::sync()
{
    if (_fd < 0) {
        errno = EBADF;
        return failed();
    }
    // failed answers false, so the expression stores the error and gives the result in one step.
    return ::fsync(_fd) == 0 || failed();
}

void File::advise_sequential()
{
    // Offset 0 with length 0 covers the whole file. The result is ignored, as a refused hint
    // changes only speed.
    if (_fd >= 0)
        posix_fadvise(_fd, 0, 0, POSIX_FADV_SEQUENTIAL);
}

void File::advise_done(uint64_t position, uint64_t length)
{
    // Both values must fit a signed offset. A length of 0 would reach from the position to the end
    // of the file.
    if (_fd >= 0 && position <= static_cast<uint64_t>(INT64_MAX) && length <= static_cast<uint64_t>(INT64_MAX))
        posix_fadvise(_fd, static_cast<off_t>(position), static_cast<off_t>(length), POSIX_FADV_DONTNEED);
}

namespace {

// Runs a path call on the exact path and, when that is missing, once more on
// the case-resolved one; errno is the first failure's when both fail. It is
// set once the paths are freed: freeing memory may change errno.
template <class Call> bool on_disk(const std::string &path, Call call)
{
    // The call may run twice, so it must answer false with errno set and leave no partial results
    // behind when it fails to find the path.
    if (!usable(path))
        return false;
    int first_error = 0;
    {
        const std::string exact = with_slashes(path);
        if (call(exact))
            return true;
        first_error = errno;
        if (missing(first_error)) {
            const std::string resolved = disk_path(exact);
            if (resolved != exact && call(resolved))
                return true;
        }
    }
    errno = first_error;
    return false;
}

} // namespace

bool path_info(const std::string &path, PathInfo &info)
{
    return on_disk(path, [&](const std::string &p) {
        // info is written only after stat succeeded, so a failed look-up leaves the caller's
        // values alone.
        struct stat st;
        if (stat(p.c_str(), &st) != 0)
            return false;
        info.is_directory = S_ISDIR(st.st_mode);
        info.last_write = filetime_from_unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
        return true;
    });
}

bool path_info(const std::string &path, PathInfo &info, int &error)
{
    const bool found = path_info(path, info);
    error = found ? 0 : errno;
    return found;
}

bool is_symbolic_link(const std::string &path)
{
    std::string name = path;
    // Both separators are tested, since this runs before slashes are normalised; the size test
    // preserves a lone "/".
    while (name.size() > 1 && (name.back() == '/' || name.back() == '\\'))
        name.pop_back();  // a trailing separator would follow the link
    return on_disk(name, [](const std::string &p) {
        struct stat st;
        return lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    });
}

bool list_directory(const std::string &path, std::vector<DirectoryEntry> &out)
{
    return on_disk(path, [&](const std::string &p) {
        // Entries are appended to what out already holds. Nothing is added before the directory
        // opens, so a second try by on_disk can't duplicate names.
        DIR *d = opendir(p.empty() ? "." : p.c_str());
        if (!d)
            return false;
        const int dir_fd = dirfd(d);
        while (dirent *e = readdir(d)) {
            DirectoryEntry entry;
            entry.name = e->d_name;
            if (entry.name == "." || entry.name == "..")
                continue;
            // The type in the entry saves a stat per name. Links are followed, and some file
            // systems report no type, so those two cases ask the disk; a dangling link counts as
            // no directory.
            if (e->d_type == DT_DIR) {
                entry.is_directory = true;
            } else if (e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) {
                struct stat st;
                entry.is_directory = fstatat(dir_fd, e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
            }
            out.push_back(std::move(entry));
        }
        closedir(d);
        return true;
    });
}

bool list_directory(const std::string &path, std::vector<DirectoryEntry> &out, int &error)
{
    const bool listed = list_directory(path, out);
    error = listed ? 0 : errno;
    return listed;
}

SmallFileResult read_small_file(const std::string &path, size_t max_size, std::string &out)
{
    // Cleared first and filled only on success, so no other outcome leaves old or partial text.
    // The path is used as given, without slash or case handling.
    out.clear();
    if (!usable(path))
        return SmallFileResult::FAILED;
    // Looked at before it is opened: opening a device may already do
    // something.
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return missing(errno) ? SmallFileResult::MISSING : SmallFileResult::FAILED;
    if (!S_ISREG(st.st_mode))
        return SmallFileResult::NOT_REGULAR;
    const int fd = open_nonblocking(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return SmallFileResult::FAILED;
    // The entry may have changed between stat and open, so the descriptor itself is checked again;
    // on refusal it is already closed.
    if (!regular_file(fd))   // replaced since the look
        return errno == EISDIR || errno == ERROR_NOT_REGULAR_FILE ? SmallFileResult::NOT_REGULAR
                                                                   : SmallFileResult::FAILED;
    // The size the system states is not trusted (files of /proc state 0):
    // one byte past the limit is read to know.
    std::string text(std::min<uint64_t>(static_cast<uint64_t>(st.st_size), max_size) + 1, '\0');
    size_t done = 0;
    for (;;) {
        // The buffer grows only while it holds no more than max_size bytes, so there is always
        // room for at least one byte; a read of zero bytes would look like the end of the file.
        // With a limit of 16, a 17-byte file fills all 17 places and is too large, while a 16-byte
        // one ends with a read of 0.
        if (done == text.size()) {
            if (done > max_size)
                break;
            text.resize(std::min(text.size() * 2, max_size + 1));
        }
        const ssize_t n = ::read(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int e = errno;
            ::close(fd);
            errno = e;
            return SmallFileResult::FAILED;
        }
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    if (done > max_size)
        return SmallFileResult::TOO_LARGE;
    text.resize(done);
    out = std::move(text);
    return SmallFileResult::READ;
}

SmallFileResult read_small_file(const std::string &path, size_t max_size, std::string &out, int &error)
{
    const SmallFileResult result = read_small_file(path, max_size, out);
    // The other outcomes come from no failed system call worth reporting, so errno means nothing
    // there and 0 is given.
    const bool failed = result == SmallFileResult::FAILED || result == SmallFileResult::MISSING;
    error = failed ? errno : 0;
    return result;
}

// Only the last component is created, and a directory that exists in another case makes this fail
// with EEXIST instead of gaining a twin.
bool make_directory(const std::string &path)
{
    if (!usable(path))
        return false;
    // Create under the directory's name as it is on disk.
    return ::mkdir(disk_path(path).c_str(), 0777) == 0;
}

bool remove_directory(const std::string &path)
{
    return on_disk(path, [](const std::string &p) { return ::rmdir(p.c_str()) == 0; });
}

bool remove_file(const std::string &path)
{
    return on_disk(path, [](const std::string &p) { return ::unlink(p.c_str()) == 0; });
}

bool rename_path(const std::string &from, const std::string &to)
{
    if (!usable(from) || !usable(to))
        return false;
    // The target is resolved once, before the source is tried, so an existing file of another case
    // is replaced under its name on disk.
    const std::string target = disk_path(to);
    return on_disk(from, [&](const std::string &p) { return ::rename(p.c_str(), target.c_str()) == 0; });
}

bool rename_path(const std::string &from, const std::string &to, int &error)
{
    const bool renamed = rename_path(from, to);
    error = renamed ? 0 : errno;
    return renamed;
}

// The x in the mode makes the open fail when the name exists. The path is taken exactly as given,
// and the caller closes the returned stream.
std::FILE *create_new_text_file(const std::string &path, int &error)
{
    std::FILE *file = std::fopen(path.c_str(), "wx");
    error = file != nullptr ? 0 : errno;
    return file;
}

bool sync_directory(const std::string &path)
{
    // A directory can be opened only for reading, which is enough for fsync; O_DIRECTORY refuses
    // anything else.
    return on_disk(path, [](const std::string &p) {
        const int fd = ::open(p.empty() ? "." : p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            return false;
        const bool synced = ::fsync(fd) == 0;
        ::close(fd);
        return synced;
    });
}

} // namespace vko::platform
