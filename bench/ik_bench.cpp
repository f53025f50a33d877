// The IK modifier's apply over an arm of four links (three iterations, a
// script positioner and rotator: the position solve turning three bones,
// then the end orientation) against a plain Eigen loop of the same solve on
// the same pose, 1,000 applies each. The aim is to stay within 1.5x of the
// plain loop. Beside it, the stand modifier's cost per leg (ray, body
// shift, two-bone solve, re-aim, write) against Bullet's rayTest alone.

#include "animation/animatableset.h"
#include "animation/animatedunit.h"
#include "animation/ikmodifier.h"
#include "animation/standmodifier.h"
#include "physics/slotmask.h"
#include "veskox/config/node.h"
#include "veskox/scene/object3d.h"

#include <Eigen/Geometry>
#include <benchmark/benchmark.h>
#include <btBulletCollisionCommon.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using animation::BonePose;

// Measures two animation modifiers, each beside a simpler yardstick, in batches of 1,000 calls, so
// a time in milliseconds reads as microseconds per call. BenchUnit stands in for the animated
// unit, giving the modifiers named objects and a ground to cast at; Arm and Leg each fill one and
// pair it with a bone set and a starting pose. Each apply works on a fresh copy of that pose, so
// no run starts from an already solved one. The plain solve rebuilds the chain from the same pose,
// turns it in place and writes it back.
constexpr int APPLIES = 1000;
// Has to match the iterations attribute in BM_IKModifier's XML. plain_solve uses it both as the
// loop count and as the divisor of each turn.
constexpr int ITERATIONS = 3;

// The objects of a model by name and, for the stand modifier, a Bullet
// world of one ground slab to cast at.
class BenchUnit : public animation::AnimatedUnit {
public:
    BenchUnit() : _dispatcher(&_configuration), _world(&_dispatcher, &_broadphase, &_configuration)
    {
        _ground.setCollisionShape(&_slab);
        // The slab's half extents are 500, 500 and 100, so centring it at z -100 puts its top face
        // at z 0.
        _ground.setWorldTransform(btTransform(btQuaternion::getIdentity(), btVector3(0, 0, -100)));
        _world.addCollisionObject(&_ground);
    }
    // _ground is declared after _world and so is destroyed before it; taking it out first keeps
    // the world from reaching a dead object in its own destructor.
    ~BenchUnit() override { _world.removeCollisionObject(&_ground); }
    vko::idstring name() const override { return vko::idstring("bench"); }
    vko::idstring model_name() const override { return vko::idstring("bench_model"); }
    vko::Object3D *model_object(vko::idstring name) const override
    {
        const auto it = _model.find(name);
        return it != _model.end() ? it->second.get() : nullptr;
    }
    // The unit sits unrotated at the origin, so positions in the unit and in the world are the
    // same numbers.
    vko::GQuat world_rotation() const override { return vko::GQuat::identity(); }
    vko::Vector3 world_position() const override { return {}; }
    // Ignores the slot mask, as the slab is the only thing to hit, and leaves hit untouched on a
    // miss.
    bool cast_ray(const vko::Vector3 &from, const vko::Vector3 &to, const vko::SlotMask &,
                  vko::Vector3 &hit) const override
    {
        btVector3 point;
        if (!ray_test(btVector3(from.x, from.y, from.z), btVector3(to.x, to.y, to.z), point))
            return false;
        hit = {point.x(), point.y(), point.z()};
        return true;
    }
    // hit is assigned on a miss as well, but means something only when the result is true.
    bool ray_test(const btVector3 &a, const btVector3 &b, btVector3 &hit) const
    {
        btCollisionWorld::ClosestRayResultCallback closest(a, b);
        _world.rayTest(a, b, closest);
        hit = closest.m_hitPointWorld;
        return closest.hasHit();
    }

