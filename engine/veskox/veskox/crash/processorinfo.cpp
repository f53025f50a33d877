/*
 * Finds out the processor's vendor, brand, features and topology, and publishes a one-line
 * description as the "CPU" entry of the crash table. detect pins the calling thread to each
 * permitted processor in turn, because CPUID answers for the processor it runs on, and
 * add_logical_processor sorts the results into packages, cores and logical processors. These live
 * in flat vectors and refer to each other by index. detect leaves at least one logical processor
 * behind, which the later lookups rely on.
 */
#include "veskox/crash/processorinfo.h"

#include "veskox/crash/crashinfo.h"
#include "veskox/utility/debugstream.h"
#include "veskox/crash/systeminfo.h"

#include <algorithm>
#include <cstring>
#include <sstream>

namespace vko {

namespace {

// Precondition for the index: 0 to 31.
bool bit(uint32_t value, int index)
{
    return ((value >> index) & 1u) != 0;
}

uint32_t bits(uint32_t value, int low, int high)
{
    // Both ends are inclusive: bits(0x00100800, 16, 23) gives 0x10. The field must be narrower
    // than 32 bits, since a shift by the full width is undefined.
    return (value >> low) & ((1u << (high - low + 1)) - 1u);
}

// Bits needed for the values 0 .. count - 1.
uint32_t width(uint32_t count)
{
    // For a count of 6 the loop passes 1, 2 and 4 and stops at 8, giving 3; counts of 0 and 1 give
    // 0.
    uint32_t w = 0;
    while (w < 32 && (1ull << w) < count)
        ++w;
    return w;
}

std::string single_blanks(const std::string &text)
{
    // Splitting on whitespace also removes the padding at both ends of a brand text.
    std::istringstream in(text);
    std::string word, result;
    while (in >> word) {
        if (!result.empty())
            result += ' ';
        result += word;
    }
    return result;
}

std::string register_text(uint32_t value)
{
    // The bytes are taken in memory order, lowest first on x86, and NULs are kept, so the result
    // has 4 characters every time.
    char text[4];
    std::memcpy(text, &value, 4);
    return std::string(text, 4);
}

// Package, core and cache-domain ids from the initial APIC id, for a processor
// that sysfs says nothing about. The CPUID leaves are those of the processor
// the thread is pinned to.
struct ApicIds {
    uint8_t package, core, node;
};

ApicIds apic_ids(platform::ProcessorProbe &probe, uint32_t apic, bool amd, uint32_t max_basic, uint32_t max_ext)
{
    platform::CpuidRegisters leaf1 = probe.cpuid(1, 0);
    uint32_t per_package = 1, cores_per_package = 1;
    if (bit(leaf1.edx, 28)) { // HTT
        per_package = bits(leaf1.ebx, 16, 23);
        if (amd) {
            // On AMD a non-zero field is the number of id bits, so 4 means room for 16 ids. Cores
            // and package get the same count, which makes per_core 1.
            uint32_t n = max_ext > 0x80000007 ? bits(probe.cpuid(0x80000008, 0).ecx, 12, 15) : 0;
            if (n != 0) {
                per_package = cores_per_package = 1u << n;
            } else if (max_ext > 0x80000000 && bit(probe.cpuid(0x80000001, 0).ecx, 1)) {
                per_package = cores_per_package = per_package + 1;
            }
        } else {
            cores_per_package = max_basic >= 4 ? bits(probe.cpuid(4, 0).eax, 26, 31) + 1 : per_package;
        }
    }
    uint32_t per_core = cores_per_package ? per_package / cores_per_package : 1;
    uint32_t sharing_l2 = max_basic >= 4 ? bits(probe.cpuid(4, 2).eax, 14, 25) + 1 : 0;

    // Example: 16 ids per package, 8 cores and 2 sharing the cache give wt 1, wc 3, wl 4 and ws 1.
    // For apic 0x1B the core is 0x0A, the package 0x10 and the node 0x0D. Core and package keep
    // their bit positions, which is enough because ids are only compared for equality; the node is
    // shifted down.
    uint32_t wt = width(per_core), wc = width(cores_per_package), wl = width(per_package), ws = width(sharing_l2);
    ApicIds ids;
    ids.core = static_cast<uint8_t>(apic & ((0xFFu << (wt + wc)) ^ (0xFFu << wt)));
    ids.package = static_cast<uint8_t>(apic & (0xFFu << wl));
    ids.node = static_cast<uint8_t>((apic & (0xFFu << ws)) >> ws);
    return ids;
}

} // namespace

ProcessorInfo::ProcessorInfo(platform::ProcessorProbe &probe) : _probe(probe)
{
    // The order matters: the description is built from the lists that detect fills.
    detect();
    build_description();
    CrashInfoTable::set("CPU", description);
}

ProcessorInfo &ProcessorInfo::instance()
{
    // Never deleted, so the object can still be used during static destruction.
    static ProcessorInfo *info = new ProcessorInfo();
    return *info;
}

void ProcessorInfo::record_feature(const std::string &name, bool present)
{
    // Names are stored in upper case: "sse4.1" becomes "SSE4.1" in the list and "HAS_SSE4.1" in
    // the map. The list holds present features only, without duplicates, while the map also
    // records "no".
    if (name.empty())
        return;
    std::string upper = to_upper(name);
    bool known = std::find(present_features.begin(), present_features.end(), upper) != present_features.end();
    if (present && known)
        return;
    if (present)
        present_features.push_back(upper);
    features["HAS_" + upper] = present ? "yes" : "no";
}

void ProcessorInfo::detect()
{
    platform::CpuidRegisters leaf0 = _probe.cpuid(0, 0);
    const uint32_t max_basic = leaf0.eax;
    // The vendor text is spread over ebx, edx and ecx in that order: "Genu", "ineI", "ntel".
    vendor = register_text(leaf0.ebx) + register_text(leaf0.edx) + register_text(leaf0.ecx);
    const uint32_t max_ext = _probe.cpuid(0x80000000, 0).eax;
    const bool intel = vendor == "GenuineIntel";
    const bool amd = vendor == "AuthenticAMD";

    platform::CpuidRegisters leaf1, ext1;
    if (max_basic >= 1)
        leaf1 = _probe.cpuid(1, 0);
    if (max_ext > 0x80000000)
        ext1 = _probe.cpuid(0x80000001, 0);

    if (max_ext < 0x80000004) {
        brand = vendor;
    } else {
        std::string text;
        for (uint32_t leaf = 0x80000002; leaf <= 0x80000004; ++leaf) {
            platform::CpuidRegisters r = _probe.cpuid(leaf, 0);
            text += register_text(r.eax) + register_text(r.ebx) + register_text(r.ecx) + register_text(r.edx);
        }
        brand = single_blanks(text.c_str()); // the text ends at its first NUL
    }

    // Each level from SSE3 to SSE4.1 also requires the one before it, so a missing SSE2 turns off
    // all that follow.
    const bool sse = bit(leaf1.edx, 25), sse2 = bit(leaf1.edx, 26);
    const bool sse3 = sse && sse2 && bit(leaf1.ecx, 0);
    const bool ssse3 = sse3 && bit(leaf1.ecx, 9);
    const bool sse41 = ssse3 && bit(leaf1.ecx, 19);
    const bool sse42 = intel && sse41 && bit(leaf1.ecx, 20);
    const bool sse5 = amd && ssse3 && max_ext >= 0x80000001 && bit(ext1.ecx, 11);
    record_feature("sse", sse);
    record_feature("sse2", sse2);
    record_feature("sse3", sse3);
    record_feature("ssse3", ssse3);
    record_feature("sse4.1", sse41);
    record_feature("sse4.2", sse42);
    record_feature("sse5", sse5);

    // Leaf 1 holds the APIC id, and on AMD leaf 0x80000008 must exist too. The masks are queried
    // even if this is already false, because the fallback below uses the process mask.
    bool usable = max_basic != 0 && !(amd && max_ext <= 0x80000007);
    if (!_probe.process_affinity(process_affinity_mask) || !_probe.system_affinity(system_affinity_mask))
        usable = false;
    properties["Available LP"] = std::to_string(_probe.available_processors());

    if (usable) {
        for (int cpu = 0; cpu < Mask::CAPACITY; ++cpu) {
            // A processor that refuses the pinning is left out, since CPUID would then describe a
            // different one.
            if (!process_affinity_mask.test(cpu) || !_probe.pin_thread(cpu))
                continue;
            const uint32_t apic = bits(_probe.cpuid(1, 0).ebx, 24, 31);
            platform::CpuTopology where;
            ApicIds ids{};
            if (_probe.topology(cpu, where)) {
                ids.package = static_cast<uint8_t>(where.package_id);
                ids.core = static_cast<uint8_t>(where.core_id);
                ids.node = where.l2_cache_id >= 0 ? static_cast<uint8_t>(where.l2_cache_id)
                                                  : apic_ids(_probe, apic, amd, max_basic, max_ext).node;
            } else {
                ids = apic_ids(_probe, apic, amd, max_basic, max_ext);
            }
            // NUMA nodes replace the cache domains on AMD, every node included.
            if (amd && where.numa_node >= 0)
                ids.node = static_cast<uint8_t>(where.numa_node);
            add_logical_processor(cpu, static_cast<uint8_t>(apic), ids.package, ids.core, ids.node);
        }
        // Without this the thread would stay on the last processor it was pinned to.
        _probe.set_thread_affinity(process_affinity_mask);
    }

    // Reached when the topology is unusable or when no processor could be pinned.
    if (logical_processors.empty()) {
        degraded = true;
        WRN << "[ProcessorInfo] Processor not supported, using one logical processor\n" << std::flush;
        int cpu = _probe.current_cpu();
        if (cpu < 0)
            cpu = std::max(process_affinity_mask.first(), 0);
        add_logical_processor(cpu, static_cast<uint8_t>(bits(leaf1.ebx, 24, 31)), 0, 0, 0);
    }
}

void ProcessorInfo::add_logical_processor(int cpu, uint8_t apic_id, uint8_t package_id, uint8_t core_id,
                                          uint8_t node)
{
    auto package = std::find_if(packages.begin(), packages.end(), [&](const Package &p) { return p.id == package_id; });
    if (package == packages.end()) {
        Package p;
        p.index = static_cast<uint32_t>(packages.size());
        p.id = package_id;
        // push_back may move the elements and invalidate the iterator, hence the fresh lookup from
        // the end.
        packages.push_back(p);
        package = packages.end() - 1;
    }
    // Core ids are unique only within a package, so only this package's cores are searched: core
    // id 0 in two packages makes two entries in cores.
    auto core = std::find_if(package->cores.begin(), package->cores.end(),
                             [&](uint32_t c) { return cores[c].id == core_id; });
    uint32_t core_index;
    if (core == package->cores.end()) {
        Core c;
        c.index = static_cast<uint32_t>(cores.size());
        c.id = core_id;
        c.package = package->index;
        cores.push_back(c);
        package->cores.push_back(c.index);
        core_index = c.index;
    } else {
        core_index = *core;
    }
    LogicalProcessor lp;
    lp.mask = Mask::single(cpu);
    lp.index = static_cast<uint32_t>(logical_processors.size());
    lp.apic_id = apic_id;
    lp.node = node;
    lp.core = core_index;
    lp.package = package->index;
    lp.cpu = cpu;
    logical_processors.push_back(lp);
    cores[core_index].mask |= lp.mask;
    cores[core_index].logical_processors.push_back(lp.index);
    package->mask |= lp.mask;
    package->logical_processors.push_back(lp.index);
}

void ProcessorInfo::build_description()
{
    std::ostringstream s;
    s << brand << " (";
    if (packages.size() >= 2)
        s << packages.size() << " sockets, ";
    // Counts the cores of all packages together: two sockets of 8 cores read "(2 sockets, 16
    // cores)".
    s << cores.size() << (cores.size() == 1 ? " core)" : " cores)");
    for (const std::string &feature : present_features)
        s << "; " << feature;
    description = s.str();
}

uint32_t ProcessorInfo::current_logical_processor() const
{
    // The system's processor number is tried first, then the 8-bit APIC id, then index 0. An
    // unpinned thread may move at any time, so the answer can be out of date on return.
    int cpu = _probe.current_cpu();
    for (const LogicalProcessor &lp : logical_processors)
        if (lp.cpu == cpu)
            return lp.index;
    const uint8_t apic = static_cast<uint8_t>(bits(_probe.cpuid(1, 0).ebx, 24, 31));
    for (const LogicalProcessor &lp : logical_processors)
        if (lp.apic_id == apic)
            return lp.index;
    return 0;
}

uint32_t ProcessorInfo::current_core() const
{
    return logical_processors[current_logical_processor()].core;
}

ProcessorInfo::Mask ProcessorInfo::timer_affinity_mask()
{
    // The first core whose name can be claimed wins, and its first logical processor becomes the
    // mask: if the claim for core 0 fails and that for core 1 works, core 1 is used. Processor 0
    // remains when no claim works. The choice is made once and later calls return the same mask.
    std::call_once(_timer_once, [this] {
        _timer_mask = Mask::single(0);
        for (const Core &core : cores) {
            if (_probe.claim("VeskoTimerAffinity_" + std::to_string(core.index))) {
                _timer_mask = logical_processors[core.logical_processors.front()].mask;
                return;
            }
        }
    });
    return _timer_mask;
}

} // namespace vko
