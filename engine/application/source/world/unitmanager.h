#pragma once

// The World's units: it owns every spawned unit, and the unit highlighter,
// made with the manager and answered to scripts by unit_highlighter.

#include "veskox/collections/collector.h"
#include "veskox/script/scriptclass.h"

#include <array>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

namespace vko {

class CullingManager;
class SlotMask;
class Unit;
class UnitHighlighter;
class UnitManager;
VKO_SCRIPT_CLASS(UnitManager, "UnitManager", NoScriptBase);

class UnitManager : public ScriptReferenceBase, public ScriptReference<UnitManager> {
public:
    static constexpr uint32_t TYPE_ID = 0x5C6D54FB;
    VKO_SCRIPT_OBJECT(UnitManager, push_cached_handle)

    // The highlighter's entries go into the World's culling manager.
    explicit UnitManager(CullingManager &culling_manager);
    ~UnitManager() override;

    UnitHighlighter *unit_highlighter() const { return _unit_highlighter.get(); }
    // What the World does before it deletes a unit.
    void forget_unit(Unit *unit);

    // The manager owns the unit from here on.
    Unit &add_unit(std::unique_ptr<Unit> unit);
    // Forgets and deletes the unit; a unit the manager does not own is left alone.
    void remove_unit(Unit *unit);
    // Spawn order.
    std::vector<Unit *> units() const;

    // ---- units by slot
    static constexpr int32_t SLOTS = 64;
    // The units of a slot, spawn order; empty outside 0 to 63.
    std::vector<Unit *> units_in_slot(int32_t slot) const;
    // A unit of the manager moved from one slot to another.
    void slot_changed(Unit &unit, int32_t old_slot);
    // Every enabled unit of the mask's slots, slot 0 first, then done.
    void collect_units(Collector<Unit *> &collector, const SlotMask &slots) const;
    // The same with the disabled units too.
    void collect_weak_units(Collector<Unit *> &collector, const SlotMask &slots) const;

private:
    // Units in the order they came, each taken out in constant time: a unit
    // taken out leaves a hole that walks skip, and the list closes up once
    // its holes outnumber its units, so that deleting many stays linear.
    template <class Entry> class OrderedUnits {
    public:
        void add(Entry entry);
        // The unit's entry, empty when it is not in the list.
        Entry take(const Unit *unit);
        template <class Visit> void each(Visit visit) const;
        std::vector<Unit *> list() const;

    private:
        void close_up();

        std::vector<Entry> _entries;
        std::unordered_map<const Unit *, size_t> _places;
    };

    void walk(Collector<Unit *> &collector, const SlotMask &slots, bool disabled_too) const;

    std::array<OrderedUnits<Unit *>, SLOTS> _by_slot;
    OrderedUnits<std::unique_ptr<Unit>> _units;
    std::unique_ptr<UnitHighlighter> _unit_highlighter;
};

} // namespace vko
