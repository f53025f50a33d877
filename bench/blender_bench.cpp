// The animation blender: one evaluation of each of 1,000 blenders over a
// 60-bone set, two layers of two playing animations each (sampled
// channels of 30 keys), against a plain loop of the same per-bone math
// over Eigen (key search, lerp, slerp, weighted average, sign rule) and
// against Cal3D's mixer blending four cycles of the same keys (its
// updateSkeleton also builds the bones' absolute transforms).

#include "keyedblender.h"

#include "animation/animationblender.h"
#include "animationdata/animationdata.h"

#include <Eigen/Geometry>
#include <benchmark/benchmark.h>
#include <cal3d/cal3d.h>
#include <cal3d/corekeyframe.h>
#include <cal3d/coretrack.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace vko_bench;

constexpr int CHARACTERS = 1000;
// One step of a sixtieth of a second. It is also added to the sample time wherever the plain loop
// has to match a blender that has just been updated.
constexpr float DT = 1.0f / 60.0f;

// The animation library reads this through read_frame. The benchmark raises it before each round
// of updates, so every round runs under a new frame number.
uint32_t frame = 0;
uint32_t read_frame() { return frame; }

// Whether the blender's pose of a character matches the plain loop's at the
// same time; the root bone, anchored to the root transform, is left out.
bool same_as_plain(const animation::AnimationBlender &blender, float t);

void BM_Blender(benchmark::State &state)
{
    animation::set_frame_reader(read_frame);
    // The set and the animations are declared before the blenders that are built from them, so
    // they are destroyed later.
    const std::unique_ptr<animation::AnimatableSet> set = bone_set();
    const KeyedAnimations animations(*set);
    std::vector<std::unique_ptr<animation::AnimationBlender>> blenders;
    for (int c = 0; c < CHARACTERS; ++c)
        blenders.push_back(playing_blender(*set, animations));
    float phase = 0.0f;
    for (auto _ : state) {
        ++frame;
        // Steps through 0.37, 0.74, 0.21, 0.58, 0.05 and so on. The changing phase keeps the key
        // search from hitting the same pair every time, and the plain loop follows the same
        // sequence.
        phase = std::fmod(phase + 0.37f, 0.9f); // the times stay inside the keys
        for (auto &blender : blenders) {
            // The time is given as a fraction of the animation's length, and update then moves it
            // on by DT. The resulting time in seconds is phase * LENGTH + DT.
            blender->set_time_all(phase);
            blender->update(DT);
        }
        benchmark::DoNotOptimize(blenders.back()->pose().data());
    }
    state.SetItemsProcessed(state.iterations() * CHARACTERS);
    // One more round at a known phase, outside the timed loop, compares the last character with
    // the plain loop. A mismatch marks the run as an error, so a fast but different result cannot
    // pass unnoticed.
    ++frame;
    blenders.back()->set_time_all(0.5f);
    blenders.back()->update(DT);
    if (!same_as_plain(*blenders.back(), 0.5f * LENGTH + DT))
        state.SkipWithError("the blender's pose differs from the plain loop's");
    // The blenders go first, so none of them is still alive when the frame reader is taken away.
    blenders.clear();
    animation::set_frame_reader(nullptr);
}
// Runs five repetitions and reports each one along with the aggregates, so the spread between them
// stays visible.
BENCHMARK(BM_Blender)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(false);

// The same per-bone math written out over Eigen. Every bone has a position
// and a rotation channel with keys of their own, as in the animation files,
// so each is searched on its own.
struct PlainChannel {
    std::vector<float> times;
    std::vector<Eigen::Vector3f> positions;
    std::vector<Eigen::Quaternionf> rotations;

    // The key pair around t and the fraction between them.
    void find(float t, size_t &k0, size_t &k1, float &s) const
    {
        // Before the first key both indices are 0, and from the last key on both are the last
        // index. In both cases the fraction is 0, which also avoids dividing by zero. With times
        // 0, 1, 2 and t = 1.25 the pair is 1 and 2 and the fraction 0.25. The channel must have at
        // least one key.
        const size_t hi = size_t(std::upper_bound(times.begin(), times.end(), t) - times.begin());
        k1 = std::min(hi, times.size() - 1);
        k0 = hi == 0 ? 0 : hi - 1;
        s = k1 == k0 ? 0.0f : (t - times[k0]) / (times[k1] - times[k0]);
    }
};

struct PlainKeys {
    PlainChannel positions[ANIMATIONS][BONES];
    PlainChannel rotations[ANIMATIONS][BONES];

