// What the state kinds that play several animations, a modifier or a
// frozen pose add to the common run time of states.

#include "animation/animatedunit.h"
#include "animation/animation.h"
#include "animation/animationblender.h"
#include "animation/modifier.h"
#include "animation/offsetanimationmodifier.h"
#include "animation/snapshotanimation.h"
#include "animation/state.h"
#include "animation/statemachine.h"
#include "animation/statemachineinstance.h"
#include "animation/animationmanager.h"
#include "veskox/utility/error.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace animation {

namespace {

// Weights that moved by less than this in total leave the mix as it was.
constexpr float MIX_STEADY = 1e-5f;

// A lookup without a cache, for keys that have no InstanceCache stored beside them. Callers test
// the result for null.
AnimationInstance *played(const StateInstance &si, int32_t key)
{
    return si.machine_instance->blender->find_instance(key);
}

// The same lookup through the element's own cache, used by the loops that run over the elements
// each frame.
AnimationInstance *played(const StateInstance &si, MixStateInstance::Element &element)
{
    return si.played(element.blender_key, element.played);
}

} // namespace

// Mixes.

void MixState::init_instance(StateInstance &si) const
{
    State::init_instance(si);
    auto custom = std::make_unique<MixStateInstance>();
    // Elements begin without an animation. reweigh calls start_element for one when its weight
    // first rises above 0, so animations that get no weight are not looked up or played.
    custom->elements.resize(size_t(animation_count));
    custom->accessors.resize(size_t(animation_count));
    si.length = 1000; // until the first animation starts
    si.set_custom(std::move(custom));
}

void MixState::enter(StateInstance &si, const State *previous, float start_offset) const
{
    State::enter(si, previous, start_offset);
    // Kept in the record because elements may start in a later update, when the previous state is
    // no longer at hand.
    si.custom_as<MixStateInstance>()->enter_blend = blend_in_from(previous);
}

// Starts element i at the state's current time. The first one started becomes the reference and
// gives the state its length; the others get a speed factor that makes them span the same time.
// With a reference of 2 seconds, an animation of 3 gets 3 / 2 = 1.5 and also ends after 2.
void MixState::start_element(StateInstance &si, size_t i) const
{
    auto &mix = *si.custom_as<MixStateInstance>();
    MixStateInstance::Element &element = mix.elements[i];
    element.animation = AnimationReference(find_animation(*si.machine_instance, animation_names[i], " not found!"));
    const bool first = mix.reference < 0;
    if (first)
        si.length = element.animation->length();
    // For the first element the length was set to its own just above, so its factor is 1. A length
    // of 0 gives 1 too, which avoids the division.
    element.speed_factor = si.length > 0 ? element.animation->length() / si.length : 1;
    if (const SingleTriggerAccessor *events = element.animation->trigger_accessor())
        mix.accessors[i] = *events;
    // Built anew after the element's events were copied in. strongest is still -1 before the first
    // weighing, hence the floor of 0.
    mix.accessor = SelectTriggerAccessor(mix.accessors, std::max(mix.strongest, int32_t{0}));
    AnimationBlender &blender = *si.machine_instance->blender;
    element.blender_key = blender.play(segments.front(), *element.animation.get(), mix.enter_blend, 1,
                                       si.relative_time * si.length);
    AnimationInstance *instance = played(si, element);
    // A latecomer is placed at the same fraction as the reference: if that stands at 1 of 2
    // seconds, a 3 second animation is set to 3 * 1 / 2 = 1.5.
    if (first) {
        mix.reference = int32_t(i);
    } else if (const AnimationInstance *reference = played(si, mix.elements[size_t(mix.reference)])) {
        // In step with the reference, and as far blended in.
        instance->set_time(element.animation->length() * reference->time() / reference->animation().length());
        instance->set_fade(reference->fade());
    }
    instance->set_speed(element.speed_factor * si.speed);
    // MixState::mute reaches only elements already playing, so one that starts while the state is
    // muted has to be muted here.
    if (si.muted)
        instance->mute(blend_out());
}

