#pragma once

// Everything that moves in a scene: a persistent object with up to 31
// channel slots, evaluated at the time of a clock. Object3D keeps its
// position channel in slot 0 and its rotation channel in slot 1; cameras
// and lights use more. The animatable does not own its channels; clones
// share them unless the channels copy themselves.

#include "veskox/math/quaternion.h"
#include "veskox/math/vector3.h"
#include "veskox/persistent/persistentobject.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vko {

struct PlaybackClock;
class Controller;
class Object3D;

class Animatable : public PersistentObject {
public:
    static constexpr uint32_t TYPE_ID = 0x74F7363F;
    static constexpr size_t MAX_SLOTS = 31;

    // Driven by the shared game-animation clock until an owner says otherwise.
    Animatable();

    bool is_kind_of(uint32_t type_id) const override;
    uint32_t type_id() const override { return TYPE_ID; }

    void collect_clone_dependencies(CloneManager::DependencySet &dependencies) override;
    // Replaces every channel by its copy and rebuilds the mask.
    void remap_clone_references(CloneMapping &mapping) override;

    // name, slot count n (below 32), then per slot from n - 1 down to 0 the
    // channel's reference id and two reserved words.
    VKO_PERSISTENT_STORED_FORM;

    // Grows the slots to reach the index (which must stay below 32) and
    // stores the channel or none there.
    void set_controller(size_t index, Controller *controller);
    // The other's slots and mask, channel for channel (shared, not copied).
    void copy_slots_from(const Animatable &other);
    Controller *controller(size_t index) const { return index < _slots.size() ? _slots[index] : nullptr; }
    size_t slot_count() const { return _slots.size(); }
    // Bit i is set exactly when slot i holds a channel.
    uint32_t channel_mask() const { return _mask; }

    // The clock whose time the channels are evaluated at; not owned.
    PlaybackClock *timer() const { return _timer; }
    void set_timer(PlaybackClock *timer);

    // The slot's channel at the clock's time, written into output. Output
    // keeps its value when the slot is out of range, empty, or holds a
    // channel of another value kind, and when the channel has no value.
    void evaluate_float(size_t index, float &output);
    void evaluate_vector3(size_t index, Vector3 &output);
    void evaluate_rotation(size_t index, GQuat &output);

    virtual void update_animation() {}
    // The animatables the channels need updated first.
    virtual void add_dependencies(std::vector<Animatable *> &list);
    // The animatables that need this one updated first; none in the base.
    virtual void add_dependents(std::vector<Animatable *> &list) { (void)list; }

private:
    template <class Channel> void evaluate_slot(size_t index, typename Channel::Value &output);
    void rebuild_mask();

    std::vector<Controller *> _slots;
    uint32_t _mask = 0;
    PlaybackClock *_timer;
};

} // namespace vko
