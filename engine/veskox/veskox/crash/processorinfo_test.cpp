/*
 * Runs the processor detection against a simulated machine, so that topology, features and
 * fallbacks can be checked without the matching hardware. A test fills in the fields of
 * FakeMachine, constructs ProcessorInfo on it and compares the packages, cores, logical processors
 * and description that come out. ProcessorInfo keeps a reference to the machine, so the machine
 * must outlive it, and a test can change the current processor after detection. The timer tests
 * also use real lock files in a temporary directory to stand for other processes.
 */
#include "veskox/crash/processorinfo.h"

#include "veskox/crash/crashinfo.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <unistd.h>

namespace {

using vko::platform::CpuidRegisters;
using vko::platform::CpuTopology;

// Packs up to four characters into a register value in memory order, as CPUID returns text. Bytes
// past the end stay zero: offset 12 of "Test Processor" gives "or" and two zero bytes.
uint32_t chunk(const std::string &text, size_t offset)
{
    char bytes[4] = {};
    for (size_t i = 0; i < 4 && offset + i < text.size(); ++i)
        bytes[i] = text[offset + i];
    uint32_t value;
    std::memcpy(&value, bytes, 4);
    return value;
}

// A machine described by its CPUID answers and sysfs topology.
struct FakeMachine : vko::platform::ProcessorProbe {
    // The defaults describe an Intel machine with one processor, SSE (bit 25) and SSE2 (bit 26),
    // so a test sets only what it is about.
    std::string vendor = "GenuineIntel";
    uint32_t max_basic = 4;
    uint32_t max_ext = 0x80000008;
    std::string brand = "Test Processor";
    uint32_t leaf1_ecx = 0;
    uint32_t leaf1_edx = (1u << 25) | (1u << 26);
    uint32_t ext1_ecx = 0;
    uint32_t logical_per_package = 1;   // leaf 1 EBX 16-23, with HTT
    uint32_t leaf4_cores = 1;           // leaf 4 EAX 26-31 plus one
    std::vector<int> allowed{0};
    std::map<int, uint32_t> apic;       // default: the processor number
    std::map<int, CpuTopology> topologies;
    bool affinity_works = true;
    int pinned = 0;
    int current = 0;
    std::string claim_dir;

