#include "world/unitmanager.h"

#include "physics/slotmask.h"
#include "world/unit.h"
#include "world/unithighlighter.h"

#include <algorithm>

namespace vko {

UnitManager::UnitManager(CullingManager &culling_manager)
    : _unit_highlighter(std::make_unique<UnitHighlighter>(culling_manager))
{
}

// Units go before the highlighter that may still name them.
UnitManager::~UnitManager() { _units.clear(); }

void UnitManager::forget_unit(Unit *unit) { _unit_highlighter->remove_unit(unit); }

Unit &UnitManager::add_unit(std::unique_ptr<Unit> unit)
{
    _units.push_back(std::move(unit));
    Unit &added = *_units.back();
    added.set_manager(this);
    if (added.slot() >= 0 && added.slot() < SLOTS)
        _by_slot[added.slot()].push_back(&added);
    return added;
}

void UnitManager::remove_unit(Unit *unit)
{
    const auto found = std::find_if(_units.begin(), _units.end(), [unit](const auto &u) { return u.get() == unit; });
    if (found == _units.end())
        return;
    forget_unit(unit);
    slot_changed(*unit, unit->slot());
    unit->set_manager(nullptr);
    // Out of the list before the destructor runs, so nothing it calls finds it.
    std::unique_ptr<Unit> doomed = std::move(*found);
    _units.erase(found);
}

// ---- units by slot

const std::vector<Unit *> &UnitManager::units_in_slot(int32_t slot) const
{
    static const std::vector<Unit *> none;
    return slot >= 0 && slot < SLOTS ? _by_slot[slot] : none;
}

// Out of the old slot's list and, while the unit is still the manager's,
// into the end of its new slot's list.
void UnitManager::slot_changed(Unit &unit, int32_t old_slot)
{
    if (old_slot >= 0 && old_slot < SLOTS) {
        std::vector<Unit *> &list = _by_slot[old_slot];
        list.erase(std::remove(list.begin(), list.end(), &unit), list.end());
    }
    if (unit.manager() == this && unit.slot() != old_slot && unit.slot() >= 0 && unit.slot() < SLOTS)
        _by_slot[unit.slot()].push_back(&unit);
}

void UnitManager::walk(Collector<Unit *> &collector, const SlotMask &slots, bool disabled_too) const
{
    for (int32_t slot = 0; slot < SLOTS; ++slot) {
        if (!slots.test(slot))
            continue;
        for (Unit *unit : _by_slot[slot])
            if (disabled_too || unit->enabled())
                collector.collect(unit);
    }
    collector.done();
}

void UnitManager::collect_units(Collector<Unit *> &collector, const SlotMask &slots) const
{
    walk(collector, slots, false);
}

void UnitManager::collect_weak_units(Collector<Unit *> &collector, const SlotMask &slots) const
{
    walk(collector, slots, true);
}

void ScriptBinding<UnitManager>::methods(ScriptMethods<UnitManager> &m)
{
    // unit_highlighter() -> UnitHighlighter
    m.method<&UnitManager::unit_highlighter>("unit_highlighter");
}

} // namespace vko
