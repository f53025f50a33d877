#pragma once

// The blender: mixes the animations an animator plays, in numbered layers,
// into one pose of local bone transforms. Higher layers cover lower ones by
// their weight; inside a layer animations average by their fade weights.
// A root transform anchors every playing animation, so that the alignment
// bone carries on smoothly from one animation to the next; after the mix
// the pose modifiers run, in the order their definitions were read. While
// a cut scene plays it writes the pose in place of the layers.

#include "animation/bonepose.h"
#include "animation/fade.h"
#include "veskox/math/matrix4.h"

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace animation {

class AnimatableSet;
class AnimationBase;
class AnimationBlender;
class Modifier;
class ModifierInstance;
class Trigger;

// The application's frame number, read when an instance is made and when
// it advances; the Application hands its counter in. Without a reader the
// frame is always 0.
using FrameReader = uint32_t (*)();
void set_frame_reader(FrameReader reader);
uint32_t current_frame();

// A weight at or below this counts as nothing in every blend.
constexpr float NO_WEIGHT = 0.0001f;

// A cut scene playing on a blender writes the pose in the layers' place.
class CutScenePose {
public:
    virtual ~CutScenePose() = default;
    virtual void write_pose(const AnimationBlender &blender, std::span<BonePose> pose) = 0;
};

// One playing animation: its time, speed, weight, fades and the root
// transform it is anchored to.
class AnimationInstance {
public:
    // Takes a reference on the animation; fires its enter triggers.
    AnimationInstance(int32_t key, AnimationBase &animation, float blend_in, float weight, Trigger *receiver,
                      float start_time);
    // Fires the exit triggers and lets go of the animation.
    ~AnimationInstance();
    AnimationInstance(const AnimationInstance &) = delete;
    AnimationInstance &operator=(const AnimationInstance &) = delete;

    void advance(float dt);
    // Carries on from the end pose: moves the root by one loop transform.
    void wrap();
    // Samples at the current time; root bones through the root transform.
    vko::Vector3 position(int32_t bone) const;
    vko::Vector3 position_delta(int32_t bone) const;
    vko::GQuat rotation(int32_t bone) const;
    // Anchors the instance so that its alignment bone sits at the target.
    void align(const vko::Matrix4 &target);
    void mute(float t);
    void unmute(float t);
    void fade_out(float t) { _fade.start_toward(0.0f, t); }

    int32_t key() const { return _key; }
    AnimationBase &animation() const { return *_animation; }
    const Fade &fade() const { return _fade; }
    // Takes over another instance's fade, where it stands.
    void set_fade(const Fade &fade) { _fade = fade; }
    const Fade &mute_fade() const { return _mute; }
    bool muted() const { return _muted != 0; }
    float time() const { return _time; }
    void set_time(float time) { _time = time; }
    float previous_time() const { return _previous_time; }
    float speed() const { return _speed; }
    void set_speed(float speed) { _speed = speed; }
    float weight() const { return _weight; }
    void set_weight(float weight) { _weight = weight; }
    const vko::Matrix4 &root_transform() const { return _root_transform; }
    void translate(const vko::Vector3 &offset);
    void set_trigger_receiver(Trigger *receiver) { _receiver = receiver; }
    bool strongest() const { return _strongest != 0; }
    void set_strongest(bool strongest) { _strongest = strongest ? 1 : 0; }
    // Both the fade's target and weight are 0: the layer lets it go.
    bool faded_out() const { return _fade.target == 0.0f && _fade.weight == 0.0f; }

private:
    bool fires_triggers() const;
    bool is_root(int32_t bone) const;

    Fade _fade;
    uint32_t _frame_stamp;
    AnimationBase *_animation;
    const AnimatableSet *_animatable_set;
    Trigger *_receiver;
    float _last_relative_time = 0.0f;
    uint8_t _strongest = 1;
    float _time;
    float _previous_time;
    float _speed = 1.0f;
    float _weight = 1.0f;
    vko::Matrix4 _root_transform = vko::Matrix4::identity();
    int32_t _key;
    uint8_t _muted = 0;
    Fade _mute{Fade::SMOOTHSTEP, 0.0f, 0.0f, 1.0f, 1.0f, 1.0f};
};

// One numbered layer: its instances in the order they were played and the
// layer's own fading weight.
class BlendLayer {
public:
    // Advances every instance, lets go of the faded-out ones and refreshes
    // the sums; then the layer's fade. Answers how many it let go.
    size_t advance(float dt);

    // Let go only by the blender, which counts them for its cached lookups.
    std::vector<std::unique_ptr<AnimationInstance>> instances;
    float current_sum = 0.0f; // of weight x fade weight
    float target_sum = 0.0f;  // of weight x fade target
    float weight_sum = 0.0f;  // of weight
    Fade fade;                // its weight is the layer weight
};

// The instance a key named at its last lookup. The pointer holds while the
// blender has let no instance go since; after that the next lookup searches.
struct InstanceCache {
    const AnimationBlender *blender = nullptr;
    int32_t key = 0;
    uint32_t removals = 0;
    AnimationInstance *instance = nullptr;
};

class AnimationBlender {
public:
    explicit AnimationBlender(const AnimatableSet &set);
    ~AnimationBlender();
    AnimationBlender(const AnimationBlender &) = delete;
    AnimationBlender &operator=(const AnimationBlender &) = delete;

    // Starts the animation on the layer; answers its key, from 1.
    int32_t play(int32_t layer, AnimationBase &animation, float blend_in, float weight, float start_time);
    void fade_out_layer(int32_t layer, float blend_out);
    AnimationInstance *find_instance(int32_t key) const;
    // The same, searching only when the cache cannot answer.
    AnimationInstance *find_instance(int32_t key, InstanceCache &cache) const;
    // {curve 1, all others 0} without such an instance.
    Fade fade_state(int32_t key) const;
    void advance_layers(float dt);
    void blend_bone(int32_t bone);
    void blend_bone_target(int32_t bone);
    void blend_root_bone(int32_t bone);
    void snap_root();
    void align_instances();
    void translate(const vko::Vector3 &offset);
    // Every instance to that fraction of its animation's length.
    void set_time_all(float t);

    // The evaluation of one frame: layers (or the cut scene), pose, root.
    void update(float dt);
    void advance_time(float dt) { _pending_layer_time += dt; }
    void add_modifier_time(float dt) { _pending_modifier_time += dt; }

    // The blender does not own modifier instances; it hands them back
    // through `on_removed`.
    void add_modifier(ModifierInstance *modifier, float blend_in, bool allow_duplicate);
    void disable_modifier(const Modifier &definition, float blend_out);
    // Answers whether a delayed modifier waits for the later pass.
    bool run_modifiers(float dt);
    void run_delayed_modifiers(float dt);

    void start_cutscene(CutScenePose *cutscene);
    void stop_cutscene();
    CutScenePose *cutscene() const { return _cutscene; }

    void set_trigger_receiver(Trigger *receiver);
    Trigger *trigger_receiver() const { return _trigger_receiver; }
    bool any_playing() const;
    // Evaluate once with no time first when nothing was evaluated yet.
    const vko::Vector3 &pose_position(int32_t bone);
    const vko::GQuat &pose_rotation(int32_t bone);
    void clear();

    const AnimatableSet &animatable_set() const { return *_set; }
    const std::vector<std::unique_ptr<BlendLayer>> &layers() const { return _layers; }
    BlendLayer &layer(int32_t index); // made on demand
    std::span<BonePose> pose() { return _pose; }
    std::span<const BonePose> pose() const { return _pose; }
    const std::vector<ModifierInstance *> &modifiers() const { return _modifiers; }
    const vko::Matrix4 &root_transform() const { return _root_transform; }
    void set_root_transform(const vko::Matrix4 &m) { _root_transform = m; }
    bool evaluated() const { return _evaluated != 0; }
    bool instant(int32_t bone) const { return _instant[size_t(bone)]; }
    void set_instant(int32_t bone, bool instant) { _instant[size_t(bone)] = instant; }
    bool root_blending() const { return _root_blending != 0; }
    void set_root_blending(bool on) { _root_blending = on ? 1 : 0; }
    float pending_layer_time() const { return _pending_layer_time; }
    float pending_modifier_time() const { return _pending_modifier_time; }

private:
    enum class Variant { CURRENT, TARGET };
    void blend_into(int32_t bone, Variant variant, BonePose &out) const;
    void evaluate_pose();
    void re_anchor(const BonePose &alignment);

    const AnimatableSet *_set;
    std::vector<std::unique_ptr<BlendLayer>> _layers;
    int32_t _key_counter = 0;
    uint32_t _removals = 0; // instances let go so far; cached lookups compare it
    vko::Matrix4 _root_transform = vko::Matrix4::identity();
    std::vector<BonePose> _pose;
    std::vector<bool> _instant;
    uint8_t _evaluated = 0;
    std::vector<ModifierInstance *> _modifiers;
    Trigger *_trigger_receiver = nullptr;
    float _pending_layer_time = 0.0f;
    float _pending_modifier_time = 0.0f;
    uint8_t _root_blending = 1;
    CutScenePose *_cutscene = nullptr;
};

} // namespace animation