    CpuidRegisters cpuid(uint32_t leaf, uint32_t subleaf) override
    {
        CpuidRegisters r;
        // The answer comes from the processor last pinned, as CPUID reports on the one it runs on.
        // Without an entry in the map, processor 3 has APIC id 3.
        uint32_t id = apic.count(pinned) ? apic[pinned] : static_cast<uint32_t>(pinned);
        if (leaf == 0) {
            r.eax = max_basic;
            r.ebx = chunk(vendor, 0);
            r.edx = chunk(vendor, 4);
            r.ecx = chunk(vendor, 8);
        } else if (leaf == 1 && max_basic >= 1) {
            r.ebx = (id << 24) | (logical_per_package << 16);
            r.ecx = leaf1_ecx;
            r.edx = leaf1_edx | (logical_per_package > 1 ? 1u << 28 : 0u);
        } else if (leaf == 4 && max_basic >= 4) {
            // Only subleaf 2 carries the number of logical processors sharing a cache. With two
            // per package and one core, its value is 1 << 14 and the core field is 0.
            r.eax = ((leaf4_cores - 1) << 26) | (subleaf == 2 ? (logical_per_package - 1) << 14 : 0u);
        } else if (leaf == 0x80000000) {
            r.eax = max_ext;
        } else if (leaf == 0x80000001 && max_ext >= leaf) {
            r.ecx = ext1_ecx;
        } else if (leaf >= 0x80000002 && leaf <= 0x80000004 && max_ext >= leaf) {
            // Each of the three brand leaves holds 16 characters, so 0x80000003 starts at
            // character 16.
            size_t base = (leaf - 0x80000002) * 16;
            r.eax = chunk(brand, base);
            r.ebx = chunk(brand, base + 4);
            r.ecx = chunk(brand, base + 8);
            r.edx = chunk(brand, base + 12);
        }
        return r;
    }
    bool process_affinity(vko::platform::CpuMask &out) override
    {
        out = vko::platform::CpuMask();
        for (int cpu : allowed)
            out.set(cpu);
        // The mask is filled even when the call reports failure, so a caller has to go by the
        // result and not by the mask.
        return affinity_works;
    }
    bool system_affinity(vko::platform::CpuMask &out) override { return process_affinity(out); }
    int available_processors() override { return static_cast<int>(allowed.size()); }
    bool pin_thread(int cpu) override
    {
        // Pinning has no effect on the real thread; it only selects whose APIC id cpuid() reports
        // next.
        pinned = cpu;
        return true;
    }
    bool set_thread_affinity(const vko::platform::CpuMask &) override { return true; }
    bool topology(int cpu, CpuTopology &out) override
    {
        auto it = topologies.find(cpu);
        // A processor without an entry has no sysfs data, which makes detection work from the APIC
        // ids instead.
        if (it == topologies.end())
            return false;
        out = it->second;
        return true;
    }
    int current_cpu() override { return current; }
    bool claim(const std::string &name) override
    {
        // With no directory set every claim fails. Otherwise the claim takes a real lock file,
        // which other claimants of the same directory see.
        return !claim_dir.empty() && vko::platform::claim_lock_file(claim_dir, name);
    }
};

TEST(ProcessorInfo, SingleCoreWithoutHyperThreadingIsOnePackageOneCoreOneProcessor)
{
    FakeMachine machine;
    vko::ProcessorInfo info(machine);
    EXPECT_EQ(info.packages.size(), 1u);
    EXPECT_EQ(info.cores.size(), 1u);
    ASSERT_EQ(info.logical_processors.size(), 1u);
    EXPECT_TRUE(info.logical_processors[0].mask == vko::platform::CpuMask::single(0));
    EXPECT_EQ(info.description, "Test Processor (1 core); SSE; SSE2");
    EXPECT_FALSE(info.degraded);
    EXPECT_EQ(info.properties["Available LP"], "1");
    // Constructing the object also puts the description into the crash text, under the CPU
    // heading.
    EXPECT_NE(vko::CrashInfoTable::to_text().find("\tCPU : Test Processor (1 core); SSE; SSE2\n"), std::string::npos);
}

TEST(ProcessorInfo, BrandComesFromTheBrandLeavesWithSingleBlanksOrFromTheVendor)
{
    FakeMachine spaced;
    spaced.brand = "   Intel(R)  Core(TM)    i7 CPU   ";
    EXPECT_EQ(vko::ProcessorInfo(spaced).brand, "Intel(R) Core(TM) i7 CPU");

    FakeMachine no_brand;
    // The last brand leaf, 0x80000004, is out of range here. The fake still answers the first two,
    // so this shows that a partial brand is dropped in favour of the vendor.
    no_brand.max_ext = 0x80000003;
    EXPECT_EQ(vko::ProcessorInfo(no_brand).brand, "GenuineIntel");
}

TEST(ProcessorInfo, FeaturesDependOnEachOtherAndOnTheVendor)
{
    // Bits 0, 9, 19 and 20 are SSE3, SSSE3, SSE4.1 and SSE4.2. The AMD rows set bit 20 too and
    // still expect no SSE4.2, while bit 11 of the extended leaf counts as SSE5 for AMD alone.
    const uint32_t all_ecx = (1u << 0) | (1u << 9) | (1u << 19) | (1u << 20);
    struct Case {
        const char *vendor;
        uint32_t ecx, ext1_ecx;
        const char *description_tail;
        const char *sse42, *sse5;
    } cases[] = {
        {"GenuineIntel", all_ecx, 1u << 11, "; SSE; SSE2; SSE3; SSSE3; SSE4.1; SSE4.2", "yes", "no"},
        {"AuthenticAMD", all_ecx, 1u << 11, "; SSE; SSE2; SSE3; SSSE3; SSE4.1; SSE5", "no", "yes"},
        {"AuthenticAMD", all_ecx, 0, "; SSE; SSE2; SSE3; SSSE3; SSE4.1", "no", "no"},
        // SSSE3 needs SSE3, and everything above needs SSSE3.
        {"GenuineIntel", all_ecx & ~1u, 0, "; SSE; SSE2", "no", "no"},
    };
    for (const Case &c : cases) {
        FakeMachine machine;
        machine.vendor = c.vendor;
        machine.leaf1_ecx = c.ecx;
        machine.ext1_ecx = c.ext1_ecx;
        vko::ProcessorInfo info(machine);
        SCOPED_TRACE(info.description);
        // Comparing from the first semicolon leaves out the brand and the core count.
        EXPECT_EQ(info.description.substr(info.description.find(';')), c.description_tail);
        EXPECT_EQ(info.features["HAS_SSE4.2"], c.sse42);
        EXPECT_EQ(info.features["HAS_SSE5"], c.sse5);
        EXPECT_EQ(info.features["HAS_SSE"], "yes");
        // Absent features are recorded as "no", so the number of entries is the same for every
        // case.
        EXPECT_EQ(info.features.size(), 7u);
    }
}

TEST(ProcessorInfo, TopologyComesFromSysfs)
{
    FakeMachine machine;
    machine.allowed = {0, 1, 2, 3, 5};
    // Each entry starts with the package id and the core id. Core id 0 occurs in both packages, so
    // a core is identified by the pair: (0,0), (0,1), (1,0) and (1,4) make four cores.
    machine.topologies = {{0, {0, 0, 0, 0}}, {1, {0, 1, 0, 0}}, {2, {1, 0, 1, 1}}, {3, {1, 0, 1, 1}}, {5, {1, 4, 1, 1}}};
    vko::ProcessorInfo info(machine);
    ASSERT_EQ(info.packages.size(), 2u);
    ASSERT_EQ(info.cores.size(), 4u);
    ASSERT_EQ(info.logical_processors.size(), 5u);
    EXPECT_NE(info.description.find("Test Processor (2 sockets, 4 cores)"), std::string::npos) << info.description;

    const auto &second = info.packages[1];
    EXPECT_EQ(second.id, 1);
    EXPECT_EQ(second.cores.size(), 2u);
    EXPECT_EQ(second.mask.count(), 3);
    const auto &shared = info.cores[2]; // processors 2 and 3
    EXPECT_EQ(shared.logical_processors, (std::vector<uint32_t>{2, 3}));
    EXPECT_TRUE(shared.mask.test(2) && shared.mask.test(3) && !shared.mask.test(5));
    // Indexes are dense while kernel numbers may have gaps: processor 4 is not allowed, so
    // processor 5 gets index 4, and its core id 4 becomes core index 3.
    EXPECT_EQ(info.logical_processors[4].cpu, 5);
    EXPECT_EQ(info.logical_processors[4].core, 3u);

    machine.current = 5;
    EXPECT_EQ(info.current_logical_processor(), 4u);
    EXPECT_EQ(info.current_core(), 3u);
}

TEST(ProcessorInfo, WithoutSysfsTheApicIdsGiveTheTopology)
{
    FakeMachine machine;
    machine.allowed = {0, 1, 2, 3};
    machine.logical_per_package = 2; // two threads per core, one core per package
    machine.leaf4_cores = 1;
    vko::ProcessorInfo info(machine);
    EXPECT_EQ(info.packages.size(), 2u);
    EXPECT_EQ(info.cores.size(), 2u);
    EXPECT_EQ(info.cores[0].logical_processors, (std::vector<uint32_t>{0, 1}));
    // APIC ids 0 to 3 with two threads per package split into {0, 1} and {2, 3}. The package id is
    // the APIC id with the thread bit cleared but not shifted down, hence 2 and not 1.
    EXPECT_EQ(info.packages[1].id, 2);
}

TEST(ProcessorInfo, NumaNodesReplaceCacheDomainsOnAmd)
{
    for (const char *vendor : {"AuthenticAMD", "GenuineIntel"}) {
        FakeMachine machine;
        machine.vendor = vendor;
        // The third value is the cache domain and the fourth the NUMA node; they differ so that
        // the result shows which one was taken.
        machine.topologies = {{0, {0, 0, 3, 1}}};
        vko::ProcessorInfo info(machine);
        EXPECT_EQ(info.logical_processors[0].node, std::string(vendor) == "AuthenticAMD" ? 1 : 3) << vendor;
    }
}

TEST(ProcessorInfo, AProcessorItCannotReadBecomesOneLogicalProcessor)
{
    FakeMachine no_leaves;
    no_leaves.max_basic = 0;
    FakeMachine old_amd;
    old_amd.vendor = "AuthenticAMD";
    old_amd.max_ext = 0x80000007;
    FakeMachine no_affinity;
    no_affinity.affinity_works = false;
    for (FakeMachine *machine : {&no_leaves, &old_amd, &no_affinity}) {
        machine->allowed = {0, 1, 2, 3};
        // The single processor described is the one the thread is on at construction, not the
        // first allowed one.
        machine->current = 2;
        vko::ProcessorInfo info(*machine);
        EXPECT_TRUE(info.degraded);
        ASSERT_EQ(info.logical_processors.size(), 1u);
        EXPECT_EQ(info.logical_processors[0].cpu, 2);
        EXPECT_EQ(info.cores.size(), 1u);
        EXPECT_EQ(info.packages.size(), 1u);
        EXPECT_NE(info.description.find(" (1 core)"), std::string::npos) << info.description;
    }
}

class TimerCore : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the unique name into this array, so it cannot be a string literal.
        char pattern[] = "/tmp/vko_timer_core_XXXXXX";
        dir = mkdtemp(pattern);
    }
    void TearDown() override
    {
        // The lock files must go first because rmdir only removes an empty directory. Names that
        // were never created just fail to unlink.
        for (int i = 0; i < 4; ++i)
            unlink((dir + "/VeskoTimerAffinity_" + std::to_string(i) + ".lock").c_str());
        rmdir(dir.c_str());
    }
    std::string dir;
};