    // Places an object relative to its parent, which must have been added earlier; a null parent
    // makes a root. The map holds each object through a pointer, so the returned reference stays
    // valid while more are added, but adding the same name again destroys the earlier object.
    vko::Object3D &add(const char *name, vko::Object3D *parent, const vko::GQuat &rotation, const vko::Vector3 &at)
    {
        auto &object = _model[vko::idstring(name)];
        object = std::make_unique<vko::Object3D>();
        object->set_name(vko::idstring(name));
        vko::Matrix4 m;
        m.set_rotation_translation(rotation, at);
        object->set_local_matrix(m);
        object->link(parent);
        object->update_with_ancestors();
        return *object;
    }

private:
    std::map<vko::idstring, std::unique_ptr<vko::Object3D>> _model;
    // The world is built from pointers to the configuration, dispatcher and broadphase, so these
    // are declared ahead of it and destroyed after it.
    btDefaultCollisionConfiguration _configuration;
    btCollisionDispatcher _dispatcher;
    btDbvtBroadphase _broadphase;
    btCollisionWorld _world;
    btBoxShape _slab{btVector3(500, 500, 100)};
    btCollisionObject _ground;
};

// The axis need not have unit length; TARGET_ROTATION, for one, passes (0, 1, 1).
vko::GQuat about(const vko::Vector3 &axis, float angle)
{
    vko::GQuat q;
    q.set_axis_angle(axis.normalized(), angle);
    return q;
}

std::unique_ptr<animation::AnimatableSet> make_set(const std::string &xml)
{
    vko::Node node;
    vko::Node::parse(node, xml);
    auto set = std::make_unique<animation::AnimatableSet>();
    set->load(node);
    return set;
}

// Within the arm's reach: the upper bone starts at (10, 0, 100), about 53 from here, and the two
// links beyond it add up to 60.
const vko::Vector3 TARGET{30, 45, 120};
const vko::GQuat TARGET_ROTATION = about({0, 1, 1}, 0.8f);

struct Arm {
    Arm()
    {
        vko::Object3D &shoulder = unit.add("shoulder", nullptr, {}, {0, 0, 100});
        vko::Object3D &upper = unit.add("upper", &shoulder, about({0, 0, 1}, 0.1f), {10, 0, 0});
        vko::Object3D &fore = unit.add("fore", &upper, about({0, 1, 0}, -0.2f), {30, 0, 0});
        unit.add("hand", &fore, about({1, 0, 0}, 0.3f), {30, 0, 0});
        // One entry per bone in the order of the XML below, each relative to the one before. The
        // offsets equal the model's, but the upper and fore rotations differ from it.
        pose = {{{0, 0, 100}, {}, 1, 1},
                {{10, 0, 0}, about({0, 0, 1}, 0.2f), 1, 1},
                {{30, 0, 0}, about({0, 1, 0}, -0.4f), 1, 1},
                {{30, 0, 0}, about({1, 0, 0}, 0.3f), 1, 1}};
    }
    BenchUnit unit;
    std::unique_ptr<animation::AnimatableSet> set = make_set(
        R"(<animatable_set name="arm"><bone name="shoulder"/><bone name="upper"/><bone name="fore"/>
           <bone name="hand"/></animatable_set>)");
    std::vector<BonePose> pose;
};

void BM_IKModifier(benchmark::State &state)
{
    Arm arm;
    vko::Node node;
    // The three bones marked to rotate are the ones plain_solve visits as indices 1 to 3; the
    // shoulder stays fixed on both sides.
    vko::Node::parse(node, R"(<modifier type="ik" name="arm_ik" iterations="3"><target name="hand"/>
        <bone name="upper" rotate="1"/><bone name="fore" rotate="1"/><bone name="hand" rotate="1"/>
        <position type="script"/><rotation type="script"/></modifier>)");
    animation::IKModifier definition(*arm.set);
    definition.load(node);
    // The instance is given the definition and the unit, so both are declared before it and
    // outlive it.
    animation::IKModifierInstance ik(definition, &arm.unit);
    ik.enable(0);
    ik.positioner()->set_position(TARGET);
    ik.rotator()->set_rotation(TARGET_ROTATION);
    std::vector<BonePose> pose = arm.pose;
    for (auto _ : state)
        for (int i = 0; i < APPLIES; ++i) {
            // Without this reset the next apply would start from a solved pose and have less to
            // do. The plain loop pays for the same copy.
            pose = arm.pose;
            ik.apply(pose);
            benchmark::DoNotOptimize(pose.data());
        }
}
BENCHMARK(BM_IKModifier)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(false);

