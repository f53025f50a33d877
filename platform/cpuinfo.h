#pragma once

// What the processor and the kernel say about the machine's processors:
// CPUID, affinity masks (cpu_set_t, any number of processors), the topology
// sysfs publishes, the memory figures of /proc, and per-core claims that
// several processes on one machine respect.

#include <sched.h>

#include <cstdint>
#include <string>

namespace vko::platform {

// A set of logical processors by their kernel numbers.
class CpuMask {
public:
    CpuMask() { CPU_ZERO(&_set); }
    static CpuMask single(int cpu)
    {
        CpuMask m;
        m.set(cpu);
        return m;
    }
    void set(int cpu)
    {
        if (cpu >= 0 && cpu < CPU_SETSIZE)
            CPU_SET(cpu, &_set);
    }
    bool test(int cpu) const { return cpu >= 0 && cpu < CPU_SETSIZE && CPU_ISSET(cpu, &_set); }
    int count() const { return CPU_COUNT(&_set); }
    bool empty() const { return count() == 0; }
    // The lowest processor in the set, -1 when empty.
    int first() const;
    CpuMask &operator|=(const CpuMask &other)
    {
        CPU_OR(&_set, &_set, &other._set);
        return *this;
    }
    bool operator==(const CpuMask &other) const { return CPU_EQUAL(&_set, &other._set); }
    const cpu_set_t &native() const { return _set; }
    cpu_set_t &native() { return _set; }
    static constexpr int CAPACITY = CPU_SETSIZE;

private:
    cpu_set_t _set;
};

struct CpuidRegisters {
    uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
};

// Where sysfs places one logical processor; -1 for what it does not say.
struct CpuTopology {
    int package_id = -1;
    int core_id = -1;
    int l2_cache_id = -1;   // processors with one id share a level-2 cache
    int numa_node = -1;
};

// The facts ProcessorInfo is built from. The real machine answers through
// system_processor_probe(); tests describe other machines.
class ProcessorProbe {
public:
    virtual ~ProcessorProbe() = default;
    // CPUID on the processor the calling thread runs on.
    virtual CpuidRegisters cpuid(uint32_t leaf, uint32_t subleaf);
    virtual bool process_affinity(CpuMask &out);
    // Every processor the system has online.
    virtual bool system_affinity(CpuMask &out);
    virtual int available_processors();
    // Moves the calling thread onto that processor alone.
    virtual bool pin_thread(int cpu);
    virtual bool set_thread_affinity(const CpuMask &mask);
    virtual bool topology(int cpu, CpuTopology &out);
    // The processor the calling thread runs on, -1 when unknown.
    virtual int current_cpu();
    // Claims a machine-wide name for the rest of the run; false when another
    // process (or an earlier claim) holds it.
    virtual bool claim(const std::string &name);
};

ProcessorProbe &system_processor_probe();

// Claims are lock files (0600) in the user's runtime directory
// (platform/runtimedir.h). The file stays locked while the process lives; the
// kernel drops the lock when it ends, however it ends.
// Answers whether the claim was taken; the descriptor is kept open for good.
bool claim_lock_file(const std::string &directory, const std::string &name);

// The kernel's release text (uname), and its machine name.
std::string kernel_release();
std::string machine_name();

} // namespace vko::platform