TEST_F(TimerCore, TakesTheFirstCoreNoOtherProcessHolds)
{
    FakeMachine machine;
    machine.allowed = {0, 1, 2, 3};
    // Processors 0 and 1 form core 0, and 2 and 3 form core 1. With core 0 held, the first
    // processor of core 1 is number 2.
    machine.topologies = {{0, {0, 0, 0, 0}}, {1, {0, 0, 0, 0}}, {2, {0, 1, 0, 0}}, {3, {0, 1, 0, 0}}};
    machine.claim_dir = dir;
    ASSERT_TRUE(vko::platform::claim_lock_file(dir, "VeskoTimerAffinity_0")); // another holder of core 0

    vko::ProcessorInfo info(machine);
    EXPECT_TRUE(info.timer_affinity_mask() == vko::platform::CpuMask::single(2));
    // A second attempt to claim would find both cores taken and give processor 0, so this shows
    // the first choice is remembered.
    EXPECT_TRUE(info.timer_affinity_mask() == vko::platform::CpuMask::single(2)); // kept

    // A second instance finds both cores taken and falls back to processor 0.
    vko::ProcessorInfo other(machine);
    machine.pinned = 0;
    EXPECT_TRUE(other.timer_affinity_mask() == vko::platform::CpuMask::single(0));
}

} // namespace