// --- the same solve written plainly over Eigen ---------------------------------

Eigen::Vector3f eigen(const vko::Vector3 &v) { return {v.x, v.y, v.z}; }
// Eigen's constructor takes w first, although its x() to w() accessors and GQuat's initialisers
// are used in x, y, z, w order in write.
Eigen::Quaternionf eigen(const vko::GQuat &q) { return {q.w, q.x, q.y, q.z}; }

// Returns zero for vectors shorter than 0.0001, which lets plain_solve recognise a bone that sits
// on the end or on the target.
Eigen::Vector3f unit_or_zero(const Eigen::Vector3f &v)
{
    const float n = v.norm();
    return n < 0.0001f ? Eigen::Vector3f::Zero() : Eigen::Vector3f(v / n);
}

struct PlainChain {
    // local is only a step towards world in load. turn changes world alone, so local is out of
    // date afterwards and write derives the relative transforms from world.
    std::vector<Eigen::Affine3f> local, world;

    void load(const std::vector<BonePose> &pose)
    {
        local.resize(pose.size());
        world.resize(pose.size());
        for (size_t i = 0; i < pose.size(); ++i) {
            local[i] = Eigen::Translation3f(eigen(pose[i].position)) * eigen(pose[i].rotation);
            // Treats entry i - 1 as the parent of entry i, so this works for a single unbranched
            // chain listed from its root.
            world[i] = i == 0 ? local[i] : world[i - 1] * local[i];
        }
    }
    // Rotates bone from and everything after it rigidly about that bone's position, which itself
    // stays put. No recomputation from the locals is needed, as the later bones are moved
    // directly.
    void turn(size_t from, const Eigen::Quaternionf &q)
    {
        const Eigen::Vector3f pivot = world[from].translation();
        const Eigen::Matrix3f r = q.toRotationMatrix();
        for (size_t k = from; k < world.size(); ++k) {
            world[k].linear() = r * world[k].linear();
            world[k].translation() = r * (world[k].translation() - pivot) + pivot;
        }
    }
    // from must be at least 1, since each bone is expressed relative to the one before it.
    void write(std::vector<BonePose> &pose, size_t from)
    {
        for (size_t i = from; i < pose.size(); ++i) {
            // The isometry hint inverts by transposing the rotation, which holds because the chain
            // carries no scale.
            const Eigen::Affine3f l = world[i - 1].inverse(Eigen::Isometry) * world[i];
            const Eigen::Quaternionf q(l.linear());
            pose[i].rotation = {q.x(), q.y(), q.z(), q.w()};
            pose[i].position = {l.translation().x(), l.translation().y(), l.translation().z()};
            pose[i].valid = 1;
        }
    }
};

// Cyclic descent: each pass goes from the upper bone outwards and swings the rest of the chain so
// that its end points more nearly at the target. The end's orientation is set afterwards, because
// the earlier swings would disturb it.
void plain_solve(PlainChain &chain, std::vector<BonePose> &pose)
{
    chain.load(pose);
    const size_t end = chain.world.size() - 1;
    const Eigen::Vector3f t = eigen(TARGET);
    for (int n = 0; n < ITERATIONS; ++n)
        for (size_t i = 1; i <= end; ++i) {
            const Eigen::Vector3f p = chain.world[i].translation();
            const Eigen::Vector3f a = unit_or_zero(chain.world[end].translation() - p);
            const Eigen::Vector3f b = unit_or_zero(t - p);
            // Skips a bone that already points at the target or has no direction to work with. The
            // hand falls under this at i == end, where its distance to itself is zero, so the
            // position passes turn only the upper and fore bones.
            if ((a - b).cwiseAbs().maxCoeff() <= 1e-5f || a.isZero(1e-5f) || b.isZero(1e-5f))
                continue;
            // Rounding can push the dot product of two unit vectors just past 1, for which acos
            // would return NaN; the clamp prevents that.
            const Eigen::AngleAxisf turn(std::acos(std::clamp(a.dot(b), -1.0f, 1.0f)), unit_or_zero(a.cross(b)));
            // Only a third of the needed angle is applied, so 0.9 becomes 0.3, and the next bone
            // measures its directions from the chain as already moved.
            chain.turn(i, Eigen::Quaternionf::Identity().slerp(1.0f / ITERATIONS, Eigen::Quaternionf(turn)));
        }
    const Eigen::Quaternionf current(chain.world[end].linear());
    // Multiplying the target by the inverse of the current rotation gives the turn that is
    // missing. It pivots on the hand itself, so the position just solved is kept.
    chain.turn(end, eigen(TARGET_ROTATION) * current.inverse());
    chain.write(pose, 1);
}

