/*
 * Keeps a list of channel pointers beside a bit mask and turns a slot into a value on request.
 * Slots are filled by set_controller, by copying another object's, or by load, and cloning
 * redirects them; these paths also bring the mask up to date. The three public evaluate calls
 * share one template, which checks the slot, asks the clock for its time and lets the channel
 * write the output.
 */
#include "veskox/scene/animatable.h"

#include "veskox/channels/controller.h"
#include "veskox/persistent/recordfields.h"
#include "veskox/persistent/referencemap.h"
#include "veskox/time/playbackclock.h"
#include "veskox/time/timermanager.h"
#include "veskox/utility/error.h"

namespace vko {

namespace {

// Where the slot limit has always been reported from.
constexpr const char *SLOT_CHECK_SOURCE = "engine/veskox/veskox/animation";
constexpr int SLOT_CHECK_LINE = 33;

// A channel reference and two reserved words per slot.
constexpr size_t SLOT_RECORD_BYTES = 12;

// 31 slots pass and 32 are refused. The condition is reported as written, so the parameter's name
// is part of the message.
void check_slot_count(size_t s)
{
    VKO_ASSERT_AT(SLOT_CHECK_SOURCE, SLOT_CHECK_LINE, s < 32, ""); // one bit each in the 32-bit mask
}

PlaybackClock *default_timer()
{
    TimerManager::make_default_time_sources();
    return TimerManager::game_animation_time_source();
}

} // namespace

Animatable::Animatable() : _timer(default_timer()) {}

void Animatable::set_timer(PlaybackClock *timer)
{
    // evaluate_slot uses the clock without a check of its own.
    VKO_ASSERT(timer != nullptr, "an animatable is always driven by a clock");
    _timer = timer;
}

bool Animatable::is_kind_of(uint32_t type_id) const
{
    return type_id == TYPE_ID || PersistentObject::is_kind_of(type_id);
}

void Animatable::collect_clone_dependencies(CloneManager::DependencySet &dependencies)
{
    PersistentObject::collect_clone_dependencies(dependencies);
    CloneManager::collect_all(dependencies, _slots);
}

void Animatable::remap_clone_references(CloneMapping &mapping)
{
    PersistentObject::remap_clone_references(mapping);
    mapping.remap_all(_slots);
    // The mask is taken from the pointers as they are now: a loaded mask of 7 whose slot 1 alone
    // stayed null becomes 5.
    rebuild_mask();
}

void Animatable::load(Archive &archive, ReferenceMap &references)
{
    PersistentObject::load(archive, references);
    _mask = 0;
    read_fields_of(*this, [&] {
        const uint32_t n = read_field<uint32_t>(archive);
        check_slot_count(n);
        // The limit and the bytes left are both checked before a count from the file sizes
        // anything.
        check_count(archive, n, SLOT_RECORD_BYTES, "Animatable", "slots");
        _slots.assign(n, nullptr);
        for (uint32_t i = n; i > 0; --i) {
            const uint32_t id = read_reference_id(archive);
            references.resolve(id, &_slots[i - 1]);
            // The bit follows the id, not the pointer, so a slot can be null with its bit set when
            // the id names no channel.
            if (id != 0)
                _mask |= 1u << (i - 1);
            read_field<uint32_t>(archive); // reserved
            read_field<uint32_t>(archive); // reserved
        }
    });
}

void Animatable::save(Archive &archive, ReferenceMap &references) const
{
    PersistentObject::save(archive, references);
    write_count(archive, _slots.size());
    for (size_t i = _slots.size(); i > 0; --i) {
        write_reference(archive, references, _slots[i - 1]);
        write_field<uint32_t>(archive, 0);
        write_field<uint32_t>(archive, 0);
    }
}

void Animatable::set_controller(size_t index, Controller *controller)
{
    if (index >= _slots.size()) {
        // Checked before growing: index 30 gives 31 slots, index 31 raises and leaves the slots as
        // they were.
        check_slot_count(index + 1);
        _slots.resize(index + 1, nullptr);
    }
    _slots[index] = controller;
    if (controller) // updates look at the mask, not the slots: empty ones cost nothing
        _mask |= 1u << index;
    else
        _mask &= ~(1u << index);
}

void Animatable::copy_slots_from(const Animatable &other)
{
    _slots = other._slots;
    _mask = other._mask;
}

// The slot's channel when it gives the value kind asked for. A slot whose
// reference named something else than a channel holds none and is skipped.
template <class Channel> void Animatable::evaluate_slot(size_t index, typename Channel::Value &output)
{
    if (index >= _slots.size() || !_slots[index] || !_slots[index]->is_kind_of(Channel::VALUE_TAG))
        return;
    using Typed = TController<typename Channel::Value, Channel::VALUE_TAG>; // what answers the tag
    // Reading the time can stop a clock that has passed its target, so this waits until the slot
    // is known to match.
    const float time = _timer->settled_time();
    static_cast<Typed *>(_slots[index])->evaluate(time, output);
}

void Animatable::evaluate_float(size_t index, float &output)
{
    evaluate_slot<FloatController>(index, output);
}

void Animatable::evaluate_vector3(size_t index, Vector3 &output)
{
    evaluate_slot<Vector3Controller>(index, output);
}

void Animatable::evaluate_rotation(size_t index, GQuat &output)
{
    evaluate_slot<RotationController>(index, output);
}

void Animatable::add_dependencies(std::vector<Animatable *> &list)
{
    for (size_t i = 0; i < _slots.size(); ++i) {
        // Both tests are needed, since a loaded slot may have its bit set and hold nothing.
        if ((_mask & (1u << i)) && _slots[i])
            _slots[i]->add_dependencies(list);
    }
}

void Animatable::rebuild_mask()
{
    _mask = 0;
    for (size_t i = 0; i < _slots.size(); ++i) {
        if (_slots[i])
            _mask |= 1u << i;
    }
}

} // namespace vko