    PlainKeys()
    {
        for (int a = 0; a < ANIMATIONS; ++a)
            for (int b = 0; b < BONES; ++b) {
                for (const SampledPositionKey &k : keys().positions[a][b]) {
                    positions[a][b].times.push_back(k.time);
                    positions[a][b].positions.emplace_back(k.value.x, k.value.y, k.value.z);
                }
                for (const SampledRotationKey &k : keys().rotations[a][b]) {
                    rotations[a][b].times.push_back(k.time);
                    // Eigen's constructor takes w first, although coeffs() returns x, y, z, w.
                    rotations[a][b].rotations.emplace_back(k.value.w, k.value.x, k.value.y, k.value.z);
                }
            }
    }
};

struct PlainInstance {
    int animation;
    float time;
    float weight;
};

struct PlainPose {
    Eigen::Vector3f position;
    Eigen::Quaternionf rotation;
};

// A quaternion and its negative are the same rotation, so one that points away from the sum is
// subtracted. With w components only, a sum of 0.7 and q = -1 at weight 0.3 give 1.0 instead of
// 0.4. An empty sum has dot product 0 and takes the first quaternion as it is.
void add_signed(Eigen::Vector4f &sum, const Eigen::Quaternionf &q, float w)
{
    if (sum.dot(q.coeffs()) >= 0.0f)
        sum += w * q.coeffs();
    else
        sum -= w * q.coeffs();
}

void plain_bone(const PlainKeys &k, const PlainInstance (&layers)[2][2], const float (&layer_weights)[2], int bone,
                PlainPose &out)
{
    float remaining = 1.0f, total = 0.0f;
    Eigen::Vector3f position = Eigen::Vector3f::Zero();
    Eigen::Vector4f sum = Eigen::Vector4f::Zero();
    // The upper layer goes first and takes its share, and the lower one gets what remains. Once
    // practically nothing remains, the layers below are not evaluated.
    for (int l = 1; l >= 0 && remaining > 0.0001f; --l) {
        Eigen::Vector3f lp = Eigen::Vector3f::Zero();
        Eigen::Vector4f lq = Eigen::Vector4f::Zero();
        float lw = 0.0f;
        for (const PlainInstance &i : layers[l]) {
            const PlainChannel &pc = k.positions[i.animation][bone], &rc = k.rotations[i.animation][bone];
            size_t k0, k1;
            float s;
            pc.find(i.time, k0, k1, s);
            const Eigen::Vector3f p = pc.positions[k0] * (1.0f - s) + pc.positions[k1] * s;
            rc.find(i.time, k0, k1, s);
            const Eigen::Quaternionf q = rc.rotations[k0].slerp(s, rc.rotations[k1]);
            // A running weighted average: the first animation sets the value directly, since there
            // is no earlier weight to average with. The eval call turns the Eigen expression into
            // a plain vector, so both branches have the same type.
            lp = lw == 0.0f ? p : ((lp * lw + p * i.weight) / (lw + i.weight)).eval();
            add_signed(lq, q, i.weight);
            lw += i.weight;
        }
        // With weights 0.4 for the upper layer and 1.0 for the lower, the upper takes 0.4 and
        // leaves 0.6, all of which goes to the lower, for a total of 1.
        const float w = layer_weights[l] * remaining;
        position = total == 0.0f ? lp : ((position * total + lp * w) / (total + w)).eval();
        // The layer's sum is normalized first, so that its influence depends on w alone and not on
        // how well its animations agree.
        add_signed(sum, Eigen::Quaternionf(lq).normalized(), w);
        total += w;
        remaining -= w;
    }
    out.position = position;
    out.rotation = Eigen::Quaternionf(sum).normalized();
}

void BM_PlainEigenLoop(benchmark::State &state)
{
    // The keys are converted and the poses allocated before the loop, so only the searching and
    // blending are timed.
    const PlainKeys k;
    std::vector<std::vector<PlainPose>> poses(CHARACTERS, std::vector<PlainPose>(BONES));
    const float layer_weights[2] = {1.0f, 0.4f};
    float phase = 0.0f;
    for (auto _ : state) {
        phase = std::fmod(phase + 0.37f, 0.9f);
        const float t = phase * LENGTH + DT;
        // Animations 0 and 1 form the lower layer and 2 and 3 the upper one. These weights must
        // match those of playing_blender, and same_as_plain repeats them for its comparison.
        const PlainInstance layers[2][2] = {{{0, t, 0.7f}, {1, t, 0.3f}}, {{2, t, 0.5f}, {3, t, 0.5f}}};
        for (auto &pose : poses)
            for (int b = 0; b < BONES; ++b)
                plain_bone(k, layers, layer_weights, b, pose[size_t(b)]);
        benchmark::DoNotOptimize(poses.back().data());
    }
    state.SetItemsProcessed(state.iterations() * CHARACTERS);
}
BENCHMARK(BM_PlainEigenLoop)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(false);