void BM_PlainEigenLoop(benchmark::State &state)
{
    Arm arm;
    // Kept across applies so that load reuses its two arrays after the first call.
    PlainChain chain;
    std::vector<BonePose> pose = arm.pose;
    for (auto _ : state)
        for (int i = 0; i < APPLIES; ++i) {
            pose = arm.pose;
            plain_solve(chain, pose);
            benchmark::DoNotOptimize(pose.data());
        }
}
BENCHMARK(BM_PlainEigenLoop)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(false);

// --- the stand modifier per leg against the ray alone ---------------------------

struct Leg {
    Leg()
    {
        vko::Object3D &hips = unit.add("hips", nullptr, {}, {0, 0, 90});
        vko::Object3D &thigh = unit.add("thigh", &hips, about({0, 1, 0}, 1.4f), {0, 10, 0});
        vko::Object3D &knee = unit.add("knee", &thigh, about({0, 1, 0}, 0.35f), {45, 0, 0});
        // The three turns share one axis and add up to zero, 1.4 + 0.35 - 1.75, so the foot ends
        // up unrotated in the unit.
        unit.add("foot", &knee, about({0, 1, 0}, -1.75f), {45, 0, 0});
        // Member initialisers run before the constructor's body, so set is already loaded although
        // it is declared further down.
        pose.resize(set->num_bones());
    }
    BenchUnit unit;
    std::unique_ptr<animation::AnimatableSet> set = make_set(
        R"(<animatable_set name="leg"><bone name="hips"/><bone name="thigh"/><bone name="knee"/>
           <bone name="foot"/></animatable_set>)");
    std::vector<BonePose> pose;
};

void BM_StandModifierPerLeg(benchmark::State &state)
{
    Leg leg;
    vko::Node node;
    // A single leg is configured, which makes the time of one apply the cost per leg.
    vko::Node::parse(node, R"(<modifier type="stand" name="feet"><leg thigh="thigh" knee="knee" foot="foot"/>
        <raycast/></modifier>)");
    animation::StandModifier definition(*leg.set);
    definition.load(node);
    animation::StandModifierInstance stand(definition, &leg.unit);
    stand.enable(0);
    std::vector<BonePose> pose = leg.pose;
    for (auto _ : state)
        for (int i = 0; i < APPLIES; ++i) {
            pose = leg.pose;
            // Only the pose is restored between calls; the same instance carries on through the
            // whole run.
            stand.apply(pose, 0.016f);
            benchmark::DoNotOptimize(pose.data());
        }
}
BENCHMARK(BM_StandModifierPerLeg)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(false);

void BM_BulletRayTestAlone(benchmark::State &state)
{
    Leg leg;
    const vko::Vector3 foot = leg.unit.model_object(vko::idstring("foot"))->world_matrix().translation();
    // A vertical ray of 200 units centred on the foot, worked out once so that the loop times
    // nothing but ray_test.
    const btVector3 a(foot.x, foot.y, foot.z + 100), b(foot.x, foot.y, foot.z - 100);
    btVector3 hit;
    for (auto _ : state)
        for (int i = 0; i < APPLIES; ++i)
            benchmark::DoNotOptimize(leg.unit.ray_test(a, b, hit));
}
BENCHMARK(BM_BulletRayTestAlone)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(false);

} // namespace

BENCHMARK_MAIN();
