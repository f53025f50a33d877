/*
 * Manages address space in two steps, reserving inaccessible ranges first and committing parts of
 * them later, and reports memory use and free address ranges from /proc. The calls keep no record
 * of what was reserved or committed, so the caller remembers addresses and sizes and keeps the
 * addresses page-aligned. The /proc readers work in fixed stack buffers, with small parsers that
 * move a pointer along the text.
 */
#include "platform/virtualmemory.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

namespace vko::platform {

namespace {

// The user address space of x86_64 with four-level paging, above the lowest
// address the kernel lets a process map by default.
constexpr uintptr_t USER_SPACE_START = 0x10000;
constexpr uintptr_t USER_SPACE_END = 0x7ffffffff000;

// Reads a whole small /proc file into the buffer; answers its length or -1.
ssize_t read_small_file(const char *path, char *buffer, size_t capacity)
{
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    size_t length = 0;
    // One byte is kept for the terminator, so capacity must be at least 1 and a longer file is
    // cut.
    while (length + 1 < capacity) {
        ssize_t n = ::read(fd, buffer + length, capacity - 1 - length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        length += static_cast<size_t>(n);
    }
    ::close(fd);
    buffer[length] = '\0';
    return static_cast<ssize_t>(length);
}

// Moves p past the number, so repeated calls read consecutive fields; text without digits gives 0.
uint64_t parse_decimal(const char *&p)
{
    while (*p == ' ' || *p == '\t')
        ++p;
    uint64_t value = 0;
    while (*p >= '0' && *p <= '9')
        value = value * 10 + static_cast<uint64_t>(*p++ - '0');
    return value;
}

uintptr_t parse_hex(const char *&p)
{
    uintptr_t value = 0;
    for (;; ++p) {
        char c = *p;
        if (c >= '0' && c <= '9')
            value = value * 16 + static_cast<uintptr_t>(c - '0');
        else if (c >= 'a' && c <= 'f')
            value = value * 16 + static_cast<uintptr_t>(c - 'a' + 10);
        else
            return value;
    }
}

// The value in kB of a "Name:   1234 kB" line of /proc/meminfo, in bytes.
uint64_t meminfo_bytes(const char *text, const char *name)
{
    size_t name_length = std::strlen(name);
    for (const char *line = text; *line;) {
        // The colon must follow at once, so a name that only begins a longer one does not match.
        // "MemTotal:  2048 kB" gives 2097152.
        if (std::strncmp(line, name, name_length) == 0 && line[name_length] == ':') {
            const char *p = line + name_length + 1;
            return parse_decimal(p) * 1024;
        }
        const char *next = std::strchr(line, '\n');
        if (!next)
            break;
        line = next + 1;
    }
    return 0;
}

} // namespace

size_t page_size()
{
    static const size_t size = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

size_t allocation_granularity()
{
    return page_size();
}

void *reserve_address_space(size_t size)
{
    // PROT_NONE and MAP_NORESERVE take the addresses only; an access faults until commit_memory
    // opens the pages.
    void *p = ::mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

bool commit_memory(void *address, size_t size)
{
    // Opens access only; the kernel supplies zeroed pages at first touch, so success does not
    // prove that physical memory is there.
    return ::mprotect(address, size, PROT_READ | PROT_WRITE) == 0;
}

bool decommit_memory(void *address, size_t size)
{
    // Drops the pages and their contents; after a later commit they read as zeros.
    if (::madvise(address, size, MADV_DONTNEED) != 0)
        return false;
    return ::mprotect(address, size, PROT_NONE) == 0;
}

bool release_address_space(void *address, size_t size)
{
    return ::munmap(address, size) == 0;
}

void parse_meminfo(const char *text, uint64_t &total, uint64_t &available)
{
    total = meminfo_bytes(text, "MemTotal");
    available = meminfo_bytes(text, "MemAvailable");
}

MemoryStatus memory_status()
{
    MemoryStatus status;
    char buffer[8192];
    if (read_small_file("/proc/meminfo", buffer, sizeof(buffer)) > 0) {
        parse_meminfo(buffer, status.total_physical, status.available_physical);
    }
    status.total_virtual = USER_SPACE_END - USER_SPACE_START;
    if (read_small_file("/proc/self/statm", buffer, sizeof(buffer)) > 0) {
        const char *p = buffer;
        // The first two fields of statm count pages: 2500 and 600 with 4096-byte pages give
        // 10240000 and 2457600 bytes.
        uint64_t pages = parse_decimal(p);
        uint64_t resident = parse_decimal(p);
        status.process_virtual = pages * page_size();
        status.process_resident = resident * page_size();
    }
    status.available_virtual =
        status.process_virtual < status.total_virtual ? status.total_virtual - status.process_virtual : 0;
    return status;
}

uint64_t address_space_limit()
{
    rlimit limit{};
    // 0 stands both for no limit and for a limit that cannot be read.
    if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return 0;
    return limit.rlim_cur;
}

// Free regions are the gaps between mappings, which the kernel lists in ascending order. The
// function gets a gap's start and size and ends the walk by answering false; the result is still
// true then, as false means only that the map could not be opened.
bool for_each_free_address_region(FreeRegionFunction function, void *argument)
{
    int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;

    // Lines are handled as they arrive; a line cut by the buffer's end is
    // moved to the front before the next read.
    char buffer[4096];
    size_t filled = 0;
    uintptr_t previous_end = USER_SPACE_START;
    bool stopped = false;
    bool at_end = false;
    while (!stopped && !at_end) {
        ssize_t n = ::read(fd, buffer + filled, sizeof(buffer) - 1 - filled);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            at_end = true;
        else
            filled += static_cast<size_t>(n);
        buffer[filled] = '\0';

        char *line = buffer;
        for (;;) {
            char *newline = std::strchr(line, '\n');
            if (!newline) {
                // An unfinished line waits for more data, except at the end of the file, where it
                // is taken as whole.
                if (!at_end || !*line)
                    break;
                newline = line + std::strlen(line);
            }
            const char *p = line;
            uintptr_t start = parse_hex(p);
            uintptr_t end = *p == '-' ? parse_hex(++p) : start;
            // Mappings above the user range, such as vsyscall, are passed over.
            if (start < USER_SPACE_END) {
                // With previous_end at 0x10000, a mapping 400000-452000 reports 0x10000 with size
                // 0x3f0000 and moves previous_end to 0x452000.
                if (start > previous_end && !function(previous_end, start - previous_end, argument)) {
                    stopped = true;
                    break;
                }
                if (end > previous_end)
                    previous_end = end < USER_SPACE_END ? end : USER_SPACE_END;
            }
            line = *newline ? newline + 1 : newline;
        }
        size_t rest = filled - static_cast<size_t>(line - buffer);
        std::memmove(buffer, line, rest);
        filled = rest;
        if (filled == sizeof(buffer) - 1)
            filled = 0;  // a line longer than the buffer: drop it
    }
    ::close(fd);
    // The gap after the last mapping has no following line to reveal it, so it is reported here.
    if (!stopped && previous_end < USER_SPACE_END)
        function(previous_end, USER_SPACE_END - previous_end, argument);
    return true;
}

} // namespace vko::platform
