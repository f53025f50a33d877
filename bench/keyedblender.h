#pragma once

// The blender of the animation benchmarks: a 60-bone set whose bones each
// have sampled position and rotation channels of 30 keys in each of four
// animations, and a blender playing them in two layers of two, the second
// layer at 0.4.

#include "animation/animatableset.h"
#include "animation/animation.h"
#include "animation/animationblender.h"
#include "animationdata/animationdata.h"
#include "veskox/config/node.h"

#include <cmath>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace vko_bench {

using animation::SampledPositionKey;
using animation::SampledRotationKey;
using vko::GQuat;
using vko::Vector3;

constexpr int BONES = 60;
constexpr int KEYS = 30;
constexpr int ANIMATIONS = 4;
constexpr float LENGTH = 1.0f;

inline GQuat turn(float angle, float axis)
{
    const Vector3 a = Vector3(std::sin(axis), std::cos(axis), 0.3f).normalized();
    GQuat q;
    q.set_axis_angle(a, angle);
    return q;
}

// The keys of every animation, bone and key, made once for every run that samples them.
struct Keys {
    std::vector<SampledPositionKey> positions[ANIMATIONS][BONES];
    std::vector<SampledRotationKey> rotations[ANIMATIONS][BONES];

    Keys()
    {
        for (int a = 0; a < ANIMATIONS; ++a)
            for (int b = 0; b < BONES; ++b)
                for (int k = 0; k < KEYS; ++k) {
                    const float t = LENGTH * k / (KEYS - 1);
                    positions[a][b].push_back({t, Vector3(std::sin(k * 0.2f + b + a), 0.1f * b, 0.3f * k), 0, {}});
                    rotations[a][b].push_back({t, turn(0.05f * k + b + a, 0.1f * b + a), 0, {}});
                }
    }
};

inline const Keys &keys()
{
    static const Keys made;
    return made;
}

// An animation over the keys, sampled as the sampled channels sample.
class KeyedAnimation final : public animation::AnimationBase {
public:
    KeyedAnimation(const animation::AnimatableSet &set, int index)
        : _set(&set), _positions(keys().positions[index]), _rotations(keys().rotations[index])
    {
    }
    void on_last_release() override {}
    const animation::AnimatableSet *animatable_set() const override { return _set; }
    vko::idstring name() const override { return vko::idstring("keyed"); }
    Vector3 sample_position(int32_t bone, float t) const override
    {
        return animation::sample_keys(std::span(_positions[bone]), t);
    }
    GQuat sample_rotation(int32_t bone, float t) const override
    {
        return animation::sample_keys(std::span(_rotations[bone]), t);
    }
    bool has_channel(int32_t) const override { return true; }
    float length() const override { return LENGTH; }

private:
    const animation::AnimatableSet *_set;
    const std::vector<SampledPositionKey> *_positions;
    const std::vector<SampledRotationKey> *_rotations;
};

inline std::unique_ptr<animation::AnimatableSet> bone_set()
{
    std::string xml = "<animatable_set name=\"bench\">";
    for (int b = 0; b < BONES; ++b)
        xml += "<bone name=\"b" + std::to_string(b) + "\"" + (b == 0 ? " root=\"true\" alignment=\"true\"" : "") + "/>";
    vko::Node node;
    vko::Node::parse(node, xml + "</animatable_set>");
    auto set = std::make_unique<animation::AnimatableSet>();
    set->load(node);
    return set;
}

// One of each animation over the set.
struct KeyedAnimations {
    explicit KeyedAnimations(const animation::AnimatableSet &set)
    {
        for (int a = 0; a < ANIMATIONS; ++a)
            list.push_back(std::make_unique<KeyedAnimation>(set, a));
    }
    std::vector<std::unique_ptr<KeyedAnimation>> list;
};

// Layer 0 plays animations 0 and 1 at 0.7 and 0.3, layer 1 (at 0.4) 2 and 3 at 0.5 each.
inline std::unique_ptr<animation::AnimationBlender> playing_blender(const animation::AnimatableSet &set,
                                                                    const KeyedAnimations &animations)
{
    auto blender = std::make_unique<animation::AnimationBlender>(set);
    blender->play(0, *animations.list[0], 0.0f, 0.7f, 0.0f);
    blender->play(0, *animations.list[1], 0.0f, 0.3f, 0.1f);
    blender->play(1, *animations.list[2], 0.0f, 0.5f, 0.2f);
    blender->play(1, *animations.list[3], 0.0f, 0.5f, 0.3f);
    blender->layer(1).fade.start_toward(0.4f, 0.0f);
    return blender;
}

} // namespace vko_bench
