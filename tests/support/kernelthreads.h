#pragma once

// What the kernel says of the process's threads, and settings for tests that
// start the thread manager.

#include "tests/support/tempdir.h"
#include "veskox/utility/configfile.h"
#include "platform/thread.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace vko::testing {

struct KernelThread {
    uint32_t id = 0;
    std::string name;  // as the kernel keeps it: at most 15 characters
    char state = '?';  // 'R' running, 'S' sleeping, ...
};

inline std::vector<KernelThread> kernel_threads()
{
    std::vector<KernelThread> threads;
    for (const auto &task : std::filesystem::directory_iterator("/proc/self/task")) {
        KernelThread thread;
        thread.id = static_cast<uint32_t>(std::stoul(task.path().filename().string()));
        std::getline(std::ifstream(task.path() / "comm"), thread.name);
        std::string stat;
        std::getline(std::ifstream(task.path() / "stat"), stat);
        const size_t close = stat.rfind(')');
        if (close != std::string::npos && close + 2 < stat.size())
            thread.state = stat[close + 2];
        threads.push_back(thread);
    }
    return threads;
}

inline std::vector<KernelThread> kernel_threads_named(const std::string &name)
{
    std::vector<KernelThread> named;
    for (const KernelThread &thread : kernel_threads()) {
        if (thread.name == name)
            named.push_back(thread);
    }
    return named;
}

// The highest-numbered processor the calling thread may run on, alone.
inline platform::CpuMask last_allowed_processor()
{
    const platform::CpuMask allowed = platform::current_thread_affinity();
    for (int cpu = platform::CpuMask::CAPACITY; cpu-- > 0;) {
        if (allowed.test(cpu))
            return platform::CpuMask::single(cpu);
    }
    return platform::CpuMask();
}

// Makes the given settings text the process's settings.
inline void use_settings(const std::string &text)
{
    const TempDir dir;
    dir.write("veskox.cfg", text);
    vko::ConfigFile::load(dir / "veskox.cfg", {});
}

} // namespace vko::testing
