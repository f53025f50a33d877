/*
 * Hands out counted collision contexts for boxes and drops those whose count is back at 0. The
 * slicer owns each context; a caller gets a raw pointer with one count already taken.
 */
#include "particlesystem/worldslicer.h"

#include "veskox/utility/error.h"

namespace effects_tng {

namespace {

// Effect tools match the count check by this source and line.
constexpr const char *SOURCE = "engine/application/source/particlesystem/worldslicer";
constexpr int REFCOUNT_LINE = 130;

} // namespace

void CollisionContext::release()
{
    // fetch_sub returns the old count: from 1 the result is 0 and passes, from 0 it is -1 and
    // raises.
    if (_refcount.fetch_sub(1) - 1 < 0)
        vko::raise_assertion(SOURCE, REFCOUNT_LINE, "_refcount >= 0", "");
}

WorldSlicer::WorldSlicer() = default;
WorldSlicer::~WorldSlicer() = default;

void WorldSlicer::age(float)
{
    std::erase_if(_grabs, [](const std::unique_ptr<CollisionContext> &grab) { return grab->refcount() <= 0; });
}

void WorldSlicer::clear() { _grabs.clear(); }

CollisionContext *WorldSlicer::grab(const Vec4 &box_min, const Vec4 &box_max, bool backfacing)
{
    CollisionContext &grabbed = *_grabs.emplace_back(std::make_unique<CollisionContext>(box_min, box_max, backfacing));
    grabbed.retain();
    return &grabbed;
}

} // namespace effects_tng
