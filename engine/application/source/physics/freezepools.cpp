/*
 * Builds freeze pools and loads them from a settings node. Loading clears the shared registry,
 * then adds one pool for each "pool" child in node order, so a node without such children leaves
 * it empty. Pools with the same name are all kept.
 */
#include "physics/freezepools.h"

#include "veskox/config/node.h"

namespace vko {

namespace {

constexpr int32_t DEFAULT_POOL_SIZE = 15;

FrustumFreezePool make_pool(idstring name, int32_t size, int32_t low_size, int32_t high_size, bool keep_awake)
{
    FrustumFreezePool pool;
    pool.name = name;
    pool.size = size;
    pool.low_size = low_size;
    pool.high_size = high_size;
    pool.keep_awake = keep_awake;
    pool.current_size = size;
    return pool;
}

} // namespace

FreezePools::FreezePools()
{
    add(make_pool(idstring("default"), DEFAULT_POOL_SIZE, DEFAULT_POOL_SIZE, DEFAULT_POOL_SIZE, false));
}

void FreezePools::add(const FrustumFreezePool &pool) { _pools.push_back(std::make_unique<FrustumFreezePool>(pool)); }

void read_frustum_freeze_pools(const Node &node)
{
    FreezePools &registry = *FreezePools::instance();
    registry.clear();
    for (const Node &child : node.children()) {
        if (child.name() != idstring("pool"))
            continue;
        idstring name("default");
        child.read_idstring(name, idstring("name"));
        // size is read before the other two because it is their fallback: size 20 with only
        // high_size 30 given makes low_size 20.
        int32_t size = DEFAULT_POOL_SIZE;
        child.read_int(size, idstring("size"));
        int32_t high_size = size;
        child.read_int(high_size, idstring("high_size"));
        int32_t low_size = size;
        child.read_int(low_size, idstring("low_size"));
        // A pool read from a node is kept awake unless it says otherwise, unlike the built-in one.
        bool keep_awake = true;
        child.read_bool(keep_awake, idstring("keep_awake"));
        registry.add(make_pool(name, size, low_size, high_size, keep_awake));
    }
}

} // namespace vko
