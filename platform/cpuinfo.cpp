/*
 * Answers questions about the machine's processors from CPUID, the scheduler's affinity calls and
 * the text files of sysfs, and takes named claims through file locks. The probe's methods keep no
 * state of their own: each call asks the system again. Affinity calls pass thread id 0, the
 * calling thread, so pinning changes only that thread and decides which processor a later cpuid
 * describes.
 */
#include "platform/cpuinfo.h"

#include "platform/runtimedir.h"

#include <cpuid.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace vko::platform {

namespace {

// The user address space of an x86-64 process with four-level paging.

bool read_int_file(const std::string &path, int &out)
{
    std::ifstream in(path);
    long value = 0;
    if (!(in >> value))
        return false;
    out = static_cast<int>(value);
    return true;
}

std::string read_text_file(const std::string &path)
{
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// "0-3,8,10-11" as written in sysfs lists.
bool list_contains(const std::string &list, int cpu)
{
    std::istringstream in(list);
    std::string range;
    while (std::getline(in, range, ',')) {
        int low = 0, high = 0;
        // A lone number converts only one field here and falls to the second test. For
        // "0-3,8,10-11" and processor 8, "0-3" fails as a range, then "8" matches as a single
        // number.
        if (std::sscanf(range.c_str(), "%d-%d", &low, &high) == 2) {
            if (cpu >= low && cpu <= high)
                return true;
        } else if (std::sscanf(range.c_str(), "%d", &low) == 1 && cpu == low) {
            return true;
        }
    }
    return false;
}

} // namespace

int CpuMask::first() const
{
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &_set))
            return cpu;
    return -1;
}

CpuidRegisters ProcessorProbe::cpuid(uint32_t leaf, uint32_t subleaf)
{
    CpuidRegisters r;
    __cpuid_count(leaf, subleaf, r.eax, r.ebx, r.ecx, r.edx);
    return r;
}

bool ProcessorProbe::process_affinity(CpuMask &out)
{
    return sched_getaffinity(0, sizeof(cpu_set_t), &out.native()) == 0;
}

bool ProcessorProbe::system_affinity(CpuMask &out)
{
    std::string online = read_text_file("/sys/devices/system/cpu/online");
    out = CpuMask();
    // Without the sysfs list, the configured processors are taken to be numbered from 0 without
    // gaps.
    if (online.empty()) {
        long n = sysconf(_SC_NPROCESSORS_CONF);
        for (long cpu = 0; cpu < n && cpu < CPU_SETSIZE; ++cpu)
            out.set(static_cast<int>(cpu));
    } else {
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (list_contains(online, cpu))
                out.set(cpu);
    }
    return !out.empty();
}

int ProcessorProbe::available_processors()
{
    return static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
}

bool ProcessorProbe::pin_thread(int cpu)
{
    // A number outside the mask's capacity leaves the mask empty, which the kernel refuses, so the
    // result is false.
    CpuMask mask = CpuMask::single(cpu);
    if (sched_setaffinity(0, sizeof(cpu_set_t), &mask.native()) != 0)
        return false;
    sched_yield(); // let the scheduler move the thread there now
    return true;
}

bool ProcessorProbe::set_thread_affinity(const CpuMask &mask)
{
    return sched_setaffinity(0, sizeof(cpu_set_t), &mask.native()) == 0;
}

bool ProcessorProbe::topology(int cpu, CpuTopology &out)
{
    const std::string base = "/sys/devices/system/cpu/cpu" + std::to_string(cpu);
    out = CpuTopology();
    // Package and core are required; the cache and node found below are optional and stay -1 when
    // absent.
    if (!read_int_file(base + "/topology/physical_package_id", out.package_id) ||
        !read_int_file(base + "/topology/core_id", out.core_id))
        return false;
    // Cache indices run without gaps, so the first one without a level ends the search.
    for (int index = 0; index < 8; ++index) {
        const std::string cache = base + "/cache/index" + std::to_string(index);
        int level = 0;
        if (!read_int_file(cache + "/level", level))
            break;
        if (level == 2) {
            read_int_file(cache + "/id", out.l2_cache_id);
            break;
        }
    }
    for (int node = 0; node < 1024; ++node) {
        const std::string list = read_text_file("/sys/devices/system/node/node" + std::to_string(node) + "/cpulist");
        if (list.empty()) {
            // A missing directory ends the search, except for node 0; a node that exists but whose
            // list reads empty is passed over.
            if (node > 0 && access(("/sys/devices/system/node/node" + std::to_string(node)).c_str(), F_OK) != 0)
                break;
            continue;
        }
        if (list_contains(list, cpu)) {
            out.numa_node = node;
            break;
        }
    }
    return true;
}

int ProcessorProbe::current_cpu()
{
    return sched_getcpu();
}

bool ProcessorProbe::claim(const std::string &name)
{
    std::string directory = runtime_directory();
    return !directory.empty() && claim_lock_file(directory, name);
}

ProcessorProbe &system_processor_probe()
{
    static ProcessorProbe probe;
    return probe;
}

bool claim_lock_file(const std::string &directory, const std::string &name)
{
    // A slash would let the name reach outside the directory.
    if (name.empty() || name.find('/') != std::string::npos)
        return false;
    std::string path = directory + "/" + name + ".lock";
    // O_CLOEXEC keeps a program started by exec from inheriting the descriptor and holding the
    // lock after this process ends; O_NOFOLLOW refuses a symbolic link in the file's place.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;
    // The lock belongs to this one opening of the file, so a second claim of the same name fails
    // even within the process. LOCK_NB makes it fail at once instead of waiting.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return false;
    }
    return true; // kept open: the claim lasts as long as the process
}

std::string kernel_release()
{
    utsname names{};
    return uname(&names) == 0 ? names.release : "";
}

std::string machine_name()
{
    utsname names{};
    return uname(&names) == 0 ? names.machine : "";
}

} // namespace vko::platform