bool same_as_plain(const animation::AnimationBlender &blender, float t)
{
    const PlainKeys k;
    const float layer_weights[2] = {1.0f, 0.4f};
    const PlainInstance layers[2][2] = {{{0, t, 0.7f}, {1, t, 0.3f}}, {{2, t, 0.5f}, {3, t, 0.5f}}};
    for (int b = 1; b < BONES; ++b) {
        PlainPose plain;
        plain_bone(k, layers, layer_weights, b, plain);
        const animation::BonePose &pose = blender.pose()[size_t(b)];
        const Eigen::Vector3f p(pose.position.x, pose.position.y, pose.position.z);
        const Eigen::Quaternionf q(pose.rotation.w, pose.rotation.x, pose.rotation.y, pose.rotation.z);
        // The absolute value of the dot product ignores the sign, since both signs mean the same
        // rotation. The tolerance of 1e-4 corresponds to an angle of about 0.028 radians.
        if ((p - plain.position).norm() > 1e-3f || std::fabs(std::fabs(q.dot(plain.rotation)) - 1.0f) > 1e-4f)
            return false;
    }
    return true;
}

// Cal3D: a flat skeleton of 60 bones, four cycles of the same keys. Its
// animations leave their tracks to whoever made them.
struct CalCore {
    std::unique_ptr<CalCoreModel> model;
    std::vector<CalCoreTrack *> tracks;

    ~CalCore()
    {
        // The model is released by hand, before the tracks. Left to the member's own destructor it
        // would go after this body, when the tracks its animations refer to were already deleted.
        model.reset();
        for (CalCoreTrack *track : tracks) {
            track->destroy();
            delete track;
        }
    }
};

void cal_core(CalCore &made)
{
    made.model = std::make_unique<CalCoreModel>("bench");
    CalCoreModel *core = made.model.get();
    CalCoreSkeleton *skeleton = new CalCoreSkeleton();
    for (int b = 0; b < BONES; ++b) {
        CalCoreBone *bone = new CalCoreBone("b" + std::to_string(b));
        // Bone 0 is the root and every other bone hangs directly from it. The link is recorded on
        // both sides, here as the parent and below as a child of bone 0.
        bone->setParentId(b == 0 ? -1 : 0);
        bone->setCoreSkeleton(skeleton);
        const int id = skeleton->addCoreBone(bone);
        skeleton->mapCoreBoneName(id, "b" + std::to_string(b));
        if (b != 0)
            skeleton->getCoreBone(0)->addChildId(id);
    }
    // Called after all bones are added and linked, because it computes the bones' states through
    // the hierarchy.
    skeleton->calculateState();
    core->setCoreSkeleton(skeleton);
    for (int a = 0; a < ANIMATIONS; ++a) {
        CalCoreAnimation *animation = new CalCoreAnimation();
        animation->setDuration(LENGTH);
        for (int b = 0; b < BONES; ++b) {
            CalCoreTrack *track = new CalCoreTrack();
            made.tracks.push_back(track);
            track->create();
            track->setCoreBoneId(b);
            for (int k = 0; k < KEYS; ++k) {
                const SampledPositionKey &p = keys().positions[a][b][size_t(k)];
                const SampledRotationKey &r = keys().rotations[a][b][size_t(k)];
                CalCoreKeyframe *key = new CalCoreKeyframe();
                key->create();
                // A Cal3D keyframe holds a position and a rotation at one time, so the position
                // key's time serves for both.
                key->setTime(p.time);
                key->setTranslation(CalVector(p.value.x, p.value.y, p.value.z));
                // The order here is x, y, z, w, unlike Eigen's constructor above.
                key->setRotation(CalQuaternion(r.value.x, r.value.y, r.value.z, r.value.w));
                track->addCoreKeyframe(key);
            }
            animation->addCoreTrack(track);
        }
        // The animations are added in index order, and the mixer below selects them by that same
        // index.
        core->addCoreAnimation(animation);
    }
}

void BM_Cal3DMixer(benchmark::State &state)
{
    CalCore core;
    cal_core(core);
    std::vector<std::unique_ptr<CalModel>> models;
    const float weights[ANIMATIONS] = {0.7f, 0.3f, 0.5f, 0.5f};
    for (int c = 0; c < CHARACTERS; ++c) {
        models.push_back(std::make_unique<CalModel>(core.model.get()));
        // The delay of 0 gives each cycle its full weight from the first update on.
        for (int a = 0; a < ANIMATIONS; ++a)
            models.back()->getMixer()->blendCycle(a, weights[a], 0.0f);
    }
    for (auto _ : state) {
        for (auto &model : models) {
            // The animation step sets times and weights, and the skeleton step then blends the
            // tracks with them, so the order matters.
            model->getMixer()->updateAnimation(DT);
            model->getMixer()->updateSkeleton();
        }
        benchmark::DoNotOptimize(models.back().get());
    }
    state.SetItemsProcessed(state.iterations() * CHARACTERS);
    // The models refer to the core model, so they are destroyed before it.
    models.clear();
}
BENCHMARK(BM_Cal3DMixer)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(false);

} // namespace

BENCHMARK_MAIN();
