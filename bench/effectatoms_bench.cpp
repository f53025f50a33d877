// The effects' per-atom bookkeeping against plain forms of the same work,
// in one run:
// - the cull test of 10,000 atom boxes against four cameras with two
//   occluders each: the far-corner rejection per frustum plane against
//   the eight-corner loop over Eigen's Hyperplane::signedDistance, with
//   identical answers (counted); aim: no slower than the loop;
// - erasing the 10,000 atoms that died in one pass from a container of
//   20,000 (both indexes kept, what the atoms held collected) against a
//   std::vector erase-remove of the same atoms; aim: within 1.5x.

#include "particlesystem/atomcontainer.h"
#include "particlesystem/effectcamera.h"
#include "particlesystem/effectmold.h"

#include <Eigen/Geometry>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

namespace {

using effects_tng::EffectCamera;
using effects_tng::Vec4;

constexpr int BOXES = 10000;
// Limits on squared distance, so the test needs no square root: 100 is a distance of 10 units, 1e8
// one of 10,000.
constexpr float NEAR_SQ = 100.0f;
constexpr float FAR_SQ = 1e8f;

// The fixed start state makes each run draw the same sequence, so every part of the scene depends
// on the order of the draws before it.
struct Lcg {
    uint32_t state = 2024;
    float next(float low, float high)
    {
        // The unsigned product wraps modulo 2^32. The shift keeps the top 24 bits, which a float
        // holds exactly, and dividing by 2^24 gives a fraction from 0 up to but not including 1. A
        // shifted value of 8388608 gives 0.5, so next(300, 800) returns 550.
        state = state * 1664525u + 1013904223u;
        return low + (high - low) * static_cast<float>(state >> 8) / 16777216.0f;
    }
    vko::Vector3 direction() { return vko::Vector3(next(-1, 1), next(-1, 1), next(-1, 1)).normalized(); }
};

// Four cameras around the origin looking at it through frusta of six
// planes, each with two occluders of five planes; boxes of particles
// scattered around, some seen, some outside, some occluded.
struct Scene {
    std::vector<EffectCamera> cameras;
    // Parallel arrays: entry b of each holds the two opposite corners of box b.
    std::vector<Vec4> low, high;

