#pragma once

// The processors the program runs on: vendor, brand, instruction-set features
// and the topology of packages, cores and logical processors with their
// affinity masks. Created on first use and kept for the rest of the run.

#include "platform/cpuinfo.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vko {

class ProcessorInfo {
public:
    using Mask = platform::CpuMask;

    struct Package {
        Mask mask;
        uint32_t index = 0;
        uint8_t id = 0;
        std::vector<uint32_t> logical_processors;
        std::vector<uint32_t> cores;
    };
    struct Core {
        Mask mask;
        uint32_t index = 0;
        uint8_t id = 0;
        uint32_t package = 0;
        std::vector<uint32_t> logical_processors;
    };
    struct LogicalProcessor {
        Mask mask;              // its own processor alone
        uint32_t index = 0;
        uint8_t apic_id = 0;
        uint8_t node = 0;       // level-2 cache domain, or the NUMA node (AMD)
        uint32_t core = 0;
        uint32_t package = 0;
        int cpu = 0;            // the kernel's number of the processor
    };

    // Detects the machine through the probe. A processor the engine cannot
    // read (no CPUID leaves, an AMD part without leaf 0x80000008, no
    // affinity mask) is described as one logical processor, so the engine
    // runs with one worker instead of refusing to start.
    explicit ProcessorInfo(platform::ProcessorProbe &probe = platform::system_processor_probe());

    // The process-wide instance, created on first use.
    static ProcessorInfo &instance();

    uint32_t current_logical_processor() const;
    uint32_t current_core() const;
    // The mask on which the engine's clock is read: the first logical
    // processor of the first core no other process on the machine has
    // claimed; processor 0 when none can be claimed. Chosen once.
    Mask timer_affinity_mask();

    std::string vendor;
    std::string brand;
    std::string description;
    Mask process_affinity_mask;
    Mask system_affinity_mask;
    std::map<std::string, std::string> features;     // "HAS_SSE" -> "yes"/"no"
    std::map<std::string, std::string> properties;   // "Available LP"
    std::vector<std::string> present_features;
    std::vector<Package> packages;
    std::vector<Core> cores;
    std::vector<LogicalProcessor> logical_processors;
    bool degraded = false;

private:
    void detect();
    void add_logical_processor(int cpu, uint8_t apic_id, uint8_t package_id, uint8_t core_id, uint8_t node);
    void record_feature(const std::string &name, bool present);
    void build_description();

    platform::ProcessorProbe &_probe;
    std::once_flag _timer_once;
    Mask _timer_mask;
};

} // namespace vko
