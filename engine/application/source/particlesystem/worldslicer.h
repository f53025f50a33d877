#pragma once

// The world collision triangles that one particle system's atoms collide
// with, grabbed per atom around its place. A grab is a collision context
// counted by the atoms that hold it; the slicer frees the ones nobody
// holds as it ages. The triangles themselves come with the collision
// simulators; until then a grab keeps its box and holds none.

#include "particlesystem/simulatorstate.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace effects_tng {

class CollisionContext {
public:
    CollisionContext(const Vec4 &box_min, const Vec4 &box_max, bool backfacing)
        : _min(box_min), _max(box_max), _backfacing(backfacing) {}
    CollisionContext(const CollisionContext &) = delete;
    CollisionContext &operator=(const CollisionContext &) = delete;

    void retain() { _refcount.fetch_add(1); }
    // Raises when the count goes below 0: a release without its grab.
    void release();
    int32_t refcount() const { return _refcount.load(); }

    const Vec4 &box_min() const { return _min; }
    const Vec4 &box_max() const { return _max; }
    bool backfacing() const { return _backfacing; }

private:
    std::atomic<int32_t> _refcount{0};
    alignas(16) Vec4 _min;
    alignas(16) Vec4 _max;
    bool _backfacing;
};

class WorldSlicer {
public:
    WorldSlicer();
    ~WorldSlicer();
    WorldSlicer(const WorldSlicer &) = delete;
    WorldSlicer &operator=(const WorldSlicer &) = delete;

    // Main thread, the system idle: frees the grabs no atom holds.
    void age(float step);
    void clear();
    // The triangles in the box from min to max, counted once for the
    // caller.
    CollisionContext *grab(const Vec4 &box_min, const Vec4 &box_max, bool backfacing);
    size_t grabs() const { return _grabs.size(); }

private:
    std::vector<std::unique_ptr<CollisionContext>> _grabs;
};

} // namespace effects_tng