    Scene()
    {
        Lcg random;
        for (int c = 0; c < 4; ++c) {
            vko::Plane planes[6];
            for (vko::Plane &plane : planes) {
                const vko::Vector3 out = random.direction();
                plane.point = out * random.next(300, 800);
                // The normal points back towards the origin with a tilt. The tilt vector is only
                // 0.2 long, so the origin stays on the positive side of all six planes, which is
                // the side that counts as seen.
                plane.normal = (vko::Vector3() - out + random.direction() * 0.2f).normalized();
            }
            effects_tng::OccluderSet set;
            for (int o = 0; o < 2; ++o) {
                vko::OccluderFrustum volume;
                const vko::Vector3 centre{random.next(-300, 300), random.next(-300, 300), random.next(-300, 300)};
                for (vko::OccluderPlane &plane : volume.planes) {
                    plane.normal = random.direction();
                    // Puts the centre 100 to 300 units behind each plane, on the negative side, so
                    // the centre lies inside all five.
                    plane.d = plane.normal.x * centre.x + plane.normal.y * centre.y + plane.normal.z * centre.z +
                              random.next(100, 300);
                }
                set.volumes.push_back(volume);
            }
            cameras.emplace_back(planes, set, vko::Vector3(random.next(-900, 900), random.next(-900, 900), 300));
        }
        for (int b = 0; b < BOXES; ++b) {
            Vec4 lo, hi;
            for (int k = 0; k < 3; ++k) {
                const float centre = random.next(-900, 900), half = random.next(5, 80);
                lo[k] = centre - half;
                hi[k] = centre + half;
            }
            lo[3] = hi[3] = 0.0f;
            low.push_back(lo);
            high.push_back(hi);
        }
    }
};

const Scene &scene()
{
    static const Scene made;
    return made;
}

// The eight-corner loop over Eigen: each plane a Hyperplane, each corner's
// signed distance taken.
struct EigenCamera {
    Eigen::Vector4f position;
    Eigen::Hyperplane<float, 3> planes[6];
    std::vector<std::array<Eigen::Hyperplane<float, 3>, 5>> occluders;
};

// Converts the planes and positions once, ahead of timing, so that the loop measures only the test
// itself.
std::vector<EigenCamera> eigen_cameras()
{
    std::vector<EigenCamera> out;
    for (const EffectCamera &camera : scene().cameras) {
        EigenCamera e;
        e.position = {camera.position[0], camera.position[1], camera.position[2], 1.0f};
        for (int p = 0; p < 6; ++p) {
            const vko::Plane &plane = camera.planes[p];
            // This constructor takes a normal and a point on the plane and works out the offset
            // itself.
            e.planes[p] = Eigen::Hyperplane<float, 3>(Eigen::Vector3f(plane.normal.x, plane.normal.y, plane.normal.z),
                                                      Eigen::Vector3f(plane.point.x, plane.point.y, plane.point.z));
        }
        for (const vko::OccluderFrustum &volume : camera.occluders.volumes) {
            std::array<Eigen::Hyperplane<float, 3>, 5> planes;
            for (int p = 0; p < 5; ++p) {
                const vko::OccluderPlane &plane = volume.planes[p];
                // This one takes the offset directly. Eigen's plane is n.x + offset = 0 while the
                // occluder's is n.x = d, hence the minus sign.
                planes[p] = Eigen::Hyperplane<float, 3>(
                    Eigen::Vector3f(plane.normal.x, plane.normal.y, plane.normal.z), -plane.d);
            }
            e.occluders.push_back(planes);
        }
        out.push_back(e);
    }
    return out;
}

// Returns true when a distance limit is broken for one camera, or when every camera either rejects
// the box by its frustum or has it hidden by an occluder. The first camera that sees the box
// settles the answer as false.
bool eigen_culled(const std::vector<EigenCamera> &cameras, const Vec4 &low, const Vec4 &high)
{
    const Eigen::Vector4f lo(low[0], low[1], low[2], low[3]), hi(high[0], high[1], high[2], high[3]);
    for (const EigenCamera &camera : cameras) {
        // Per axis, how far the camera lies outside the box, or 0 within its extent: for a box
        // from 20 to 30, a camera at 5 gives 15 and one at 25 gives 0.
        const Eigen::Vector4f gap = (lo - camera.position).cwiseMax(camera.position - hi).cwiseMax(0.0f);
        const float far_sq = std::max((lo - camera.position).squaredNorm(), (hi - camera.position).squaredNorm());
        if (far_sq < NEAR_SQ || gap.squaredNorm() > FAR_SQ)
            return true;
    }
    const Eigen::Vector3f centre = (lo.head<3>() + hi.head<3>()) * 0.5f, half = (hi.head<3>() - lo.head<3>()) * 0.5f;
    // Half the diagonal, the radius of the sphere around the box: a 6 by 8 by 0 box gives 5.
    const float radius = (hi.head<3>() - lo.head<3>()).norm() * 0.5f;
    Eigen::Vector3f corners[8];
    // The three low bits of i pick the signs of x, y and z: i = 5 gives +x, -y, +z.
    for (int i = 0; i < 8; ++i)
        corners[i] = centre + Eigen::Vector3f(i & 1 ? half.x() : -half.x(), i & 2 ? half.y() : -half.y(),
                                              i & 4 ? half.z() : -half.z());
    for (const EigenCamera &camera : cameras) {
        bool rejected = false;
        for (const Eigen::Hyperplane<float, 3> &plane : camera.planes) {
            // One plane must have all eight corners on its non-positive side to reject the box.
            // Corners that are out by different planes don't add up, so a box near a frustum edge
            // can be kept though no part of it is inside.
            bool all_out = true;
            for (const Eigen::Vector3f &corner : corners)
                all_out = all_out && plane.signedDistance(corner) <= 0.0f;
            if (all_out) {
                rejected = true;
                break;
            }
        }
        if (rejected)
            continue;
        bool hidden = false;
        for (const auto &volume : camera.occluders) {
            bool inside = true;
            for (const Eigen::Hyperplane<float, 3> &plane : volume) {
                // The sphere spares most corner work. With radius 5, a distance of -6 is wholly
                // inside this plane and moves on to the next, and 7 is wholly outside and rules
                // the volume out. A distance of 2 is undecided, so all corners are tested against
                // all five planes, which settles the volume and ends the loop.
                const float v = plane.signedDistance(centre);
                if (v <= -radius)
                    continue;
                if (v > radius) {
                    inside = false;
                    break;
                }
                for (const Eigen::Hyperplane<float, 3> &each : volume)
                    for (const Eigen::Vector3f &corner : corners)
                        inside = inside && each.signedDistance(corner) <= 0.0f;
                break;
            }
            // A single volume must contain the whole box; two that cover it only between them
            // don't hide it.
            if (inside) {
                hidden = true;
                break;
            }
        }
        if (!hidden)
            return false;
    }
    return true;
}

int engine_culled_count()
{
    const Scene &s = scene();
    int culled = 0;
    for (int b = 0; b < BOXES; ++b)
        culled += effects_tng::box_culled(s.cameras, s.low[b], s.high[b], NEAR_SQ, FAR_SQ) ? 1 : 0;
    return culled;
}

void BM_CullBoxesFarCorner(benchmark::State &state)
{
    int culled = 0;
    for (auto _ : state) {
        culled = engine_culled_count();
        benchmark::DoNotOptimize(culled);
    }
    // The comparison runs after the timed loop, so it adds nothing to the measured time.
    const Scene &s = scene();
    const std::vector<EigenCamera> peer = eigen_cameras();
    int differing = 0;
    for (int b = 0; b < BOXES; ++b)
        differing += effects_tng::box_culled(s.cameras, s.low[b], s.high[b], NEAR_SQ, FAR_SQ) !=
                     eigen_culled(peer, s.low[b], s.high[b]);
    state.counters["culled"] = culled;
    state.counters["differing"] = differing;
    state.SetItemsProcessed(state.iterations() * BOXES);
}

void BM_CullBoxesEigenEightCorners(benchmark::State &state)
{
    const Scene &s = scene();
    const std::vector<EigenCamera> cameras = eigen_cameras();
    int culled = 0;
    for (auto _ : state) {
        // Reset each pass, so the counter reports one pass and not the sum over iterations.
        culled = 0;
        for (int b = 0; b < BOXES; ++b)
            culled += eigen_culled(cameras, s.low[b], s.high[b]) ? 1 : 0;
        benchmark::DoNotOptimize(culled);
    }
    state.counters["culled"] = culled;
    state.SetItemsProcessed(state.iterations() * BOXES);
}

// 20,000 atoms of 10,000 effects, two each; every other effect dies whole.
constexpr int ATOMS = 20000;
// Atoms are made with effect_id i / 2, so atoms 0 and 1 die, 2 and 3 stay, and so on: 10,000 of
// 20,000.
bool dies(const effects_tng::AtomInstance &atom) { return atom.effect_id % 2 == 0; }

void BM_EraseDeadAtomsContainer(benchmark::State &state)
{
    // Static, so the mold outlives all the atoms that are given its address.
    static const effects_tng::AtomMold mold;
    for (auto _ : state) {
        state.PauseTiming();
        // Erasing uses the container up, so each iteration builds a fresh one with the timer
        // paused.
        auto atoms = std::make_unique<effects_tng::AtomContainer>();
        for (int i = 0; i < ATOMS; ++i)
            atoms->add(std::make_unique<effects_tng::AtomInstance>(i / 2, &mold));
        state.ResumeTiming();
        atoms->erase_if(dies);
        benchmark::DoNotOptimize(atoms->atoms().size());
        state.PauseTiming();
        // Destroys the survivors while the timer is paused, leaving only the erase in the
        // measurement.
        atoms.reset();
        state.ResumeTiming();
    }
    // Counts the 10,000 erased atoms per iteration, not the 20,000 held.
    state.SetItemsProcessed(state.iterations() * ATOMS / 2);
}

void BM_EraseDeadAtomsVectorEraseRemove(benchmark::State &state)
{
    static const effects_tng::AtomMold mold;
    for (auto _ : state) {
        state.PauseTiming();
        auto atoms = std::make_unique<std::vector<std::unique_ptr<effects_tng::AtomInstance>>>();
        for (int i = 0; i < ATOMS; ++i)
            atoms->push_back(std::make_unique<effects_tng::AtomInstance>(i / 2, &mold));
        state.ResumeTiming();
        // Survivors move forward in order over the dead, and erase then drops the tail. The dead
        // atoms are freed within the timed part, during either step.
        atoms->erase(std::remove_if(atoms->begin(), atoms->end(),
                                    [](const std::unique_ptr<effects_tng::AtomInstance> &atom) { return dies(*atom); }),
                     atoms->end());
        benchmark::DoNotOptimize(atoms->size());
        state.PauseTiming();
        atoms.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * ATOMS / 2);
}

} // namespace

BENCHMARK(BM_CullBoxesFarCorner)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CullBoxesEigenEightCorners)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EraseDeadAtomsContainer)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EraseDeadAtomsVectorEraseRemove)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
