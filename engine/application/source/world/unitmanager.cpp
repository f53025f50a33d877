#include "world/unitmanager.h"

#include "physics/slotmask.h"
#include "world/unit.h"
#include "world/unithighlighter.h"

namespace vko {

namespace {

Unit *raw(Unit *unit) { return unit; }
Unit *raw(const std::unique_ptr<Unit> &unit) { return unit.get(); }

} // namespace

template <class Entry> void UnitManager::OrderedUnits<Entry>::add(Entry entry)
{
    _places[raw(entry)] = _entries.size();
    _entries.push_back(std::move(entry));
}

template <class Entry> Entry UnitManager::OrderedUnits<Entry>::take(const Unit *unit)
{
    const auto found = _places.find(unit);
    if (found == _places.end())
        return Entry{};
    Entry taken = std::move(_entries[found->second]);
    _entries[found->second] = Entry{};
    _places.erase(found);
    while (!_entries.empty() && raw(_entries.back()) == nullptr)
        _entries.pop_back(); // the last ones out cost nothing
    if (_entries.size() > 2 * _places.size())
        close_up();
    return taken;
}

template <class Entry> void UnitManager::OrderedUnits<Entry>::close_up()
{
    size_t kept = 0;
    for (Entry &entry : _entries) {
        if (raw(entry) == nullptr)
            continue;
        _places[raw(entry)] = kept;
        _entries[kept++] = std::move(entry);
    }
    _entries.resize(kept);
}

template <class Entry>
template <class Visit>
void UnitManager::OrderedUnits<Entry>::each(Visit visit) const
{
    for (const Entry &entry : _entries)
        if (raw(entry) != nullptr)
            visit(raw(entry));
}

template <class Entry> std::vector<Unit *> UnitManager::OrderedUnits<Entry>::list() const
{
    std::vector<Unit *> units;
    units.reserve(_places.size());
    each([&units](Unit *unit) { units.push_back(unit); });
    return units;
}

UnitManager::UnitManager(CullingManager &culling_manager)
    : _unit_highlighter(std::make_unique<UnitHighlighter>(culling_manager))
{
}

// Units go before the highlighter that may still name them, in spawn order.
UnitManager::~UnitManager()
{
    for (Unit *unit : _units.list())
        _units.take(unit).reset();
}

void UnitManager::forget_unit(Unit *unit) { _unit_highlighter->remove_unit(unit); }

Unit &UnitManager::add_unit(std::unique_ptr<Unit> unit)
{
    Unit &added = *unit;
    _units.add(std::move(unit));
    added.set_manager(this);
    if (added.slot() >= 0 && added.slot() < SLOTS)
        _by_slot[added.slot()].add(&added);
    return added;
}

void UnitManager::remove_unit(Unit *unit)
{
    // Out of the list before the destructor runs, so nothing it calls finds it.
    std::unique_ptr<Unit> doomed = _units.take(unit);
    if (doomed == nullptr)
        return;
    forget_unit(unit);
    slot_changed(*unit, unit->slot());
    unit->set_manager(nullptr);
}

std::vector<Unit *> UnitManager::units() const { return _units.list(); }

// ---- units by slot

std::vector<Unit *> UnitManager::units_in_slot(int32_t slot) const
{
    return slot >= 0 && slot < SLOTS ? _by_slot[slot].list() : std::vector<Unit *>{};
}

// Out of the old slot's list and, while the unit is still the manager's,
// into the end of its new slot's list.
void UnitManager::slot_changed(Unit &unit, int32_t old_slot)
{
    if (old_slot >= 0 && old_slot < SLOTS)
        _by_slot[old_slot].take(&unit);
    if (unit.manager() == this && unit.slot() != old_slot && unit.slot() >= 0 && unit.slot() < SLOTS)
        _by_slot[unit.slot()].add(&unit);
}

void UnitManager::walk(Collector<Unit *> &collector, const SlotMask &slots, bool disabled_too) const
{
    for (int32_t slot = 0; slot < SLOTS; ++slot) {
        if (!slots.test(slot))
            continue;
        _by_slot[slot].each([&](Unit *unit) {
            if (disabled_too || unit->enabled())
                collector.collect(unit);
        });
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
