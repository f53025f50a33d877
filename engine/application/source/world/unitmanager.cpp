#include "world/unitmanager.h"

#include "physics/body.h"
#include "physics/cloth.h"
#include "physics/slotmask.h"
#include "scene/scenemodel.h"
#include "world/querycollectors.h"
#include "world/unit.h"
#include "world/unitfactory.h"
#include "world/unithighlighter.h"
#include "world/world.h"

#include "veskox/script/garbagecollector.h"

#include <algorithm>
#include <array>
#include <unordered_map>

namespace vko {

namespace {

Unit *raw(Unit *unit) { return unit; }
Unit *raw(const std::unique_ptr<Unit> &unit) { return unit.get(); }

// A deleted unit's model, kept to the end of the frame for whatever still
// draws it.
struct DeferredModel {
    virtual ~DeferredModel() = default;
    std::unique_ptr<ps3_name_collision::SceneModel> model;
};

// Units in the order they came, each taken out in constant time: a unit
// taken out leaves a hole that walks skip, and the list closes up once
// its holes outnumber its units, so that deleting many stays linear.
template <class Entry> class OrderedUnits {
public:
    void add(Entry entry);
    // The unit's entry, empty when it is not in the list.
    Entry take(const Unit *unit);
    template <class Visit> void each(Visit visit) const;
    // Up to count units from where the last call stopped, wrapping
    // round, each at most once.
    template <class Visit> void next(size_t count, Visit visit);
    bool contains(const Unit *unit) const { return _places.count(unit) != 0; }
    std::vector<Unit *> list() const;

private:
    void close_up();

    std::vector<Entry> _entries;
    std::unordered_map<const Unit *, size_t> _places;
    size_t _cursor = 0; // where next() goes on
};

template <class Entry> void OrderedUnits<Entry>::add(Entry entry)
{
    _places[raw(entry)] = _entries.size();
    _entries.push_back(std::move(entry));
}

template <class Entry> Entry OrderedUnits<Entry>::take(const Unit *unit)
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
    _cursor = std::min(_cursor, _entries.size()); // past the end: next() starts at the front
    return taken;
}

template <class Entry> void OrderedUnits<Entry>::close_up()
{
    size_t kept = 0, cursor = 0;
    for (size_t i = 0; i < _entries.size(); ++i) {
        if (i == _cursor)
            cursor = kept; // next() goes on at the same unit
        if (raw(_entries[i]) == nullptr)
            continue;
        _places[raw(_entries[i])] = kept;
        _entries[kept++] = std::move(_entries[i]);
    }
    _cursor = _cursor < _entries.size() ? cursor : kept;
    _entries.resize(kept);
}

template <class Entry>
template <class Visit>
void OrderedUnits<Entry>::each(Visit visit) const
{
    for (const Entry &entry : _entries)
        if (raw(entry) != nullptr)
            visit(raw(entry));
}

template <class Entry>
template <class Visit>
void OrderedUnits<Entry>::next(size_t count, Visit visit)
{
    // Chosen first: a visit may take units out and close the list up.
    std::vector<Unit *> chosen;
    count = std::min(count, _places.size());
    while (chosen.size() < count) {
        if (_cursor >= _entries.size())
            _cursor = 0;
        if (Unit *unit = raw(_entries[_cursor++]))
            chosen.push_back(unit);
    }
    for (Unit *unit : chosen)
        if (contains(unit))
            visit(unit);
}

template <class Entry> std::vector<Unit *> OrderedUnits<Entry>::list() const
{
    std::vector<Unit *> units;
    units.reserve(_places.size());
    each([&units](Unit *unit) { units.push_back(unit); });
    return units;
}

} // namespace

struct UnitManager::State {
    // Each slot's body places and the layout count they were made at (0: never).
    struct Places {
        struct Slot {
            uint64_t made_at = 0;
            std::vector<BodyPlace> places;
        };
        std::array<Slot, SLOTS> slots;
    };

    explicit State(CullingManager &culling_manager)
        : unit_highlighter(std::make_unique<UnitHighlighter>(culling_manager)),
          factory(std::make_unique<UnitFactory>())
    {
    }

    std::array<OrderedUnits<Unit *>, SLOTS> by_slot;
    Places places;
    OrderedUnits<std::unique_ptr<Unit>> units;
    OrderedUnits<Unit *> awake;
    std::unique_ptr<UnitHighlighter> unit_highlighter;
    std::unique_ptr<UnitFactory> factory;
    bool deleting_all = false;
};

UnitManager::UnitManager(CullingManager &culling_manager) : _state(std::make_unique<State>(culling_manager)) {}

// Units go before the highlighter that may still name them, in spawn order,
// their models with them: nothing draws any longer.
UnitManager::~UnitManager()
{
    _state->deleting_all = true;
    for (Unit *unit : _state->units.list())
        _state->units.take(unit).reset();
}

UnitHighlighter *UnitManager::unit_highlighter() const { return _state->unit_highlighter.get(); }
UnitFactory &UnitManager::factory() const { return *_state->factory; }
bool UnitManager::deleting_all() const { return _state->deleting_all; }

void UnitManager::forget_unit(Unit *unit) { _state->unit_highlighter->remove_unit(unit); }

Unit &UnitManager::add_unit(std::unique_ptr<Unit> unit)
{
    Unit &added = *unit;
    _state->units.add(std::move(unit));
    added.set_manager(this);
    if (added.slot() >= 0 && added.slot() < SLOTS) {
        _state->by_slot[added.slot()].add(&added);
        note_layout_change();
    }
    if (added.awake())
        _state->awake.add(&added);
    return added;
}