void MixState::update(StateInstance &si, float dt) const
{
    State::update(si, dt);
    auto &mix = *si.custom_as<MixStateInstance>();
    // The flag lets the full-blend keys fire once per record. The reference's fade stands for the
    // whole mix, since later elements copy it.
    if (!mix.full_blend_fired && mix.reference >= 0) {
        const AnimationInstance *reference = played(si, mix.elements[size_t(mix.reference)]);
        if (reference && reference->fade().weight == 1.0f) {
            mix.full_blend_fired = 1;
            trigger_keys.fire_full_blend(sink(si), true);
        }
    }
    // si.speed can change between frames. A change made by reweigh below reaches the instances
    // here, on the next update.
    for (MixStateInstance::Element &element : mix.elements)
        if (AnimationInstance *instance = played(si, element))
            instance->set_speed(element.speed_factor * si.speed);
    reweigh(si);
}

// Evaluates the weight expressions, starts elements that gained weight, hands the weights to the
// blender and corrects the state's speed for the mix of lengths. It ends by passing on the
// strongest element.
void MixState::reweigh(StateInstance &si) const
{
    auto &mix = *si.custom_as<MixStateInstance>();
    vko::Expression &expression = machine->expression();
    if (speed_variable >= 0) {
        // The mix's own correction is divided out, or the weights would react to their own result.
        // A speed of 1.6 with a multiplier of 0.8 is shown to the expression as 2.
        const float value = si.speed / si.speed_multiplier;
        expression.value(speed_variable) = vko::Vector3(value, value, value);
    }
    // The expression belongs to the machine and not to this instance, so this instance's values
    // are written right before the weights are evaluated.
    write_parameters(si);
    std::vector<float> &next = mix.next_weights;
    next.resize(mix.elements.size());
    for (size_t i = 0; i < next.size(); ++i) {
        next[i] = expression.evaluate_float(weights[i]);
        if (next[i] > 0 && !mix.elements[i].animation)
            start_element(si, i);
    }
    // With no positive weight the first element is started all the same, because the mix needs a
    // reference and a length.
    if (mix.reference < 0 && !mix.elements.empty())
        start_element(si, 0);
    // The comparison is with the weights last applied, which change only beyond the return below.
    // Small drifts therefore add up: at 4e-6 a frame the third frame reaches 1.2e-5 and is
    // applied.
    float moved = 0;
    for (size_t i = 0; i < next.size(); ++i)
        moved += std::fabs(next[i] - mix.elements[i].weight);
    if (moved < MIX_STEADY)
        return;
    float sum = 0;
    float scaled = 0;
    int32_t strongest = -1;
    for (size_t i = 0; i < next.size(); ++i) {
        MixStateInstance::Element &element = mix.elements[i];
        element.weight = next[i];
        // Only the blender's weight is cut off at 0; the element keeps the evaluated value for the
        // next comparison.
        if (AnimationInstance *instance = played(si, element))
            instance->set_weight(std::max(next[i], 0.0f));
        sum += next[i];
        scaled += next[i] / element.speed_factor;
        // Only a positive weight can be strongest, and on a tie the earlier element stays.
        if (next[i] > 0 && (strongest < 0 || next[i] > next[size_t(strongest)]))
            strongest = int32_t(i);
    }
    // The weighted mean of the inverse speed factors. Factors 1 and 1.5 at weights of 0.5 each
    // give 0.5 + 0.333 = 0.833, so the state slows down as the longer animation gains weight.
    const float factor = sum != 0 ? scaled / sum : 1;
    // Dividing by the old multiplier replaces the earlier correction instead of piling a new one
    // on top. A speed of 1.6 under 0.8 becomes 2 when the factor returns to 1.
    si.speed *= factor / si.speed_multiplier;
    si.speed_multiplier = factor;
    change_strongest(si, strongest);
}

