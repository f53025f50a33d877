// The culling traversal and its light assignment against their yardsticks,
// in one run:
// - one view over 20,000 entries against a plain loop of the same sphere
//   and box tests over the same boxes (aim 1.1x);
// - the World's octree of the same boxes with a quarter in view against
//   Bullet's btDbvt::collideKDOP over the same boxes and planes (aim 1.1x);
// - lights for 5,000 lit entries among 500 lights against testing every
//   pair (aim at least 5x faster);
// - the radix sort of 10,000 floats against std::sort (aim faster).

#include "scene/cullingmanager.h"
#include "scene/scenemodel.h"
#include "world/cullingoctree.h"
#include "world/unit.h"

#include "veskox/math/geometry.h"
#include "veskox/render/lightsorter.h"
#include "veskox/scene/light.h"
#include "veskox/scene/lightset.h"
#include "veskox/script/garbagecollector.h"
#include "veskox/utility/radixsorter.h"

#include <BulletCollision/BroadphaseCollision/btDbvt.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <memory>
#include <random>
#include <vector>

namespace {

using vko::Vector3;

constexpr int ENTRIES = 20000;

// The smallest renderable the traversal can work on: a box centred on its own origin, placed by
// translation alone, that draws nothing.
struct Box : vko::RenderableObject3D {
    Box(const Vector3 &at, const Vector3 &half)
    {
        bounds.min = -half;
        bounds.max = half;
        // The half diagonal, so the sphere encloses the whole box: half extents of 3, 4 and 12
        // give a radius of 13.
        bounds.radius = half.length();
        bounds.flags = vko::BoundingVolume::BOX_VALID | vko::BoundingVolume::SPHERE_VALID;
        set_local_position(at);
        // Brought up to date once here, because world_matrix is read later and no timed loop moves
        // a box.
        update_world_transform();
    }
    const vko::BoundingVolume &local_bounding_volume() const override { return bounds; }
    void render(vko::RenderDevice *) override {}
    vko::BoundingVolume bounds;
};

struct Placed {
    Vector3 at;
    Vector3 half;
};

// Boxes over 20,000 units across, flat in z as a level's are.
std::vector<Placed> scene_boxes(int n)
{
    // The fixed seed gives every caller asking for the same n the same boxes, which the
    // comparisons rest on. The sizes are half extents, so a box is 10 to 200 units along each
    // side.
    std::mt19937 random(146);
    std::uniform_real_distribution<float> place(-10000, 10000), height(-500, 500), size(5, 100);
    std::vector<Placed> boxes;
    for (int i = 0; i < n; ++i)
        boxes.push_back({Vector3(place(random), place(random), height(random)),
                         Vector3(size(random), size(random), size(random))});
    return boxes;
}

// A perspective view from the middle of the scene, 90 degrees wide.
std::array<vko::Plane, 6> wide_view()
{
    // Each plane is a point and a normal facing into the view, so a point is inside where its
    // offset from the plane's point, dotted with the normal, is not negative. The normals must
    // have unit length, since these dot products are compared with radii.
    const Vector3 eye(0, 0, 0), f(1, 0, 0), r(0, -1, 0), u(0, 0, 1);
    const float c = std::cos(0.785f), s = std::sin(0.785f);
    // Near and far lie 10 and 8,000 units along f. The side planes stand at 45 degrees: (100, 0,
    // 0) scores about 70.7 against the third plane and is inside, while (100, 200, 0) scores about
    // -70.7 and is out. The last two planes keep heights within 0.75 of the distance forward; 0.8
    // and 0.6 already make a unit normal.
    return {{{eye + f * 10.0f, f},
             {eye + f * 8000.0f, -f},
             {eye, r * c + f * s},
             {eye, r * -c + f * s},
             {eye, u * 0.8f + f * 0.6f},
             {eye, u * -0.8f + f * 0.6f}}};
}

// The quarter x > 0, y > 0 of the scene, all heights.
std::array<vko::Plane, 6> quarter_view()
{
    // Three pairs of facing planes. The pair in z culls nothing, as centres stay within 500 of
    // zero height and half extents within 100. About a quarter of the centres lie inside, and
    // boxes that reach across x = 0 or y = 0 are added to those.
    return {{{Vector3(0, 0, 0), Vector3(1, 0, 0)},
             {Vector3(10000, 0, 0), Vector3(-1, 0, 0)},
             {Vector3(0, 0, 0), Vector3(0, 1, 0)},
             {Vector3(0, 10000, 0), Vector3(0, -1, 0)},
             {Vector3(0, 0, -5000), Vector3(0, 0, 1)},
             {Vector3(0, 0, 5000), Vector3(0, 0, -1)}}};
}

using vko::dot;

// ---- one view over a flat list

struct FlatScene {
    // The boxes are all made before any joins the group; the deque keeps their addresses fixed for
    // the group's pointers.
    explicit FlatScene(const std::vector<Placed> &placed)
    {
        for (const Placed &p : placed)
            boxes.emplace_back(p.at, p.half);
        group = manager.create_group(nullptr, 1, true, nullptr, nullptr);
        for (Box &box : boxes)
            group->add(&box);
    }
    // The group must go while the manager that made it and the boxes added to it are still alive.
    ~FlatScene() { group.reset(); }
    std::deque<Box> boxes;
    vko::CullingManager manager;
    std::unique_ptr<vko::CullingGroup> group;
};

void TraversalOfAFlatList(benchmark::State &state)
{
    FlatScene scene(scene_boxes(ENTRIES));
    const auto planes = wide_view();
    std::vector<vko::Renderable *> out;
    for (auto _ : state) {
        out.clear();
        // The flags are 0, without ASSIGN_LIGHTS, so this times culling alone; light assignment
        // has its own benchmark below.
        scene.manager.traverse(out, {planes.data(), nullptr}, 0, false);
        benchmark::DoNotOptimize(out.data());
    }
    // The number kept by the last iteration. The plain loop reports the same counter, so a
    // difference between the two shows that they did not do the same work.
    state.counters["kept"] = double(out.size());
}
BENCHMARK(TraversalOfAFlatList)->Unit(benchmark::kMicrosecond);

// The same tests, written out over a plain array of the same boxes: the
// sphere against the planes, the oriented box where it straddles one.
void PlainLoopOfTheSameTests(benchmark::State &state)
{
    struct Entry {
        Vector3 centre;
        float radius;
        vko::Matrix4 transform;
        Vector3 half;
        void *object;
    };
    const std::vector<Placed> placed = scene_boxes(ENTRIES);
    std::vector<Entry> entries;
    for (const Placed &p : placed) {
        // The matrix holds only a translation, yet the box test below goes through its rows as it
        // would for a rotated box, so the arithmetic is that of the general case.
        vko::Matrix4 m;
        m.set_translation(p.at);
        entries.push_back({p.at, p.half.length(), m, p.half, nullptr});
    }
    const auto planes = wide_view();
    std::vector<void *> out;
    for (auto _ : state) {
        out.clear();
        for (Entry &e : entries) {
            bool culled = false, straddles = false;
            for (const vko::Plane &plane : planes) {
                // The signed distance of the centre plus the radius. With a radius of 10, a centre
                // 12 behind the plane gives -2 and is culled; 4 behind gives 6 and asks for the
                // box test; 4 in front gives 14 and needs none, because a box whose centre is in
                // front cannot lie wholly behind.
                const float d = dot(plane.normal, e.centre - plane.point) + e.radius;
                if (d < 0) {
                    culled = true;
                    break;
                }
                straddles = straddles || d < e.radius;
            }
            if (!culled && straddles) {
                const Vector3 centre = e.transform.transform_point(Vector3());
                // The rows scaled by the half extents are the box's three half axes in world
                // space.
                const Vector3 a0 = e.transform.row(0) * e.half.x, a1 = e.transform.row(1) * e.half.y,
                              a2 = e.transform.row(2) * e.half.z;
                // All six planes are tried again, not just the straddled one, since the sphere
                // pass remembers only that some plane was straddled.
                for (const vko::Plane &plane : planes) {
                    const Vector3 &n = plane.normal;
                    // How far the box extends from its centre along the normal. Half extents of 3,
                    // 4 and 12 against a normal of (0.6, 0.8, 0) reach 1.8 + 3.2 = 5, where the
                    // sphere reaches 13. A centre 8 behind therefore passes the sphere test and
                    // fails here, with -8 + 5 = -3.
                    const float reach = std::fabs(dot(n, a0)) + std::fabs(dot(n, a1)) + std::fabs(dot(n, a2));
                    if (dot(n, centre - plane.point) + reach <= 0) {
                        culled = true;
                        break;
                    }
                }
            }
            if (!culled)
                out.push_back(&e);
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["kept"] = double(out.size());
}
BENCHMARK(PlainLoopOfTheSameTests)->Unit(benchmark::kMicrosecond);

// ---- the octree against Bullet's tree

struct OctreeScene {
    // Every box gets a unit, a scene model and a group of its own, so the octree has 20,000
    // separate units to sort. The group takes its box before it is moved into the scene model, and
    // the unit joins the octree only once its model is filled.
    explicit OctreeScene(const std::vector<Placed> &placed) : octree(manager)
    {
        for (const Placed &p : placed) {
            auto unit = std::make_unique<vko::Unit>();
            unit->set_scene_model(std::make_unique<ps3_name_collision::SceneModel>());
            auto box = std::make_shared<Box>(p.at, p.half);
            auto group = manager.create_group(nullptr, 1, true, nullptr, nullptr);
            group->add(box.get());
            unit->scene_model()->own(box);
            unit->scene_model()->add_graphic_group(vko::idstring(), std::move(group), true);
            units.push_back(std::move(unit));
            octree.add_unit(*units.back());
        }
        // Built once, after the last unit is in, so the cost of building stays out of the timing.
        octree.build_tree();
    }
    ~OctreeScene()
    {
        // The units go first, while the octree and the manager still exist. Emptying the main
        // queue here then makes sure that deletions put off until later also happen before those
        // two are destroyed.
        units.clear();
        vko::GarbageCollector::instance().main_queue().delete_all();
    }
    vko::CullingManager manager;
    ::CullingOctree octree;
    std::vector<std::unique_ptr<vko::Unit>> units;
};

void TraversalThroughTheOctree(benchmark::State &state)
{
    OctreeScene scene(scene_boxes(ENTRIES));
    const auto planes = quarter_view();
    std::vector<vko::Renderable *> out;
    for (auto _ : state) {
        out.clear();
        // The same call as for the flat list, but with the quarter view, so this time is to be
        // read against Bullet's below and not against the flat list's.
        scene.manager.traverse(out, {planes.data(), nullptr}, 0, false);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["kept"] = double(out.size());
}
BENCHMARK(TraversalThroughTheOctree)->Unit(benchmark::kMicrosecond);

// Bullet calls Process for each leaf its query accepts. The leaves carry null data, so only the
// length of the output means anything; out must be set before the query runs.
struct Leaves : btDbvt::ICollide {
    void Process(const btDbvtNode *leaf) override { out->push_back(leaf->data); }
    std::vector<void *> *out;
};

void BulletDbvtCollideKDOP(benchmark::State &state)
{
    btDbvt tree;
    for (const Placed &p : scene_boxes(ENTRIES)) {
        const Vector3 low = p.at - p.half, high = p.at + p.half;
        tree.insert(btDbvtVolume::FromMM(btVector3(low.x, low.y, low.z), btVector3(high.x, high.y, high.z)), nullptr);
    }
    // Rebuilds the tree from all its leaves, so that Bullet is measured on an optimised tree and
    // not on the one that insertion order left behind. This is also outside the timing.
    tree.optimizeTopDown();
    const auto planes = quarter_view();
    btVector3 normals[6];
    btScalar offsets[6];
    for (int i = 0; i < 6; ++i) {
        normals[i] = btVector3(planes[i].normal.x, planes[i].normal.y, planes[i].normal.z);
        // Bullet takes a plane as a normal and an offset, with the inside where dot(normal, x) +
        // offset is not negative. The plane at x = 10000 facing -x gets an offset of 10000, so x =
        // 9000 scores 1000 and x = 11000 scores -1000.
        offsets[i] = -dot(planes[i].normal, planes[i].point);
    }
    std::vector<void *> out;
    Leaves leaves;
    leaves.out = &out;
    for (auto _ : state) {
        out.clear();
        btDbvt::collideKDOP(tree.m_root, normals, offsets, 6, leaves);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["kept"] = double(out.size());
}
BENCHMARK(BulletDbvtCollideKDOP)->Unit(benchmark::kMicrosecond);

// ---- lights

constexpr int LIGHTS = 500, LIT = 5000;

// Both light benchmarks build this scene from the same seed, so they work on the same lights and
// entries. Everything lies at height 0, which leaves x and y to tell the pairs apart.
struct LitScene {
    LitScene()
    {
        std::mt19937 random(7);
        std::uniform_real_distribution<float> place(-10000, 10000), range(100, 800), size(5, 60);
        for (int i = 0; i < LIGHTS; ++i) {
            vko::Light &light = lights.emplace_back();
            light.set_color(Vector3(1, 1, 1));
            light.set_far_range(range(random));
            light.set_local_position(Vector3(place(random), place(random), 0));
            light.update_animation();
            set.add_light(&light);
        }
        for (int i = 0; i < LIT; ++i) {
            const float s = size(random);
            boxes.emplace_back(Vector3(place(random), place(random), 0), Vector3(s, s, s));
            // Box and sorter point at each other, so both live in deques, where adding more does
            // not move them.
            sorters.emplace_back(&boxes.back());
            boxes.back().set_light_sorter(&sorters.back());
        }
        group = manager.create_group(nullptr, 1, true, nullptr, nullptr);
        for (Box &box : boxes)
            manager.object_interface().add_object(&manager.root_pass_list(), &box, group.get(), 1, false, true);
        // Makes the light boxes once, before any timing. The traversal and the pair test both
        // start from them, and neither is charged for making them.
        manager.update(set, no_cubes);
    }
    ~LitScene() { group.reset(); }
    std::deque<vko::Light> lights;
    vko::LightSet set, no_cubes;
    std::deque<Box> boxes;
    std::deque<vko::LightSorter> sorters;
    vko::CullingManager manager;
    std::unique_ptr<vko::CullingGroup> group;
};

void LightsBySortAndSweep(benchmark::State &state)
{
    LitScene scene;
    std::vector<vko::Renderable *> out;
    for (auto _ : state) {
        out.clear();
        // No view planes are passed, only the flag that asks for lights. The results land in the
        // entries' sorters, which is why a sorter is observed below and not the output list.
        scene.manager.traverse(out, {}, vko::CullingManager::ASSIGN_LIGHTS, false);
        benchmark::DoNotOptimize(scene.sorters.front().light_count);
    }
    // The lights chosen over all entries, at most eight each and so at most 40,000. Equal totals
    // here and in the pair test suggest that both chose alike.
    size_t lit = 0;
    for (const vko::LightSorter &sorter : scene.sorters)
        lit += sorter.light_count;
    state.counters["lights"] = double(lit);
}
BENCHMARK(LightsBySortAndSweep)->Unit(benchmark::kMicrosecond);

// Every light box against every entry's box, then the same weighing and
// choice of the eight best.
void LightsByTestingEveryPair(benchmark::State &state)
{
    LitScene scene;
    const std::vector<vko::LightBox> &boxes = scene.manager.light_boxes().ordinary;
    std::vector<vko::Light *> candidates;
    for (auto _ : state) {
        for (vko::LightSorter &sorter : scene.sorters) {
            const Vector3 c = sorter.owner()->world_matrix().translation();
            const float r = sorter.owner()->local_bounding_volume().radius;
            // The entry's box is the cube around its bounding sphere, not its tight box: half
            // extents of 10 give a radius of 17.3 and a cube reaching 17.3 each way.
            const Vector3 max = c + Vector3(r, r, r), min = c - Vector3(r, r, r);
            candidates.clear();
            // Up to 2.5 million pairs per iteration. Boxes that only touch count as overlapping in
            // x but not in y or z.
            for (const vko::LightBox &box : boxes)
                if (max.x >= box.min.x && box.max.x >= min.x && max.y > box.min.y && box.max.y > min.y &&
                    max.z > box.min.z && box.max.z > min.z)
                    candidates.push_back(box.light);
            sorter.candidates.clear();
            sorter.light_count = 0;
            for (vko::Light *light : candidates) {
                const Vector3 to = c - light->world_matrix().translation();
                // Negative when the light is near enough. The squares are summed, not the
                // distances: a far_range_squared of 10000 and a squared_radius of 2500 reach to
                // about 111.8, so a light 120 away gives 14400 - 12500 = 1900 and is passed over.
                const float reach = dot(to, to) - (light->render_derived().far_range_squared + sorter.squared_radius());
                // The sign is turned so that near and bright lights weigh more: a reach of -2500
                // at an intensity of 2 weighs 5000.
                if (reach < 0)
                    sorter.candidates.push_back({light, -light->render_derived().total_intensity * reach});
            }
            // An insertion sort, heaviest first: weights 3, 5, 4 become 5, 4, 3. The strict
            // compare leaves equal weights in the order they were found, which decides who gets
            // the last of the eight places on a tie.
            for (size_t i = 1; i < sorter.candidates.size(); ++i) { // as the traversal orders them
                const vko::LightSorter::Candidate taken = sorter.candidates[i];
                size_t j = i;
                for (; j > 0 && sorter.candidates[j - 1].weight < taken.weight; --j)
                    sorter.candidates[j] = sorter.candidates[j - 1];
                sorter.candidates[j] = taken;
            }
            for (const auto &candidate : sorter.candidates)
                if (sorter.light_count < vko::LightSorter::MAX_LIGHTS)
                    sorter.lights[sorter.light_count++] = candidate.light;
        }
        benchmark::DoNotOptimize(scene.sorters.front().light_count);
    }
    size_t lit = 0;
    for (const vko::LightSorter &sorter : scene.sorters)
        lit += sorter.light_count;
    state.counters["lights"] = double(lit);
}
BENCHMARK(LightsByTestingEveryPair)->Unit(benchmark::kMicrosecond);

// ---- sorting

std::vector<float> sort_keys()
{
    // The same seed for both sorts, and keys of either sign, so that the radix sort also has to
    // put negative floats in order.
    std::mt19937 random(3);
    std::uniform_real_distribution<float> value(-10000, 10000);
    std::vector<float> keys(10000);
    for (float &key : keys)
        key = value(random);
    return keys;
}

void RadixSortOfTenThousandFloats(benchmark::State &state)
{
    const std::vector<float> keys = sort_keys();
    vko::RadixSorter sorter;
    // The keys are const and the answer is an order of indexes, so every iteration starts from the
    // same unsorted keys.
    for (auto _ : state)
        benchmark::DoNotOptimize(sorter.sort(keys.data(), keys.size()));
}
BENCHMARK(RadixSortOfTenThousandFloats)->Unit(benchmark::kMicrosecond);

// The same answer, an index order, from std::sort.
void StdSortOfTenThousandFloats(benchmark::State &state)
{
    const std::vector<float> keys = sort_keys();
    std::vector<uint32_t> order(keys.size());
    for (auto _ : state) {
        // The order is reset inside the timing; otherwise every iteration after the first would
        // sort indexes already in order.
        for (uint32_t i = 0; i < order.size(); ++i)
            order[i] = i;
        std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return keys[a] < keys[b]; });
        benchmark::DoNotOptimize(order.data());
    }
}
BENCHMARK(StdSortOfTenThousandFloats)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
