#pragma once

// Everything that moves in a scene: a persistent object with up to 31
// channel slots. Object3D keeps its position channel in slot 0 and its
// rotation channel in slot 1; cameras and lights use more. The animatable
// does not own its channels; clones share them unless the channels copy
// themselves.

#include "veskox/persistent/persistentobject.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vko {

class Controller;
class Object3D;

class Animatable : public PersistentObject {
public:
    static constexpr uint32_t TYPE_ID = 0x74F7363F;
    static constexpr size_t MAX_SLOTS = 31;

    bool is_kind_of(uint32_t type_id) const override;
    uint32_t type_id() const override { return TYPE_ID; }

    void collect_clone_dependencies(CloneManager::DependencySet &dependencies) override;
    // Replaces every channel by its copy and rebuilds the mask.
    void remap_clone_references(CloneMapping &mapping) override;

    // name, slot count n (below 32), then per slot from n - 1 down to 0 the
    // channel's reference id and two reserved words.
    void load(Archive &archive, ReferenceMap &references) override;
    void save(Archive &archive, ReferenceMap &references) const override;

    // Grows the slots to reach the index (which must stay below 32) and
    // stores the channel or none there.
    void set_controller(size_t index, Controller *controller);
    Controller *controller(size_t index) const { return index < _slots.size() ? _slots[index] : nullptr; }
    size_t slot_count() const { return _slots.size(); }
    // Bit i is set exactly when slot i holds a channel.
    uint32_t channel_mask() const { return _mask; }

    virtual void update_animation() {}
    // The objects the channels need updated first.
    virtual void add_dependencies(std::vector<Object3D *> &list);

private:
    void rebuild_mask();

    std::vector<Controller *> _slots;
    uint32_t _mask = 0;
};

} // namespace vko