// Moves the strongest mark from one animation to another and fires their exit and enter keys. The
// test is on blender keys, so nothing is announced while the same instance stays in front.
void MixState::change_strongest(StateInstance &si, int32_t strongest) const
{
    auto &mix = *si.custom_as<MixStateInstance>();
    mix.strongest = strongest;
    const int32_t key = strongest >= 0 ? mix.elements[size_t(strongest)].blender_key : -1;
    if (key == mix.strongest_key)
        return;
    auto announce = [&](int32_t which, bool gains) {
        AnimationInstance *instance = which > 0 ? played(si, which) : nullptr;
        if (instance == nullptr)
            return;
        // The mark moves even when no keys can fire; only the events are held back for an
        // animation without a trigger list, a missing sink or a muted instance.
        instance->set_strongest(gains);
        const AnimationBase &animation = instance->animation();
        if (!animation.has_trigger_list() || si.machine_instance->trigger_sink == nullptr || instance->muted())
            return;
        if (gains)
            animation.trigger_list().fire_enter_strongest(sink(si), true);
        else
            animation.trigger_list().fire_exit_strongest(sink(si), true);
    };
    // The old animation's exit keys fire before the new one's enter keys. strongest_key must still
    // hold the old key here, so it is updated afterwards.
    announce(mix.strongest_key, false);
    announce(key, true);
    mix.strongest_key = key;
    mix.accessor = SelectTriggerAccessor(mix.accessors, std::max(strongest, int32_t{0}));
}

void MixState::loop_wrap(StateInstance &si) const
{
    State::loop_wrap(si);
    // Every playing element wraps together with the state, so they stay in step across the loop.
    for (MixStateInstance::Element &element : si.custom_as<MixStateInstance>()->elements)
        if (AnimationInstance *instance = played(si, element))
            instance->wrap();
}

void MixState::mute(StateInstance &si) const
{
    State::mute(si);
    for (MixStateInstance::Element &element : si.custom_as<MixStateInstance>()->elements)
        if (AnimationInstance *instance = played(si, element))
            instance->mute(blend_out());
}

void MixState::unmute(StateInstance &si) const
{
    State::unmute(si);
    for (MixStateInstance::Element &element : si.custom_as<MixStateInstance>()->elements)
        if (AnimationInstance *instance = played(si, element))
            instance->unmute(blend_in());
}

bool MixState::time_to_beat(const StateInstance &si, vko::idstring beat, float &out) const
{
    const auto &mix = *si.custom_as<MixStateInstance>();
    const MixStateInstance::Element *selected = nullptr;
    // Takes the heaviest element, the earlier one on a tie. If that element has not been started,
    // no time can be given and the answer is FLT_MAX with false.
    for (const MixStateInstance::Element &element : mix.elements)
        if (element.weight > -1 && (selected == nullptr || element.weight > selected->weight))
            selected = &element;
    if (selected == nullptr || !selected->animation) {
        out = FLT_MAX;
        return false;
    }
    return time_to_key(beats_of(*selected->animation.get()), beat, si.relative_time, si.speed, si.length, loop != 0,
                       out);
}

const AnimationTriggerAccessor *MixState::trigger_accessor(const StateInstance &si) const
{
    const auto *mix = si.custom_as<MixStateInstance>();
    // Null when the instance holds no mix record.
    return mix ? &mix->accessor : nullptr;
}

// Time blends: animations frozen at the times their expressions give.

void TimeBlendState::init_instance(StateInstance &si) const
{
    State::init_instance(si);
    auto custom = std::make_unique<TimeBlendStateInstance>();
    // All animations are resolved here, unlike a mix's, so a missing one shows up before the state
    // is entered.
    for (const vko::idstring name : animation_names)
        custom->animations.emplace_back(find_animation(*si.machine_instance, name, " not found!"));
    // The length comes from the definition: the animations are frozen, so theirs say nothing about
    // how long the state lasts.
    si.length = length;
    si.set_custom(std::move(custom));
}

