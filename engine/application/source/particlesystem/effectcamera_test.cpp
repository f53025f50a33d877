// The view tests of atoms against the camera list: distance limits, the
// frustum, occluders, several cameras, and the box test's far-corner
// rejection against the eight corners on random boxes and frusta.

#include "particlesystem/effectcamera.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using effects_tng::EffectCamera;
using effects_tng::OccluderSet;
using effects_tng::Vec4;
using vko::Plane;
using vko::Vector3;

// The largest finite float: as a far limit no finite squared distance compares greater than it, so
// rows that use it leave the far test out of play.
constexpr float NO_LIMIT = 3.4028235e38f;

// A camera at the place looking along +x: its frustum the box from x + 1
// to x + 1000, 500 to either side in y and z.
EffectCamera camera_at(const Vector3 &place, const OccluderSet &occluders = OccluderSet())
{
    // Each entry is a point on the plane and its inward normal. The camera's own place lies
    // outside, since the near plane stands 1 in front of it; (1, 0, 0) gives exactly 0 on that
    // plane and still counts as in for a point.
    const Plane planes[6] = {
        {place + Vector3(1, 0, 0), {1, 0, 0}},      {place + Vector3(1000, 0, 0), {-1, 0, 0}},
        {place + Vector3(0, -500, 0), {0, 1, 0}},   {place + Vector3(0, 500, 0), {0, -1, 0}},
        {place + Vector3(0, 0, -500), {0, 0, 1}},   {place + Vector3(0, 0, 500), {0, 0, -1}},
    };
    return EffectCamera(planes, occluders, place);
}

// The open box 100 <= x <= 200, |y| <= 50, z <= 50.
OccluderSet occluder()
{
    OccluderSet set;
    vko::OccluderFrustum volume;
    // These normals point out of the volume, the opposite of the frustum's, and d carries a sign:
    // {-1, 0, 0} with -100 means -x + 100 <= 0, so x >= 100. With no plane facing -z the volume
    // has no lower end in z.
    const vko::OccluderPlane planes[5] = {
        {{1, 0, 0}, 200}, {{-1, 0, 0}, -100}, {{0, 1, 0}, 50}, {{0, -1, 0}, 50}, {{0, 0, 1}, 50}};
    std::copy(std::begin(planes), std::end(planes), volume.planes);
    set.volumes.push_back(volume);
    return set;
}

