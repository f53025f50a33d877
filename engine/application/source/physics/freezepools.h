#pragma once

// The frustum freeze pools: named budgets of units that may stay awake
// outside the view. The registry is program-wide; the physics settings
// replace its pools when they name any.

#include "veskox/collections/symboltable.h"
#include "veskox/utility/singleton.h"

#include <cfloat>
#include <cstdint>
#include <memory>
#include <vector>

namespace vko {

class Node;

struct FrustumFreezePool {
    idstring name;
    int32_t size = 15;
    int32_t low_size = 15;
    int32_t high_size = 15;
    bool keep_awake = false;
    // The units' bookkeeping.
    int32_t current_size = 15;
    float distance = FLT_MAX;
    int32_t counters[2] = {0, 0};
};

class FreezePools : public AutoCreatedSingleton<FreezePools> {
public:
    // Made on first use with the one pool "default" (15, not kept awake).
    FreezePools();

    const std::vector<std::unique_ptr<FrustumFreezePool>> &pools() const { return _pools; }
    void clear() { _pools.clear(); }
    void add(const FrustumFreezePool &pool);

private:
    std::vector<std::unique_ptr<FrustumFreezePool>> _pools;
};

// Replaces every pool, "default" too, with the element's "pool" children.
void read_frustum_freeze_pools(const Node &node);

} // namespace vko