void TimeBlendState::enter(StateInstance &si, const State *previous, float start_offset) const
{
    State::enter(si, previous, start_offset);
    auto &custom = *si.custom_as<TimeBlendStateInstance>();
    AnimationBlender &blender = *si.machine_instance->blender;
    for (const AnimationReference &animation : custom.animations) {
        const int32_t key = blender.play(segments.front(), *animation.get(), blend_in_from(previous), 1,
                                         si.relative_time * si.length);
        // Keys are stored in the order of the animations, because apply pairs key i with
        // weights[i] and times[i].
        custom.blender_keys.push_back(key);
        AnimationInstance *instance = blender.find_instance(key);
        instance->set_speed(0); // its time is the expression's, not the clock's
        if (si.muted)
            instance->mute(blend_out());
    }
    // Applied at once, so the expressions' weights and times replace the ones play was given
    // without waiting for an update.
    apply(si);
}

void TimeBlendState::update(StateInstance &si, float dt) const
{
    State::update(si, dt);
    apply(si);
}

void TimeBlendState::apply(StateInstance &si) const
{
    write_parameters(si);
    auto &custom = *si.custom_as<TimeBlendStateInstance>();
    vko::Expression &expression = machine->expression();
    // One cache per key; after the first call the size stays the same and the caches keep their
    // contents.
    custom.played.resize(custom.blender_keys.size());
    for (size_t i = 0; i < custom.blender_keys.size(); ++i) {
        AnimationInstance *instance = si.played(custom.blender_keys[i], custom.played[i]);
        if (instance == nullptr)
            continue;
        instance->set_weight(std::max(expression.evaluate_float(weights[i]), 0.0f));
        // The time expression gives a fraction of the animation's length: 0.5 on a 2 second
        // animation sets it to 1 second.
        instance->set_time(custom.animations[i]->length() * expression.evaluate_float(times[i]));
    }
}

void TimeBlendState::mute(StateInstance &si) const
{
    State::mute(si);
    for (const int32_t key : si.custom_as<TimeBlendStateInstance>()->blender_keys)
        if (AnimationInstance *instance = played(si, key))
            instance->mute(blend_out());
}

void TimeBlendState::unmute(StateInstance &si) const
{
    State::unmute(si);
    for (const int32_t key : si.custom_as<TimeBlendStateInstance>()->blender_keys)
        if (AnimationInstance *instance = played(si, key))
            instance->unmute(blend_in());
}

// Offset states: their animation is added by a modifier, relative to its
// first frame.

void OffsetState::init_instance(StateInstance &si) const
{
    State::init_instance(si);
    auto custom = std::make_unique<OffsetStateInstance>();
    // Offset states raise with "not found!" straight after the name: data tools match that text.
    custom->animation = AnimationReference(pick_animation(*si.machine_instance, "not found!"));
    custom->modifier = AnimationManager::instance()->modifier(si.machine_instance->animatable_set, modifier_name);
    if (custom->modifier == nullptr)
        throw vko::ErrorWithCStack("No such modifier " + modifier_name.s());
    si.length = custom->animation->length();
    si.set_custom(std::move(custom));
}

// Does nothing while a modifier is already running, so enter and unmute can both call it without
// adding a second one.
void OffsetState::start_offset_modifier(StateInstance &si) const
{
    auto &custom = *si.custom_as<OffsetStateInstance>();
    if (custom.modifier_instance)
        return;
    // The unique_ptr owns the new instance until its kind is known, so one of the wrong kind is
    // deleted when the throw below unwinds.
    std::unique_ptr<ModifierInstance> made = custom.modifier->create_instance(si.machine_instance);
    custom.modifier_instance = dynamic_cast<OffsetAnimationModifierInstance *>(made.get());
    if (custom.modifier_instance == nullptr)
        throw vko::ErrorWithCStack("No such modifier " + modifier_name.s());
    custom.modifier_instance->set_animation(custom.animation.get());
    if (si.speed != 1)
        custom.modifier_instance->set_speed(si.speed);
    // Ownership passes to the blender here; modifier_instance stays behind as a plain pointer for
    // loop_wrap and the stop.
    si.machine_instance->blender->add_modifier(made.release(), ModifierInstance::DEFAULT_BLEND, true);
}

