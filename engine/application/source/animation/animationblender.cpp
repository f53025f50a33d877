/*
 * Blends the playing animations into one pose per bone and moves the character's root along with
 * them. play adds an instance to a layer; update advances the layers, evaluates each bone from the
 * highest layer down, and makes the alignment bone's result the new root transform, to which the
 * instances are aligned again. Advancing sets the layer sums that blending divides by, so it has
 * to come first. Modifiers then work on the pose: run_modifiers goes first and tells whether
 * run_delayed_modifiers has work left. A cut scene, while set, writes the pose in place of the
 * layers.
 */
#include "animation/animationblender.h"

#include "animation/animatableset.h"
#include "animation/animation.h"
#include "animation/modifier.h"
#include "animation/trigger.h"
#include "veskox/utility/error.h"

#include <algorithm>

namespace animation {

namespace {

// The checks of the blender report this source and these lines, as the
// tools that read their texts expect.
constexpr char SOURCE[] = "animation/animationblender";
constexpr char HEADER[] = "animation/animationblender.h";
constexpr int NULL_MODIFIER_ADDED_LINE = 519;
constexpr int NULL_MODIFIER_LISTED_LINE = 661;
constexpr int SECOND_CUTSCENE_LINE = 464;
constexpr int NO_CUTSCENE_LINE = 465;

uint32_t no_frame() { return 0; }
// Shared by all blenders. The default answers 0 each time, and an instance stands still in the
// frame it was made, so a reader must be set for time to move.
FrameReader frame_reader = no_frame;

// The sign rule: q and -q are one rotation, so a sum takes each new one
// on the side of what it holds already.
void add_rotation(vko::GQuat &sum, const vko::GQuat &q, float weight)
{
    // The zero sum at the start gives a dot of 0 and takes the first rotation as it is. Without
    // the flip, q and -q at 0.5 each would cancel out.
    if (sum.dot(q) >= 0.0f)
        sum = sum + q * weight;
    else
        sum = sum - q * weight;
}

vko::GQuat normalised(const vko::GQuat &q)
{
    const float length = q.length();
    return length == 0.0f ? vko::GQuat::identity() : q * (1.0f / length);
}

// A weighted average of positions: the running average's value, with one
// division at the end instead of one per position.
struct Average {
    vko::Vector3 sum;
    float weight = 0.0f;

