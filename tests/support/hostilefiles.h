#pragma once

// Directory entries that are not what a reader of files expects: a FIFO, a
// device, a directory, a file whose reads fail. Readers must refuse each with
// a message instead of hanging on it or reading it for ever.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace vko::testing {

inline constexpr const char *WRITE_ONLY_ATTRIBUTE = "/sys/bus/cpu/drivers_probe";

enum class HostileKind {
    FIFO,          // opening it for reading waits for a writer
    DEVICE,        // a link to /dev/zero: reads never end
    DIRECTORY,
    FAILING_READ,  // a link to /proc/self/mem: opens, and reading at 0 fails
    UNREADABLE,    // opening it for reading is refused, to the superuser as well
    EMPTY,
};

// A name for the entry, usable as a file name.
inline const char *hostile_name(HostileKind kind)
{
    switch (kind) {
    case HostileKind::FIFO: return "fifo";
    case HostileKind::DEVICE: return "zero-device";
    case HostileKind::DIRECTORY: return "directory";
    case HostileKind::FAILING_READ: return "failing-read";
    case HostileKind::UNREADABLE: return "unreadable";
    case HostileKind::EMPTY: return "empty";
    }
    return "?";
}

// The superuser reads whatever a mode says, but not a write-only attribute of
// the kernel's: with such a link the case runs as root too.
inline bool make_unreadable(const std::string &path)
{
    if (::geteuid() == 0)
        return ::access(WRITE_ONLY_ATTRIBUTE, F_OK) == 0 && ::symlink(WRITE_ONLY_ATTRIBUTE, path.c_str()) == 0;
    return std::ofstream(path, std::ios::binary).good() && ::chmod(path.c_str(), 0) == 0;
}

// Makes the entry at path (its directory must exist); false when it cannot.
inline bool make_hostile(HostileKind kind, const std::string &path)
{
    switch (kind) {
    case HostileKind::FIFO: return ::mkfifo(path.c_str(), 0600) == 0;
    case HostileKind::DEVICE: return ::symlink("/dev/zero", path.c_str()) == 0;
    case HostileKind::DIRECTORY: return ::mkdir(path.c_str(), 0700) == 0;
    case HostileKind::FAILING_READ: return ::symlink("/proc/self/mem", path.c_str()) == 0;
    case HostileKind::UNREADABLE: return make_unreadable(path);
    case HostileKind::EMPTY: return std::ofstream(path, std::ios::binary).good();
    }
    return false;
}

// Entries that may stand where the settings file is read, each with the
// reason its reader gives for leaving it alone.
struct HostileSettingsEntry {
    const char *name;
    HostileKind kind;
    const char *reason;
};
inline constexpr HostileSettingsEntry HOSTILE_SETTINGS_ENTRIES[] = {
    {"a FIFO", HostileKind::FIFO, "is not a regular file"},
    {"a link to /dev/zero", HostileKind::DEVICE, "is not a regular file"},
    {"a directory", HostileKind::DIRECTORY, "is not a regular file"},
    {"a file whose reads fail", HostileKind::FAILING_READ, "cannot be read (Input/output error)"},
    {"an unreadable file", HostileKind::UNREADABLE, "cannot be read (Permission denied)"},
};

// A reader or writer that blocks on one of the FIFOs fails its test instead
// of hanging the run: once the grace time is over, the FIFOs are opened at
// both ends and closed again, over and over, which ends any open or read
// waiting on them.
class FifoRelease {
public:
    explicit FifoRelease(std::vector<std::string> fifos, std::chrono::milliseconds grace = std::chrono::seconds(5))
        : _thread([this, fifos = std::move(fifos), grace] {
              const auto until = std::chrono::steady_clock::now() + grace;
              while (!_done.load() && std::chrono::steady_clock::now() < until)
                  std::this_thread::sleep_for(std::chrono::milliseconds(10));
              while (!_done.load()) {
                  for (const std::string &fifo : fifos) {
                      const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                      const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                      if (writer >= 0)
                          ::close(writer);
                      if (reader >= 0)
                          ::close(reader);
                  }
                  released = true;
                  std::this_thread::sleep_for(std::chrono::milliseconds(100));
              }
          })
    {
    }
    ~FifoRelease()
    {
        _done = true;
        _thread.join();
    }
    FifoRelease(const FifoRelease &) = delete;
    FifoRelease &operator=(const FifoRelease &) = delete;

    // A reader was still waiting when the grace time ran out.
    std::atomic<bool> released{false};

private:
    std::atomic<bool> _done{false};
    std::thread _thread;
};

} // namespace vko::testing