void OffsetState::stop_offset_modifier(StateInstance &si) const
{
    auto &custom = *si.custom_as<OffsetStateInstance>();
    if (custom.modifier_instance == nullptr)
        return;
    custom.modifier_instance->disable(ModifierInstance::DEFAULT_BLEND); // the blender deletes it once faded
    // Cleared at once, since the blender may delete the instance from now on. The null also lets
    // start_offset_modifier make a new one.
    custom.modifier_instance = nullptr;
}

void OffsetState::enter(StateInstance &si, const State *previous, float start_offset) const
{
    State::enter(si, previous, start_offset);
    // A state entered muted adds no modifier yet; unmute does it later.
    if (!si.muted)
        start_offset_modifier(si);
}

void OffsetState::loop_wrap(StateInstance &si) const
{
    State::loop_wrap(si);
    // There is no modifier while the state is muted, hence the test.
    if (auto *instance = si.custom_as<OffsetStateInstance>()->modifier_instance)
        instance->set_time(0);
}

void OffsetState::leave(StateInstance &si, const State *next) const
{
    State::leave(si, next);
    stop_offset_modifier(si);
}

void OffsetState::mute(StateInstance &si) const
{
    State::mute(si);
    // The modifier is removed and not just silenced, so unmute begins with a new instance and does
    // not pick up the old one's time.
    stop_offset_modifier(si);
}

void OffsetState::unmute(StateInstance &si) const
{
    State::unmute(si);
    start_offset_modifier(si);
}

// Sequences.

void SequenceState::init_instance(StateInstance &si) const
{
    State::init_instance(si);
    auto custom = std::make_unique<SequenceStateInstance>();
    // Each entry places an animation's events as fractions of the state's length. In a 2 second
    // state, an item at 0.5 with a 1 second animation gives a start of 0.25 and a length of 0.5. A
    // state of length 0 gets no entries.
    std::vector<SequenceTriggerAccessor::Entry> tracks;
    for (const Item &item : items) {
        AnimationBase *animation = find_animation(*si.machine_instance, item.anim, " not found!");
        // Added for each item, repeated animations included, so that animations[i] belongs to
        // items[i] wherever the two are indexed together.
        custom->animations.emplace_back(animation);
        // Relative to the state, as the state's own keys.
        if (const SingleTriggerAccessor *events = animation->trigger_accessor(); events && length > 0)
            tracks.push_back({events->track(), item.at / length, animation->length() / length});
    }
    custom->accessor = SequenceTriggerAccessor(std::move(tracks), 1);
    si.length = length;
    si.set_custom(std::move(custom));
}

void SequenceState::update(StateInstance &si, float dt) const
{
    State::update(si, dt);
    auto &custom = *si.custom_as<SequenceStateInstance>();
    const float now = si.length * si.relative_time;
    // Starts each item whose time has come, several in one frame if a long step passed them.
    // next_item moves on with each, so the loop does not start an item again.
    for (; custom.next_item < items.size() && items[custom.next_item].at <= now; ++custom.next_item)
        start_item(si, custom.next_item);
}