std::unique_ptr<Unit> UnitManager::remove(Unit *unit)
{
    // Out of the lists before the destructor runs, so nothing it calls finds it.
    std::unique_ptr<Unit> removed = _state->units.take(unit);
    if (removed == nullptr)
        return nullptr;
    forget_unit(unit);
    slot_changed(*unit, unit->slot());
    _state->awake.take(unit);
    unit->set_manager(nullptr);
    return removed;
}

void UnitManager::delete_unit(Unit *unit)
{
    if (_state->deleting_all)
        return;
    dispose(remove(unit));
}

void UnitManager::delete_all_units()
{
    _state->deleting_all = true; // what the units' deletion asks to delete waits
    for (Unit *unit : _state->units.list())
        dispose(remove(unit));
    _state->deleting_all = false;
}

std::unique_ptr<ps3_name_collision::SceneModel> UnitManager::take_apart(std::unique_ptr<Unit> unit)
{
    if (UnitSync *sync = World::unit_sync())
        sync->unit_deleted(*unit);
    if (ps3_name_collision::SceneModel *model = unit->scene_model()) {
        model->detach(); // out of culling before anything draws it again
        // Out of the physics and the cloth queries at once, as the bodies:
        // no query may hand out the unit once it is gone.
        for (const auto &cloth : model->cloths()) {
            cloth->set_unit(nullptr);
            cloth->set_simulated(false);
        }
        model->set_search_entries_enabled(false); // the search maps would keep naming its objects
        model->release_dynamic_parts(); // its bodies still see their unit
    }
    std::unique_ptr<ps3_name_collision::SceneModel> model = unit->take_scene_model();
    if (model != nullptr)
        model->set_unit(nullptr); // the unit goes first
    unit.reset();
    return model;
}

void UnitManager::dispose(std::unique_ptr<Unit> unit)
{
    if (unit == nullptr)
        return;
    auto deferred = std::make_unique<DeferredModel>();
    deferred->model = take_apart(std::move(unit));
    if (deferred->model != nullptr)
        GarbageCollector::collect(deferred.release());
}

void UnitManager::discard(std::unique_ptr<Unit> unit)
{
    if (unit != nullptr)
        take_apart(std::move(unit)).reset(); // nothing drew it: the model need not wait
}

std::vector<Unit *> UnitManager::units() const { return _state->units.list(); }

// ---- awake units

void UnitManager::set_awake(Unit &unit, bool awake)
{
    if (!_state->units.contains(&unit))
        return; // a unit of no manager, or one on its way out
    if (!awake)
        _state->awake.take(&unit);
    else if (!_state->awake.contains(&unit))
        _state->awake.add(&unit);
}

std::vector<Unit *> UnitManager::awake_units() const { return _state->awake.list(); }

void UnitManager::refresh_units()
{
    for (Unit *unit : _state->units.list())
        unit->refresh_model_active();
}

void UnitManager::test_moving()
{
    // An awake unit's model was moving when last looked at; it may have
    // stopped since without telling anyone (a counter run out).
    _state->units.next(MOVING_TESTS_PER_FRAME, [](Unit *unit) {
        if (unit->awake())
            unit->refresh_model_active(); // a model found still lets its unit sleep
    });
}

// ---- units by slot

std::vector<Unit *> UnitManager::units_in_slot(int32_t slot) const
{
    return slot >= 0 && slot < SLOTS ? _state->by_slot[slot].list() : std::vector<Unit *>{};
}

// Out of the old slot's list and, while the unit is still the manager's,
// into the end of its new slot's list.
void UnitManager::slot_changed(Unit &unit, int32_t old_slot)
{
    note_layout_change();
    if (old_slot >= 0 && old_slot < SLOTS)
        _state->by_slot[old_slot].take(&unit);
    if (unit.manager() == this && unit.slot() != old_slot && unit.slot() >= 0 && unit.slot() < SLOTS)
        _state->by_slot[unit.slot()].add(&unit);
}

void UnitManager::walk(Collector<Unit *> &collector, const SlotMask &slots, bool disabled_too) const
{
    for (int32_t slot = 0; slot < SLOTS; ++slot) {
        if (!slots.test(slot))
            continue;
        _state->by_slot[slot].each([&](Unit *unit) {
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

// ---- body places

const std::vector<UnitManager::BodyPlace> &UnitManager::body_places(int32_t slot) const
{
    static const std::vector<BodyPlace> none;
    if (slot < 0 || slot >= SLOTS)
        return none;
    State::Places::Slot &made = _state->places.slots[slot];
    const uint64_t now = ps3_name_collision::SceneModel::layout_changes();
    if (made.made_at == now)
        return made.places;
    made.places.clear();
    _state->by_slot[slot].each([&](Unit *unit) {
        if (unit->scene_model() == nullptr)
            return;
        for (const auto &body : unit->scene_model()->bodies())
            made.places.push_back({body->root_object(), body_reach(*body), body.get(), unit});
    });
    made.made_at = now;
    return made.places;
}

void UnitManager::note_layout_change() { ps3_name_collision::SceneModel::note_layout_change(); }

void ScriptBinding<UnitManager>::methods(ScriptMethods<UnitManager> &m)
{
    // unit_highlighter() -> UnitHighlighter
    m.method<&UnitManager::unit_highlighter>("unit_highlighter");
}

} // namespace vko
