#pragma once

// What an instanced draw tells a renderer about its instances, in the
// order the renderer asks: instances in the draw, draws per instance (1),
// indices per instance and the mesh's vertex count.

#include <cstdint>

namespace vko {

class InstanceSP {
public:
    virtual ~InstanceSP() = default;

    virtual uint32_t query_0() = 0;
    virtual uint32_t query_1() = 0;
    virtual uint32_t query_2() = 0;
    virtual uint32_t query_3() = 0;
};

} // namespace vko