TEST(EffectCameras, TheSpawnTestTakesTheFirstLimitsAndAnyCameraThatSees)
{
    const std::vector<EffectCamera> plain{camera_at({})};
    const std::vector<EffectCamera> occluded{camera_at({}, occluder())};
    const std::vector<EffectCamera> occluded_then_plain{camera_at({}, occluder()), camera_at({0, 0, 10})};
    // Shows that a limit of one camera outweighs the sight of another: (150, 0, 0) is 150 * 150 +
    // 1 = 22501 from the first, over 10000, and is culled although the second has it at 10 * 10 +
    // 1 = 101.
    const std::vector<EffectCamera> far_then_near{camera_at({}), camera_at({140, 0, 0})};
    struct Case {
        const char *name;
        // A reference, so the {} of the first row binds a temporary list. Its life is extended to
        // that of the array only because Case is an aggregate initialised with braces; a
        // constructor would leave the reference dangling.
        const std::vector<EffectCamera> &cameras;
        Vec4 point;
        float near_sq, far_sq;
        bool culled;
    } cases[] = {
        {"no camera", {}, {50, 0, 0, 0}, 0, NO_LIMIT, true},
        {"in the frustum", plain, {50, 0, 0, 0}, 0, NO_LIMIT, false},
        {"behind the camera", plain, {-50, 0, 0, 0}, 0, NO_LIMIT, true},
        {"on a plane", plain, {1, 0, 0, 0}, 0, NO_LIMIT, false},
        {"beyond the first camera's far limit", far_then_near, {150, 0, 0, 0}, 0, 100 * 100, true},
        {"within the far limit", far_then_near, {99, 0, 0, 0}, 0, 100 * 100, false},
        {"the extra 1 of the w lanes", plain, {10, 0, 0, 0}, 0, 100, true},
        {"just within it", plain, {9, 0, 0, 0}, 0, 82, false},
        {"within the near limit", plain, {5, 0, 0, 0}, 100, NO_LIMIT, true},
        {"in an occluder", occluded, {150, 0, 0, 0}, 0, NO_LIMIT, true},
        {"beside the occluder", occluded, {150, 60, 0, 0}, 0, NO_LIMIT, false},
        {"occluded, seen by a second camera", occluded_then_plain, {150, 0, 0, 0}, 0, NO_LIMIT, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(effects_tng::spawn_culled(c.cameras, c.point, c.near_sq, c.far_sq), c.culled);
    }
}

// Unlike a point, a box that only touches a frustum plane from outside is culled: the one ending
// at x = 1 has its best corner at 0, which does not count as inside.
TEST(EffectCameras, TheBoxTestRejectsOnlyWhatLiesWhollyOutside)
{
    const std::vector<EffectCamera> plain{camera_at({})};
    const std::vector<EffectCamera> occluded{camera_at({}, occluder())};
    const std::vector<EffectCamera> occluded_then_plain{camera_at({}, occluder()), camera_at({0, 0, 10})};
    struct Case {
        const char *name;
        const std::vector<EffectCamera> &cameras;
        Vec4 low, high;
        float near_sq, far_sq;
        bool culled;
    } cases[] = {
        {"no camera", {}, {40, -5, -5, 0}, {60, 5, 5, 0}, 0, NO_LIMIT, true},
        {"in the frustum", plain, {40, -5, -5, 0}, {60, 5, 5, 0}, 0, NO_LIMIT, false},
        {"straddling the near plane", plain, {-10, -5, -5, 0}, {10, 5, 5, 0}, 0, NO_LIMIT, false},
        {"straddling a side plane", plain, {40, 490, -5, 0}, {60, 510, 5, 0}, 0, NO_LIMIT, false},
        {"behind the camera", plain, {-20, -5, -5, 0}, {-10, 5, 5, 0}, 0, NO_LIMIT, true},
        {"touching a plane from outside", plain, {-20, -5, -5, 0}, {1, 5, 5, 0}, 0, NO_LIMIT, true},
        {"far squared below the near limit", plain, {-1, -1, -1, 0}, {1, 1, 1, 0}, 100, NO_LIMIT, true},
        {"far squared above it", plain, {0, -1, -1, 0}, {10, 1, 1, 0}, 100, NO_LIMIT, false},
        {"near squared beyond the far limit", plain, {500, -5, -5, 0}, {510, 5, 5, 0}, 0, 1000, true},
        {"reaching into the far limit", plain, {20, -5, -5, 0}, {510, 5, 5, 0}, 0, 1000, false},
        {"in an occluder", occluded, {120, -10, -10, 0}, {180, 10, 10, 0}, 0, NO_LIMIT, true},
        {"cut by an occluder's plane", occluded, {90, -10, -10, 0}, {110, 10, 10, 0}, 0, NO_LIMIT, false},
        {"its sphere cut, its corners inside", occluded, {101, -40, -40, 0}, {199, 40, 40, 0}, 0, NO_LIMIT, true},
        {"occluded, seen by a second camera", occluded_then_plain, {120, -10, -10, 0}, {180, 10, 10, 0}, 0,
         NO_LIMIT, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(effects_tng::box_culled(c.cameras, c.low, c.high, c.near_sq, c.far_sq), c.culled);
    }
}

// The eight-corner form, step by step as the test is defined.
bool eight_corner_culled(const std::vector<EffectCamera> &cameras, const Vec4 &lo, const Vec4 &hi, float n, float f)
{
    // The limits of all cameras are checked before any frustum, so one camera's limit culls the
    // box even when an earlier camera in the list would see it.
    for (const EffectCamera &camera : cameras) {
        float near2 = 0, d_lo = 0, d_hi = 0;
        for (int k = 0; k < 4; ++k) {
            // With the box's fourth lane at 0, the 1 here adds 1 to each of the three sums.
            const float c = k < 3 ? camera.position[k] : 1.0f;
            // How far the camera lies outside the box along this axis, 0 when between its sides:
            // for c = 0 and a box from 20 to 510 the gap is 20.
            const float gap = std::max({lo[k] - c, 0.0f, c - hi[k]});
            near2 += gap * gap;
            d_lo += (lo[k] - c) * (lo[k] - c);
            d_hi += (hi[k] - c) * (hi[k] - c);
        }
        // The near limit looks at the low and high corners only, and the larger of the two must be
        // below n; the far limit takes the closest point of the box.
        if (std::max(d_lo, d_hi) < n || near2 > f)
            return true;
    }
    float c[3], h[3], diagonal = 0;
    for (int k = 0; k < 3; ++k) {
        c[k] = (lo[k] + hi[k]) * 0.5f;
        h[k] = (hi[k] - lo[k]) * 0.5f;
        diagonal += (hi[k] - lo[k]) * (hi[k] - lo[k]);
    }
    // Half the diagonal: the radius of the sphere about the centre that passes through the
    // corners.
    const float r = std::sqrt(diagonal) * 0.5f;
    Vector3 corners[8];
    // Bits 0, 1 and 2 of i choose the high side in x, y and z: i = 5 is high x, low y, high z.
    for (int i = 0; i < 8; ++i)
        corners[i] = {i & 1 ? c[0] + h[0] : c[0] - h[0], i & 2 ? c[1] + h[1] : c[1] - h[1],
                      i & 4 ? c[2] + h[2] : c[2] - h[2]};
    for (const EffectCamera &camera : cameras) {
        bool rejected = false;
        for (const Plane &plane : camera.planes) {
            // One plane must have all eight corners at or behind it. A box outside the frustum
            // that no single plane excludes is therefore kept.
            bool all_out = true;
            for (const Vector3 &p : corners) {
                const Vector3 &m = plane.normal;
                all_out = all_out &&
                          m.x * (p.x - plane.point.x) + m.y * (p.y - plane.point.y) + m.z * (p.z - plane.point.z) <= 0;
            }
            rejected = rejected || all_out;
        }
        if (rejected)
            continue;
        bool hidden = false;
        for (const vko::OccluderFrustum &volume : camera.occluders.volumes) {
            bool inside = true;
            for (const vko::OccluderPlane &plane : volume.planes) {
                const float v = plane.normal.x * c[0] + plane.normal.y * c[1] + plane.normal.z * c[2] - plane.d;
                // The sphere is wholly inside this plane, so the corners need no look yet; if this
                // holds for all five planes, inside stays true.
                if (v <= -r)
                    continue;
                if (v > r) {
                    inside = false;
                    break;
                }
                // Planes after this one have not been tried, so the corners are held against all
                // five. For the box from 101 to 199 the radius is about 74.8 and the centre gives
                // 150 - 200 = -50, a cut; its corners reach 199 - 200 = -1 and stay inside.
                for (const vko::OccluderPlane &each : volume.planes)
                    for (const Vector3 &p : corners)
                        inside = inside && each.normal.x * p.x + each.normal.y * p.y + each.normal.z * p.z - each.d <= 0;
                break; // the first plane the sphere cuts leaves it to the corners
            }
            hidden = hidden || inside;
        }
        if (!hidden)
            return false;
    }
    // Also the answer for an empty list, for which neither camera loop runs.
    return true;
}

// A small generator of its own, so that the cases do not move with the
// engine's random state.
struct Lcg {
    uint32_t state;
    float next(float low, float high)
    {
        // Unsigned arithmetic wraps at 32 bits by definition, so the sequence is the same on each
        // platform.
        state = state * 1664525u + 1013904223u;
        // The shift keeps 24 bits, which a float holds exactly; divided by 2^24 they give a
        // fraction from 0 to just under 1.
        return low + (high - low) * static_cast<float>(state >> 8) / 16777216.0f;
    }
    Vector3 direction()
    {
        // Braces fix the order of the three draws from left to right; as plain function arguments
        // their order would be up to the compiler.
        const Vector3 v{next(-1, 1), next(-1, 1), next(-1, 1)};
        return v.normalized();
    }
};

// A frustum of six planes facing a centre at distances 80 to 200, with
// two occluders of five planes each.
EffectCamera random_camera(Lcg &random)
{
    Plane planes[6];
    for (Plane &plane : planes) {
        const Vector3 out = random.direction();
        plane.point = out * random.next(80, 200);
        // The tilt is at most 0.2 against a unit vector, so the normal still faces the origin and
        // the origin lies inside all six planes.
        plane.normal = (Vector3() - out + random.direction() * 0.2f).normalized();
    }
    OccluderSet set;
    for (int o = 0; o < 2; ++o) {
        vko::OccluderFrustum volume;
        const Vector3 centre{random.next(-100, 100), random.next(-100, 100), random.next(-100, 100)};
        for (vko::OccluderPlane &plane : volume.planes) {
            plane.normal = random.direction();
            // Puts the centre 20 to 120 inside each plane, so the volume is never empty, though
            // five random planes may leave it open on a side.
            plane.d = plane.normal.x * centre.x + plane.normal.y * centre.y + plane.normal.z * centre.z +
                      random.next(20, 120);
        }
        set.volumes.push_back(volume);
    }
    return EffectCamera(planes, set, {random.next(-300, 300), random.next(-300, 300), random.next(-300, 300)});
}

TEST(EffectCameras, TheFarCornerAndTheEightCornersAgreeOnRandomBoxesAndFrusta)
{
    Lcg random{12345};
    size_t culled = 0, total = 0;
    for (int round = 0; round < 200; ++round) {
        std::vector<EffectCamera> cameras;
        // Counts down to 0 inclusive, so a round has one to four cameras: round 3 gives four.
        for (int i = round % 4; i >= 0; --i)
            cameras.push_back(random_camera(random));
        for (int b = 0; b < 100; ++b) {
            Vec4 lo, hi;
            for (int k = 0; k < 3; ++k) {
                const float centre = random.next(-250, 250), half = random.next(0, 60);
                lo[k] = centre - half;
                hi[k] = centre + half;
            }
            lo[3] = hi[3] = 0;
            // The near limit is drawn in every fifth round only, so changing that condition shifts
            // all later draws. Round 0 and every 35th after it have both limits.
            const float n = round % 5 == 0 ? random.next(0, 20000) : 0, f = round % 7 == 0 ? 1e5f : NO_LIMIT;
            const bool answer = effects_tng::box_culled(cameras, lo, hi, n, f);
            ASSERT_EQ(answer, eight_corner_culled(cameras, lo, hi, n, f)) << "round " << round << " box " << b;
            culled += answer ? 1 : 0;
            ++total;
        }
    }
    // Agreement means little if nearly all boxes get one answer: of the 20000, more than 2000 and
    // fewer than 18000 must be culled. Changed ranges above may need rebalancing to stay within
    // this.
    EXPECT_GT(culled, total / 10) << "the cases reach both answers";
    EXPECT_LT(culled, total * 9 / 10);
}

} // namespace
