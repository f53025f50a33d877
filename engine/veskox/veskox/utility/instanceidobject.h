#pragma once

// A number per object of a family, from one process-wide counter per
// family, so that caches can tell objects apart even when an address is
// reused. A copy is a new object and takes a new number.

#include <atomic>
#include <cstdint>

namespace vko {

template <class Family> class InstanceIdObject {
public:
    InstanceIdObject() : _instance_id(next()) {}
    InstanceIdObject(const InstanceIdObject &) : _instance_id(next()) {}
    InstanceIdObject &operator=(const InstanceIdObject &) { return *this; }

    uint32_t instance_id() const { return _instance_id; }

private:
    static uint32_t next()
    {
        static std::atomic<uint32_t> counter{0};
        return ++counter;
    }

    uint32_t _instance_id;
};

} // namespace vko