    void add(const vko::Vector3 &p, float w)
    {
        sum += p * w;
        weight += w;
    }
    vko::Vector3 value() const { return sum * (1.0f / weight); }
};

vko::GQuat rotation_of(const vko::Matrix4 &m)
{
    vko::GQuat q;
    q.from_matrix(m);
    return q;
}

vko::Matrix4 transform_of(const vko::GQuat &q, const vko::Vector3 &t)
{
    vko::Matrix4 m;
    m.set_rotation_translation(q, t);
    return m;
}

void reset_last_column(vko::Matrix4 &m)
{
    // A rigid transform has 0, 0, 0, 1 in this column; forcing it keeps rounding from inversions
    // and repeated products out of later results.
    m.m[0][3] = m.m[1][3] = m.m[2][3] = 0.0f;
    m.m[3][3] = 1.0f;
}

} // namespace

void set_frame_reader(FrameReader reader) { frame_reader = reader ? reader : no_frame; }
uint32_t current_frame() { return frame_reader(); }

// --- instances -------------------------------------------------------------

AnimationInstance::AnimationInstance(int32_t key, AnimationBase &animation, float blend_in, float weight,
                                     Trigger *receiver, float start_time)
    : _frame_stamp(current_frame()), _animation(&animation), _animatable_set(animation.animatable_set()),
      _receiver(receiver), _time(start_time), _previous_time(start_time), _key(key)
{
    _fade.duration = blend_in;
    _fade.target = weight;
    if (blend_in == 0.0f)
        _fade.weight = _fade.start = weight;
    // Taken before the enter triggers fire and given back after the exit triggers, so the
    // animation lives through both.
    _animation->acquire();
    if (fires_triggers())
        _animation->trigger_list().fire_enter(*_receiver, _strongest != 0);
}

AnimationInstance::~AnimationInstance()
{
    if (fires_triggers())
        _animation->trigger_list().fire_exit(*_receiver, _strongest != 0);
    _animation->release();
}

bool AnimationInstance::fires_triggers() const
{
    // This asks the mute flag and not the mute fade, so triggers stop at once while the weight is
    // still fading.
    return _animation->has_trigger_list() && _receiver != nullptr && _muted == 0;
}

bool AnimationInstance::is_root(int32_t bone) const
{
    return _animatable_set != nullptr && _animatable_set->bones()[size_t(bone)].root;
}

void AnimationInstance::advance(float dt)
{
    _fade.advance(dt);
    _mute.advance(dt);
    if (current_frame() == _frame_stamp)
        return; // never moves in the frame it was made
    _previous_time = _time;
    _time += _speed * dt;
    if (!fires_triggers())
        return;
    const float length = _animation->length();
    // Triggers are fired by fraction of the length: at length 2, a step from time 0.5 to 0.6
    // covers the window 0.25 to 0.3.
    const float relative = _time / length;
    _animation->trigger_list().fire_window(_last_relative_time, relative, length, *_receiver, _strongest != 0,
                                           _animation->trigger_accessor());
    _last_relative_time = relative;
}

void AnimationInstance::wrap()
{
    // The next cycle starts where this one ended: if a loop travels 200 forward, its start is now
    // placed 200 further on. Otherwise the root would jump back at each wrap.
    _root_transform = _animation->loop_transform() * _root_transform;
    reset_last_column(_root_transform);
    // Subtracting keeps the overshoot: length 2 at time 2.1 goes on at 0.1. With the previous time
    // at 0, position_delta sees a short step forward and not nearly a whole loop backward.
    _time -= _animation->length();
    _previous_time = 0.0f;
    _last_relative_time = 0.0f;
    if (fires_triggers())
        _animation->trigger_list().fire_loop(*_receiver, _strongest != 0);
}

vko::Vector3 AnimationInstance::position(int32_t bone) const
{
    const vko::Vector3 p = _animation->sample_position(bone, _time);
    return is_root(bone) ? _root_transform.transform_point(p) : p;
}

vko::Vector3 AnimationInstance::position_delta(int32_t bone) const
{
    const vko::Vector3 d = _animation->sample_position(bone, _time) - _animation->sample_position(bone, _previous_time);
    // A difference between two points may be turned by the root transform but must not take on its
    // translation.
    return is_root(bone) ? _root_transform.transform_vector(d) : d;
}

vko::GQuat AnimationInstance::rotation(int32_t bone) const
{
    const vko::GQuat q = _animation->sample_rotation(bone, _time);
    return is_root(bone) ? rotation_of(_root_transform) * q : q;
}

void AnimationInstance::align(const vko::Matrix4 &target)
{
    if (_animatable_set == nullptr)
        return;
    const int32_t bone = _animatable_set->alignment_bone();
    if (bone < 0 || !_animation->has_channel(bone))
        return;
    // Identity first, because position and rotation apply the root transform to root bones, and
    // the raw sample is needed here.
    _root_transform = vko::Matrix4::identity();
    vko::Matrix4 inverse = transform_of(rotation(bone), position(bone));
    inverse.invert();
    // Chosen so that the sample lands on the target: without rotation, a sample at z 30 and a
    // target at z 100 give a translation of 70.
    _root_transform = inverse * target;
    reset_last_column(_root_transform);
}

void AnimationInstance::translate(const vko::Vector3 &offset)
{
    _root_transform.set_translation(_root_transform.translation() + offset);
}

void AnimationInstance::mute(float t)
{
    _muted = 1;
    _mute.start_toward(0.0f, t);
}

void AnimationInstance::unmute(float t)
{
    _muted = 0;
    _mute.start_toward(1.0f, t);
}

// --- layers ----------------------------------------------------------------

size_t BlendLayer::advance(float dt)
{
    const size_t before = instances.size();
    // Rebuilt on each advance from the instances that stay. Two of weight 1, with fades at 0.25
    // and 0.75 heading for 0 and 1, give a current sum of 1, a target sum of 1 and a weight sum of
    // 2.
    current_sum = target_sum = weight_sum = 0.0f;
    for (auto it = instances.begin(); it != instances.end();) {
        AnimationInstance &instance = **it;
        instance.advance(dt);
        if (instance.faded_out()) {
            it = instances.erase(it);
            continue;
        }
        current_sum += instance.weight() * instance.fade().weight;
        target_sum += instance.weight() * instance.fade().target;
        weight_sum += instance.weight();
        ++it;
    }
    fade.advance(dt);
    return before - instances.size();
}

// --- the blender -----------------------------------------------------------

AnimationBlender::AnimationBlender(const AnimatableSet &set)
    : _set(&set), _pose(set.num_bones()), _instant(set.num_bones(), false)
{
}

AnimationBlender::~AnimationBlender() { clear(); }

BlendLayer &AnimationBlender::layer(int32_t index)
{
    // Lower layers are made too: asking an empty blender for layer 2 creates 0, 1 and 2. The index
    // must be 0 or more, as a negative one turns into a huge size_t.
    while (_layers.size() <= size_t(index))
        _layers.push_back(std::make_unique<BlendLayer>());
    return *_layers[size_t(index)];
}

int32_t AnimationBlender::play(int32_t layer_index, AnimationBase &animation, float blend_in, float weight,
                               float start_time)
{
    const int32_t key = ++_key_counter;
    auto instance =
        std::make_unique<AnimationInstance>(key, animation, blend_in, weight, _trigger_receiver, start_time);
    // The root moves to the pose blended so far before the new instance joins, so the new
    // animation starts where the character is now.
    snap_root();
    if (_set->alignment_bone() >= 0)
        instance->align(_root_transform);
    BlendLayer &target = layer(layer_index);
    target.instances.push_back(std::move(instance));
    target.fade.start_toward(1.0f, blend_in);
    return key;
}

void AnimationBlender::fade_out_layer(int32_t layer_index, float blend_out)
{
    BlendLayer &target = layer(layer_index);
    for (auto &instance : target.instances)
        instance->fade_out(blend_out);
    target.fade.start_toward(0.0f, blend_out);
}

AnimationInstance *AnimationBlender::find_instance(int32_t key) const
{
    for (const auto &layer : _layers)
        for (const auto &instance : layer->instances)
            if (instance->key() == key)
                return instance.get();
    return nullptr;
}

AnimationInstance *AnimationBlender::find_instance(int32_t key, InstanceCache &cache) const
{
    // _removals rises when instances are destroyed, so an unchanged count means the cached pointer
    // still holds. Adding instances does no harm, since each has its own allocation.
    if (cache.blender != this || cache.key != key || cache.removals != _removals)
        cache = {this, key, _removals, find_instance(key)}; // keys are never reused, so a miss stays one
    return cache.instance;
}

Fade AnimationBlender::fade_state(int32_t key) const
{
    const AnimationInstance *instance = find_instance(key);
    return instance ? instance->fade() : Fade{};
}

void AnimationBlender::advance_layers(float dt)
{
    for (auto &layer : _layers)
        _removals += uint32_t(layer->advance(dt));
}

void AnimationBlender::blend_into(int32_t bone, Variant variant, BonePose &out) const
{
    float remaining = 1.0f;
    Average position;
    vko::GQuat sum(0.0f, 0.0f, 0.0f, 0.0f);
    bool rotated = false;
    for (auto layer = _layers.rbegin(); layer != _layers.rend() && remaining > NO_WEIGHT; ++layer) {
        const bool target = variant == Variant::TARGET;
        const float layer_sum = target ? (*layer)->target_sum : (*layer)->current_sum;
        const float layer_weight = target ? (*layer)->fade.target : (*layer)->fade.weight;
        if (layer_sum == 0.0f || layer_weight == 0.0f)
            continue;
        float factors = 0.0f;
        Average layer_position;
        vko::GQuat layer_rotation(0.0f, 0.0f, 0.0f, 0.0f);
        for (const auto &instance : (*layer)->instances) {
            const float fade = target ? instance->fade().target : instance->fade().weight;
            // The bone weight lowers the factors but not the layer sum, so a bone at 0.5 takes
            // half the layer's share and leaves the rest to lower layers.
            const float m =
                instance->animation().bone_weight(bone) * instance->mute_fade().weight * instance->weight() * fade;
            factors += m;
            if (m <= NO_WEIGHT)
                continue;
            layer_position.add(instance->position(bone), m);
            add_rotation(layer_rotation, instance->rotation(bone), m);
        }
        const float w = factors / layer_sum * layer_weight * remaining;
        if (w <= NO_WEIGHT || layer_position.weight == 0.0f)
            continue;
        position.add(layer_position.value(), w);
        add_rotation(sum, normalised(layer_rotation), w);
        rotated = true;
        remaining -= w;
    }
    if (position.weight == 0.0f || !rotated)
        return;
    // Dividing by the weight used makes up for a missing share: if only 0.25 was given out, the
    // result is still the whole position and not a quarter of it.
    out.position = position.value();
    out.rotation = normalised(sum);
    out.valid = 1;
}

void AnimationBlender::blend_bone(int32_t bone) { blend_into(bone, Variant::CURRENT, _pose[size_t(bone)]); }
void AnimationBlender::blend_bone_target(int32_t bone) { blend_into(bone, Variant::TARGET, _pose[size_t(bone)]); }

// Moves the root by what its instances travelled since their previous time, added to the root
// transform, while its rotation is blended from the samples themselves. Instance and layer fades
// play no part: only bone, mute and instance weights count.
void AnimationBlender::blend_root_bone(int32_t bone)
{
    float remaining = 1.0f;
    vko::Vector3 displacement;
    vko::GQuat sum(0.0f, 0.0f, 0.0f, 0.0f);
    bool rotated = false;
    for (auto layer = _layers.rbegin(); layer != _layers.rend() && remaining > NO_WEIGHT; ++layer) {
        if ((*layer)->weight_sum == 0.0f)
            continue;
        float factors = 0.0f;
        vko::Vector3 layer_displacement;
        vko::GQuat layer_rotation(0.0f, 0.0f, 0.0f, 0.0f);
        bool layer_rotated = false;
        for (const auto &instance : (*layer)->instances) {
            const float m = instance->animation().bone_weight(bone) * instance->mute_fade().weight * instance->weight();
            factors += m;
            if (m <= NO_WEIGHT)
                continue;
            layer_displacement = layer_displacement + instance->position_delta(bone) * m;
            add_rotation(layer_rotation, instance->rotation(bone), m);
            layer_rotated = true;
        }
        const float c = factors / (*layer)->weight_sum * remaining;
        if (c <= NO_WEIGHT)
            continue;
        displacement = displacement + layer_displacement * c;
        if (!layer_rotated)
            continue;
        add_rotation(sum, normalised(layer_rotation), c);
        rotated = true;
        remaining -= c;
    }
    if (!rotated)
        return;
    BonePose &out = _pose[size_t(bone)];
    out.position = _root_transform.translation() + displacement;
    out.rotation = normalised(sum);
    out.valid = 1;
}

void AnimationBlender::snap_root()
{
    const int32_t bone = _set->alignment_bone();
    if (bone < 0 || !any_playing())
        return;
    // Starts from the root transform, so the root stays in place when blend_into finds no weight.
    BonePose root;
    root.position = _root_transform.translation();
    root.rotation = rotation_of(_root_transform);
    blend_into(bone, Variant::CURRENT, root);
    _root_transform = transform_of(root.rotation, root.position);
}

void AnimationBlender::align_instances()
{
    if (_set->alignment_bone() >= 0)
        for (auto &layer : _layers)
            for (auto &instance : layer->instances)
                instance->align(_root_transform);
    const vko::GQuat rotation = rotation_of(_root_transform);
    for (size_t bone = 0; bone < _pose.size(); ++bone) {
        if (!_set->bones()[bone].root)
            continue;
        _pose[bone].rotation = rotation;
        _pose[bone].position = _root_transform.translation();
    }
}

// Instances, root poses and the root transform must move by the same offset, or the next blend or
// alignment would pull the character back.
void AnimationBlender::translate(const vko::Vector3 &offset)
{
    for (auto &layer : _layers)
        for (auto &instance : layer->instances)
            instance->translate(offset);
    for (size_t bone = 0; bone < _pose.size(); ++bone)
        if (_set->bones()[bone].root)
            _pose[bone].position = _pose[bone].position + offset;
    _root_transform.set_translation(_root_transform.translation() + offset);
}

void AnimationBlender::set_time_all(float t)
{
    // t is a fraction of each animation's own length: 0.5 sets one of length 3 to 1.5.
    for (auto &layer : _layers)
        for (auto &instance : layer->instances)
            instance->set_time(instance->animation().length() * t);
}

void AnimationBlender::evaluate_pose()
{
    for (size_t index = 0; index < _pose.size(); ++index) {
        BonePose &record = _pose[index];
        const int32_t bone = int32_t(index);
        const bool root = _set->bones()[index].root;
        record.valid = 0;
        if (record.active) {
            if (_root_blending == 0 && root)
                blend_root_bone(bone);
            else if (_instant[index])
                blend_bone_target(bone);
            else
                blend_bone(bone);
        }
        if (root && record.valid == 0) { // an unanimated root stays where the character is
            record.position = _root_transform.translation();
            record.rotation = rotation_of(_root_transform);
            record.valid = 1;
        }
    }
    // With nothing playing the flag stays as it was, so the pose getters may evaluate again on
    // each call.
    if (any_playing())
        _evaluated = 1;
}

void AnimationBlender::update(float dt)
{
    if (_cutscene != nullptr) {
        _cutscene->write_pose(*this, _pose);
        _evaluated = 1;
    } else {
        advance_layers(_pending_layer_time + dt);
        _pending_layer_time = 0.0f;
        evaluate_pose();
    }
    const int32_t bone = _set->alignment_bone();
    // The result becomes the start of the next step: a root at z 100 that moved by 5 is stored as
    // 105. Without this, the next 5 would again be added to 100.
    if (bone >= 0 && _pose[size_t(bone)].valid)
        re_anchor(_pose[size_t(bone)]);
}

void AnimationBlender::re_anchor(const BonePose &alignment)
{
    _root_transform = transform_of(alignment.rotation, alignment.position);
    align_instances();
}

void AnimationBlender::add_modifier(ModifierInstance *modifier, float blend_in, bool allow_duplicate)
{
    if (modifier == nullptr)
        vko::raise_assertion(SOURCE, NULL_MODIFIER_ADDED_LINE, "m", "Animation blender modifier is null");
    modifier->enable(blend_in);
    const Modifier &definition = modifier->definition();
    if (!allow_duplicate)
        for (ModifierInstance *listed : _modifiers)
            if (&listed->definition() == &definition) {
                // The listed instance is enabled again and keeps its place; the one passed in
                // never enters the list.
                listed->enable(blend_in);
                modifier->on_removed();
                return;
            }
    // Kept in order of serial, equal ones behind those already there: adding 3 to 1, 3, 5 gives 1,
    // 3, 3, 5. Later modifiers work on the pose that earlier ones left.
    const auto later = std::find_if(_modifiers.begin(), _modifiers.end(), [&](const ModifierInstance *listed) {
        return listed->definition().serial() > definition.serial();
    });
    _modifiers.insert(later, modifier);
}

void AnimationBlender::disable_modifier(const Modifier &definition, float blend_out)
{
    // This only starts the blend-out. The instances stay listed and keep running until
    // run_modifiers finds them finished.
    for (ModifierInstance *listed : _modifiers)
        if (&listed->definition() == &definition)
            listed->disable(blend_out);
}

bool AnimationBlender::run_modifiers(float dt)
{
    const float t = dt + _pending_modifier_time;
    _pending_modifier_time = 0.0f;
    if (std::find(_modifiers.begin(), _modifiers.end(), nullptr) != _modifiers.end())
        vko::raise_assertion(SOURCE, NULL_MODIFIER_LISTED_LINE, "*it != 0", "Animation blender modifier is null");
    std::erase_if(_modifiers, [](ModifierInstance *listed) {
        if (!listed->is_finished())
            return false;
        listed->on_removed();
        return true;
    });
    const int32_t bone = _set->alignment_bone();
    const BonePose before = bone >= 0 ? _pose[size_t(bone)] : BonePose{};
    bool delayed = false;
    // All of them prepare before the first one applies, so each sees the pose as blended and not
    // as changed by another modifier.
    for (ModifierInstance *listed : _modifiers) {
        if (listed->is_delayed())
            delayed = true;
        else
            listed->prepare(_pose);
    }
    for (ModifierInstance *listed : _modifiers) {
        if (listed->is_delayed())
            continue;
        listed->blend(t);
        listed->apply(_pose);
    }
    if (bone < 0)
        return delayed;
    const BonePose &after = _pose[size_t(bone)];
    // Only a move that both turns and shifts the bone re-anchors at once;
    // the next evaluation catches up with the rest.
    if (!(after.rotation == before.rotation) && !(after.position == before.position) && after.valid)
        re_anchor(after);
    return delayed;
}

void AnimationBlender::run_delayed_modifiers(float dt)
{
    // The same two passes, on the pose the other modifiers have finished. Pending time is not
    // added, since run_modifiers has used it up, and moves made here do not re-anchor the root.
    for (ModifierInstance *listed : _modifiers)
        if (listed->is_delayed())
            listed->prepare(_pose);
    for (ModifierInstance *listed : _modifiers) {
        if (!listed->is_delayed())
            continue;
        listed->blend(dt);
        listed->apply(_pose);
    }
}

void AnimationBlender::start_cutscene(CutScenePose *cutscene)
{
    if (_cutscene != nullptr)
        vko::raise_assertion(HEADER, SECOND_CUTSCENE_LINE, "_cutscene==0", "Can not play more than one cutscene.");
    // Only the pointer is kept, so the cut scene must live until stop_cutscene.
    _cutscene = cutscene;
}

void AnimationBlender::stop_cutscene()
{
    if (_cutscene == nullptr)
        vko::raise_assertion(HEADER, NO_CUTSCENE_LINE, "_cutscene!=0", "No cutscene is playing.");
    _cutscene = nullptr;
}

void AnimationBlender::set_trigger_receiver(Trigger *receiver)
{
    // Kept for later instances, while the loop hands it to those already playing. They use it up
    // to their exit triggers, so it must outlive them or be replaced first; null stops the
    // triggers.
    _trigger_receiver = receiver;
    for (auto &layer : _layers)
        for (auto &instance : layer->instances)
            instance->set_trigger_receiver(receiver);
}

bool AnimationBlender::any_playing() const
{
    return std::any_of(_layers.begin(), _layers.end(), [](const auto &layer) { return !layer->instances.empty(); });
}

const vko::Vector3 &AnimationBlender::pose_position(int32_t bone)
{
    // Evaluates on demand. A step of 0 adds no time of its own, yet it can still drop faded-out
    // instances and re-anchor the root.
    if (!_evaluated)
        update(0.0f);
    return _pose[size_t(bone)].position;
}

const vko::GQuat &AnimationBlender::pose_rotation(int32_t bone)
{
    if (!_evaluated)
        update(0.0f);
    return _pose[size_t(bone)].rotation;
}

void AnimationBlender::clear()
{
    for (ModifierInstance *listed : _modifiers)
        listed->on_removed();
    _modifiers.clear();
    for (auto &layer : _layers) {
        // Counted before the instances go, so that a cache holding a pointer to one looks it up
        // again.
        _removals += uint32_t(layer->instances.size());
        layer->instances.clear();
    }
}

} // namespace animation