// Either steers an animation that is already running toward the item's target weight or plays it
// anew. Only an item with a nonzero from takes up a running instance.
void SequenceState::start_item(StateInstance &si, size_t i) const
{
    auto &custom = *si.custom_as<SequenceStateInstance>();
    const Item &item = items[i];
    AnimationBase &animation = *custom.animations[i].get();
    AnimationBlender &blender = *si.machine_instance->blender;
    // The item's time is in the state's own time, so a fade of 0.5 runs 0.25 seconds at speed 2.
    // At speed 0 the change is immediate.
    const float blend = si.speed != 0 ? item.time / si.speed : 0;
    const auto running = custom.blender_keys.find(&animation);
    AnimationInstance *instance = running != custom.blender_keys.end() ? played(si, running->second) : nullptr;
    if (item.from != 0 && instance) {
        Fade fade = instance->fade();
        fade.restart_toward(item.to, blend);
        instance->set_fade(fade);
        // The instance fades out by itself; its key is forgotten so that a later item with this
        // animation plays it anew.
        if (item.to == 0)
            custom.blender_keys.erase(running);
        return;
    }
    // An item that ends at weight 0 has no reason to start an instance.
    if (item.to == 0)
        return;
    const int32_t key = blender.play(segments.front(), animation, blend, item.to, 0);
    if (si.speed != 1)
        blender.find_instance(key)->set_speed(si.speed);
    // The newest instance of an animation takes over the entry, so later items steer that one.
    custom.blender_keys[&animation] = key;
}

const AnimationTriggerAccessor *SequenceState::trigger_accessor(const StateInstance &si) const
{
    return &si.custom_as<SequenceStateInstance>()->accessor;
}

bool SequenceState::time_to_beat(const StateInstance &si, vko::idstring beat, float &out) const
{
    const auto &custom = *si.custom_as<SequenceStateInstance>();
    // In the state's own time, which runs at its speed as the items'
    // animations do: a key lies as far into its item as into its animation.
    const float now = si.length * si.relative_time;
    // ahead is the shortest wait for a key still to come in this pass, first the earliest place of
    // the beat in the whole sequence. FLT_MAX means none was found.
    float ahead = FLT_MAX;
    float first = FLT_MAX;
    for (size_t i = 0; i < items.size(); ++i) {
        const AnimationBase &animation = *custom.animations[i].get();
        for (const KeyEvent &key : beats_of(animation)) {
            if (key.name != beat)
                continue;
            // Key times are fractions of their animation: in an item at 1, a key at 0.5 of a 2
            // second animation lies at 1 + 0.5 * 2 = 2.
            const float at = items[i].at + key.time * animation.length();
            first = std::min(first, at);
            if (at >= now)
                ahead = std::min(ahead, at - now);
        }
    }
    // All keys of this pass lie behind, so the wait runs through the loop's end. With a length of
    // 4, now at 3 and the first key at 1, it is 1 + 4 - 3 = 2, or 1 second at speed 2.
    if (ahead == FLT_MAX && loop && first != FLT_MAX)
        ahead = first + si.length - now; // the next pass
    if (ahead != FLT_MAX) {
        out = ahead / si.speed; // seconds, as a single state's
        return true;
    }
    // Without a coming beat, out holds the place of the first one as a fraction of the length if
    // the state does not loop. The return value tells this apart from seconds.
    out = first != FLT_MAX && !loop && si.length > 0 ? first / si.length : FLT_MAX;
    return false;
}

// Snapshots: the pose the unit stands in, held.

void SnapshotState::init_instance(StateInstance &si) const
{
    State::init_instance(si);
    si.length = length;
}

void SnapshotState::enter(StateInstance &si, const State *previous, float start_offset) const
{
    State::enter(si, previous, start_offset);
    StateMachineInstance &owner = *si.machine_instance;
    auto *snapshot = new SnapshotAnimation();
    snapshot->acquire();
    AnimationReference hold(snapshot);
    // Without a unit there is no pose to take; the snapshot is played uncaptured and the root is
    // set to the identity.
    if (owner.unit)
        snapshot->capture(*owner.animatable_set, *owner.unit);
    owner.blender->set_root_transform(owner.unit ? snapshot->reference_transform() : vko::Matrix4::identity());
    // A step of zero time, so the blender runs with the new root transform without moving its
    // animations on, before the snapshot is added.
    owner.blender->update(0);
    owner.blender->play(segments.front(), *snapshot, blend_in_from(previous), 1, si.length * si.relative_time);
}

} // namespace animation
