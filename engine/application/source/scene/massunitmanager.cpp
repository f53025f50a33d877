/*
 * Brings mass units to life around the viewers and puts them to rest again, in two ways: the
 * enable population switches existing units on and off, while the pool population places a limited
 * stock of idle units on the records a viewer comes near. In a frame, sync() takes over the
 * collected viewers and update() passes their positions to both populations. Each scans its bands,
 * activates what lies within the in radius, and deactivates live units beyond the out radius.
 * Which population a type belongs to is settled when it is registered, and spawning, loading and
 * deleting follow that.
 */
#include "scene/massunitmanager.h"

#include "physics/body.h"
#include "scene/massunitfile.h"
#include "scene/massunitworld.h"
#include "scene/scenemodel.h"

#include "veskox/collections/sparsearray.h"
#include "veskox/config/database.h"
#include "veskox/config/node.h"
#include "veskox/device/renderingenvironment.h"
#include "veskox/files/archive.h"
#include "veskox/files/compiledpath.h"
#include "veskox/files/virtualfilesystem.h"
#include "veskox/math/matrix4.h"
#include "veskox/scene/camera.h"
#include "veskox/script/scriptmemory.h"
#include "veskox/utility/debugstream.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace vko {

namespace {

// The unit's table entries that are the manager's.
constexpr size_t IN_SQUARED = 8;
// Both squares sit in the unit's own table, written by manage(). The enable scans thus need no
// look-up by type, but registering a type again does not reach units that are already managed.
constexpr size_t OUT_SQUARED = 9;
constexpr size_t SLEPT_WHEN_DEACTIVATED = 10;

constexpr float DEFAULT_IN = 1000.0f;
constexpr float DEFAULT_OUT = 2000.0f;
constexpr float SPAWN_HYSTERESIS = 100.0f; // a `spawn` child keeps out at least this beyond in
constexpr uint32_t LIVE_SCAN_FRAMES = 30;  // a still viewer rechecks each live unit about this often

const idstring POOL("pool"), ENABLE("enable"), DEFAULT_LEVEL("default");

// Ties a unit to the record it was activated from. For pool units the record's type is the
// fallback when the unit's own name is not a registered type.
struct LiveMassUnit {
    WeakPointer<Unit> unit;
    MassUnit record; // an idle pool unit's is empty
};

struct Distances {
    float in = DEFAULT_IN;
    float out = DEFAULT_OUT;
};

// The idle units are spawned ahead and kept disabled. Activation takes one from the back and
// deactivation returns it, so their number limits how many records of the type can be live at
// once.
struct PoolType : Distances {
    std::vector<LiveMassUnit> idle;
};

MassUnitWorld &units()
{
    // Asserts instead of returning null, so code that may run without the World has to test
    // MassUnitWorld::instance() before it comes here.
    MassUnitWorld *world = MassUnitWorld::instance();
    VKO_ASSERT(world != nullptr, "mass units need the World's side");
    return *world;
}

float nearest_viewer(const Vector3 &position, const std::vector<Vector3> &viewers)
{
    // The result is squared. A distance that is not a number is passed over by std::min, so such a
    // viewer counts as far away.
    float nearest = 1e20f;
    for (const Vector3 &viewer : viewers)
        nearest = std::min(nearest, (position - viewer).length_squared());
    return nearest;
}

MassUnit record_of(Unit &unit)
{
    MassUnitWorld &world = units();
    // Takes the unit's present position and rotation, which may differ from those it was activated
    // with. The type is left unset, so a caller that needs it must fill it in.
    MassUnit record(world.position(unit), world.rotation(unit));
    record.unit = world.weak(unit);
    return record;
}

// The records and live units of one method; the enable and the pool
// population differ in their radius, their types and what activation and
// deactivation do with a unit.
class MassUnitPopulation {
public:
    virtual ~MassUnitPopulation() = default;

    void update(const std::vector<Vector3> &viewers)
    {
        // Squared radii throughout: the scans compare against squared distances, never taking a root.
        bands.scan(viewers, last_viewer, refresh, [this](const MassUnit &record) { return squared_radius(record); });
        // The scan only gathers the records in the activation band; they are activated afterwards,
        // so that nothing is activated while the bands are being walked.
        while (bands.band(MassUnitBands::ACTIVATE).size() > 0) {
            const int32_t index = bands.band(MassUnitBands::ACTIVATE).first;
            const MassUnit record = bands[index];
            activate(record);
            // Moved whether or not activate() found a unit; a record left behind would keep this
            // loop running without end. What the spare band holds is out of date and may be
            // overwritten by put_back.
            bands.move_toward(index, MassUnitBands::ACTIVATE, MassUnitBands::SPARE);
        }
        scan_live(viewers);
        // Cleared only now, because EnablePopulation::activate still reads it during this update.
        refresh = false;
    }

    void set_visible(bool visible)
    {
        for (const LiveMassUnit &live_unit : live)
            if (Unit *unit = units().live(live_unit.unit))
                units().set_visible(*unit, visible);
    }

    // The deactivated unit's record takes a spare record's place; when
    // deletions have left no spare, it is appended instead, so that no
    // dormant record is overwritten.
    void put_back(const MassUnit &record)
    {
        if (bands.band(MassUnitBands::SPARE).size() == 0) {
            bands.add_far(record);
            return;
        }
        // The spare band is the first, so slot 0 is a spare one here. The new record has the
        // default far distance, so settling carries it up through all bands to the farthest.
        bands[0] = record;
        bands.settle(0, MassUnitBands::SPARE);
    }

    // Removes every record the test picks, in every band.
    template <class Picked> void remove_records(Picked picked)
    {
        // Removing a record leaves the others in their own bands, so a walk upward through the
        // bands misses none.
        for (int b = 0; b < MassUnitBands::BAND_COUNT; ++b)
            for (int32_t i = bands.band(b).first; i < bands.band(b).end;) {
                if (picked(bands[i]))
                    bands.remove(b, i); // another record now stands at i
                else
                    ++i;
            }
    }

    virtual float squared_radius(const MassUnit &record) = 0;
    virtual float squared_out(Unit &unit, const LiveMassUnit &live_unit) = 0;
    // The override puts the unit on the live list itself; update() takes care of the record.
    virtual void activate(const MassUnit &record) = 0;
    // The caller has already taken the unit off the live list. The override disables it and hands
    // a fresh record to put_back.
    virtual void deactivate(Unit &unit, const LiveMassUnit &live_unit) = 0;

    Vector3 last_viewer;
    MassUnitBands bands;
    std::vector<LiveMassUnit> live;
    uint32_t live_cursor = 0;
    // Makes the next scan examine every record instead of a share. It is set at the start and by
    // spawning, since new records wait in the farthest band whatever their true distance.
    bool refresh = true;

private:
    void scan_live(const std::vector<Vector3> &viewers)
    {
        // A share of the live units each frame, so a big population costs the same every frame.
        const size_t count = live.size() / LIVE_SCAN_FRAMES + 1;
        for (size_t n = 0; n < count && !live.empty(); ++n) {
            live_cursor = uint32_t((uint64_t(live_cursor) + 1) % live.size());
            Unit *unit = units().live(live[live_cursor].unit);
            if (unit == nullptr) { // deleted by a script meanwhile: nothing to put back
                live.erase(live.begin() + live_cursor);
                continue;
            }
            // A unit exactly at the out radius stays. With the default distances a unit comes in
            // within 1000 cm and leaves only beyond 2000, so small movements in between change
            // nothing.
            if (nearest_viewer(units().position(*unit), viewers) <= squared_out(*unit, live[live_cursor]))
                continue;
            // Copied, because the next line overwrites the slot and deactivate() still needs the
            // entry.
            const LiveMassUnit leaving = live[live_cursor];
            live[live_cursor] = live.back(); // order among the live ones does not matter: swap and pop
            live.pop_back();
            --live_cursor; // wraps before 0, and the next step brings it back
            deactivate(*unit, leaving);
        }
    }
};

// Here each record stands for one particular unit, which exists the whole time and is only
// switched on and off. If that unit is gone, the record has no further use and the scan removes
// it.
class EnablePopulation : public MassUnitPopulation {
public:
    float squared_radius(const MassUnit &record) override
    {
        Unit *unit = units().live(record.unit);
        if (unit == nullptr || units().garbage(*unit)) // below any distance: never activated again
            return -1.0f;
        return units().table(*unit).get_float(IN_SQUARED);
    }
    float squared_out(Unit &unit, const LiveMassUnit &) override { return units().table(unit).get_float(OUT_SQUARED); }

    void activate(const MassUnit &record) override
    {
        Unit *unit = units().live(record.unit);
        if (unit == nullptr)
            return;
        // The entry is written by deactivate(), so a unit that has not been deactivated yet may
        // lack it; hence the test for presence first.
        const bool slept = units().table(*unit).present(SLEPT_WHEN_DEACTIVATED) &&
                           units().table(*unit).get_int(SLEPT_WHEN_DEACTIVATED) != 0;
        units().set_enabled(*unit, true);
        ps3_name_collision::SceneModel *model = units().scene_model(*unit);
        if (model != nullptr) {
            if (!full_physics && !refresh && slept) // it was asleep when it left: it goes back to sleep
                model->sleep_bodies();
            model->refresh_moving();
        }
        live.push_back({record.unit, record});
    }

    void deactivate(Unit &unit, const LiveMassUnit &) override
    {
        // Taken from where the unit stands now, since it may have moved while live; the record it
        // was activated from is not used again.
        MassUnit record = record_of(unit);
        const ps3_name_collision::SceneModel *model = units().scene_model(unit);
        // Asked before the unit is disabled, because disabling can switch bodies off. A unit
        // without a model counts as asleep, which has no effect, as activate() looks at the entry
        // only when there is a model.
        const bool awake = model != nullptr && model->any_body_awake();
        units().table(unit).set_int(SLEPT_WHEN_DEACTIVATED, awake ? 0 : 1); // kept on the unit, which outlives the record
        units().set_enabled(unit, false);
        put_back(record);
    }

    // What spawning and adopting set on a unit of the type.
    void manage(Unit &unit, const Distances &type)
    {
        if (ps3_name_collision::SceneModel *model = units().scene_model(unit)) {
            // Disabled, a full-physics unit keeps every body on; others keep their static ones.
            if (full_physics)
                model->set_switch_off_bodies(false);
            else
                model->set_switch_off_all_bodies(false);
        }
        units().set_mass_unit(unit);
        units().table(unit).set_float(IN_SQUARED, type.in * type.in);
        units().table(unit).set_float(OUT_SQUARED, type.out * type.out);
    }

    Unit *spawn(idstring type, const Distances &distances, const Vector3 &position, const GQuat &rotation)
    {
        MassUnit record(position, rotation); // a bad position is refused before anything is spawned
        Unit *unit = units().spawn_unit(type, position, rotation);
        if (unit == nullptr)
            return nullptr;
        record.unit = units().weak(*unit);
        manage(*unit, distances);
        refresh = true;
        if (ScriptMemory::program_loading()) { // while a program starts, the first viewer decides
            units().set_enabled(*unit, false);
            if (ps3_name_collision::SceneModel *model = units().scene_model(*unit))
                model->refresh_constraints();
            // One record is added on either path: here a dormant one in the farthest band, below a
            // spare one that keeps a place for the live unit until put_back needs it.
            bands.add_far(record);
        } else {
            activate(record);
            bands.add_spare(record);
        }
        return unit;
    }

    void delete_units(idstring name)
    {
        // Covers every band, so the spare records of live units with this name go too. Records
        // whose unit no longer exists are dropped along the way, whatever the name asked for.
        remove_records([name](const MassUnit &record) {
            Unit *unit = units().live(record.unit);
            return unit == nullptr || units().name(*unit) == name;
        });
        std::erase_if(live, [name](const LiveMassUnit &live_unit) {
            Unit *unit = units().live(live_unit.unit);
            // Settled before the unit is deleted, since the return below must not touch the unit
            // any more.
            const bool named = unit != nullptr && units().name(*unit) == name;
            if (named)
                units().delete_unit(*unit); // the unit may be gone after this
            return unit == nullptr || named;
        });
    }

    std::map<idstring, Distances> types;
    bool full_physics = false;
};

// Here a record belongs to no unit: it holds a type, a position and a rotation, and any idle unit
// of that type can stand in for it. A unit may thus serve one record after another as the viewers
// move.
class PoolPopulation : public MassUnitPopulation {
public:
    float squared_radius(const MassUnit &record) override
    {
        const auto found = types.find(record.type);
        // An unknown type gets radius 0 and not a negative one, so its record stays in the bands
        // instead of being removed, and may come into reach if the type is registered later.
        return found != types.end() ? found->second.in * found->second.in : 0.0f;
    }
    float squared_out(Unit &unit, const LiveMassUnit &live_unit) override
    {
        const PoolType *type = type_of(unit, live_unit);
        return type != nullptr ? type->out * type->out : 0.0f;
    }

    void activate(const MassUnit &record) override
    {
        const auto found = types.find(record.type);
        if (found == types.end())
            return;
        std::vector<LiveMassUnit> &idle = found->second.idle;
        // Handles of units deleted meanwhile are thrown away until a live one turns up. With none
        // left nothing is activated, and update() still moves the record to the spare band.
        while (!idle.empty()) {
            const LiveMassUnit taken = idle.back();
            idle.pop_back();
            Unit *unit = units().live(taken.unit);
            if (unit == nullptr)
                continue;
            units().place(*unit, record.position, record.unpacked_rotation());
            ps3_name_collision::SceneModel *model = units().scene_model(*unit);
            if (model != nullptr) // at its new place before it is enabled: no frame shows it at the old one
                model->update_all_now();
            units().set_enabled(*unit, true);
            if (model != nullptr)
                model->refresh_moving();
            // The unit's handle is joined to the dormant record, so that the type can still be
            // found through it when the unit leaves.
            live.push_back({taken.unit, record});
            return;
        }
    }

    void deactivate(Unit &unit, const LiveMassUnit &live_unit) override
    {
        MassUnit record(units().position(unit), units().rotation(unit));
        // Set from the unit's name, as the record would otherwise match no type and the next
        // activation would find no pool for it.
        record.type = units().name(unit);
        units().set_enabled(unit, false);
        if (PoolType *type = type_of(unit, live_unit))
            type->idle.push_back(live_unit);
        put_back(record);
    }

    void set_pool_size(idstring name, PoolType &type, uint64_t count)
    {
        // Adds to the units already idle and does not count them: two calls with 5 leave 10. It
        // ends at the first spawn that fails, so the pool may stay smaller than asked.
        for (uint64_t i = 0; i < count; ++i) {
            Unit *unit = units().spawn_unit(name, Vector3(), GQuat(0.0f, 0.0f, 0.0f, 1.0f));
            if (unit == nullptr)
                break;
            units().set_mass_unit(*unit);
            units().set_enabled(*unit, false);
            type.idle.push_back({units().weak(*unit), MassUnit()});
        }
    }

    // Once a load has sized every pool: pools are sized once per level, and
    // the slack would stay for good. Not per block, which would copy a pool
    // again for every block of its type.
    void trim_idle()
    {
        for (auto &[name, type] : types)
            type.idle.shrink_to_fit();
    }

    void delete_units(idstring name)
    {
        // The order matters: live units are deactivated first, which returns them to the idle list
        // and their records to the bands. Removing the records and deleting the idle units then
        // catches both.
        for (size_t i = 0; i < live.size();) {
            Unit *unit = units().live(live[i].unit);
            // A dead handle cannot be matched by name, so it is left for scan_live to drop.
            if (unit == nullptr || units().name(*unit) != name) {
                ++i;
                continue;
            }
            const LiveMassUnit leaving = live[i];
            // The index is not advanced, as the next entry has moved into this place.
            live.erase(live.begin() + ptrdiff_t(i));
            deactivate(*unit, leaving);
        }
        remove_records([name](const MassUnit &record) { return record.type == name; });
        if (const auto found = types.find(name); found != types.end())
            delete_idle(found->second, false);
    }

    void delete_all()
    {
        while (!live.empty()) {
            const LiveMassUnit leaving = live.back();
            live.pop_back();
            if (Unit *unit = units().live(leaving.unit))
                deactivate(*unit, leaving); // back to the idle list, which is deleted below
        }
        // Only after the loop above, because deactivating puts records back into the bands. The
        // types stay registered with empty idle lists.
        bands.clear();
        for (auto &[name, type] : types)
            delete_idle(type, true);
    }

    std::map<idstring, PoolType> types;

private:
    // The type named by the unit, else the one of the record it stands for.
    PoolType *type_of(Unit &unit, const LiveMassUnit &live_unit)
    {
        auto found = types.find(units().name(unit));
        if (found == types.end())
            found = types.find(live_unit.record.type);
        return found != types.end() ? &found->second : nullptr;
    }

    static void delete_idle(PoolType &type, bool skip_garbage)
    {
        for (const LiveMassUnit &idle : type.idle)
            if (Unit *unit = units().live(idle.unit); unit != nullptr && !(skip_garbage && units().garbage(*unit)))
                units().delete_unit(*unit);
        type.idle.clear();
    }
};

using SettingsKey = std::pair<idstring, idstring>; // category, level

} // namespace

struct MassUnitManager::State {
    EnablePopulation enable;
    PoolPopulation pool;
    // Two lists, so that viewers can be collected while the frame works on the others:
    // collect_camera_viewer() appends to the second, sync() hands it over, and update() reads only
    // the first.
    std::vector<Matrix4> current_viewers;
    std::vector<Matrix4> collected_viewers;
    bool enabled = true;
    bool frozen = false;
    bool jump_pending = false;
    Vector3 jump_position;
    std::vector<WeakPointer<Unit>> external_viewers;
    // Per type, the share of a file's records that load_block keeps, in per cent; types not listed
    // use the default below.
    std::map<idstring, float> percentages;
    float default_percentage = 100.0f;
    std::string level_name;
    std::map<SettingsKey, TypeSettings> type_settings;

    void read_type_settings();
    TypeSettings settings_of(idstring category);
    std::vector<Vector3> frame_viewers();
    float percentage(idstring type) const;
    void load_block(const std::string &path, const MassUnitFile::Block &block, uint32_t version, idstring name,
                    const Vector3 &offset, uint32_t &generator, MassUnitManager &manager);
};

void MassUnitManager::State::read_type_settings()
{
    static const idstring SETTINGS("settings"), MASS_UNIT("mass_unit"), NAME("name"), LEVEL("level"),
        METHOD("method"), IN("in"), OUT("out");
    const MainDatabase::LookupResult found = MainDatabase::lookup_entry(SETTINGS, MASS_UNIT);
    if (found.database == nullptr || !found.entry.valid())
        return;
    Node root;
    try {
        found.database->read_node(found.entry, root);
    } catch (const std::runtime_error &error) { // a broken entry leaves every type with the defaults
        ERR << "[MassUnit] " << error.what() << std::endl;
        return;
    }
    for (const Node &child : root.children()) {
        TypeSettings settings{POOL};
        child.read_idstring(settings.method, METHOD);
        child.read_float(settings.in, IN);
        child.read_float(settings.out, OUT);
        // Keyed by category and level; a later child with the same pair replaces the earlier one.
        type_settings[{child.parameter_idstring(NAME), child.parameter_idstring(LEVEL)}] = settings;
    }
}

// A category without settings of its own gets the defaults, kept for
// every level.
MassUnitManager::TypeSettings MassUnitManager::State::settings_of(idstring category)
{
    // Settings for the current level win over those for the default level. The second look-up
    // inserts pool settings only if the category has no default entry yet, so an existing one is
    // returned unchanged.
    if (const auto found = type_settings.find({category, idstring(level_name)}); found != type_settings.end())
        return found->second;
    return type_settings.try_emplace({category, DEFAULT_LEVEL}, TypeSettings{POOL}).first->second;
}

// The current viewers' positions, then those of the live external viewers;
// external viewers that are gone leave the list.
std::vector<Vector3> MassUnitManager::State::frame_viewers()
{
    std::vector<Vector3> positions;
    // The current viewers must come first, because the scan measures the frame's step from the
    // first position in the list.
    for (const Matrix4 &viewer : current_viewers)
        positions.push_back(viewer.translation());
    // The test does two jobs, collecting positions and picking out dead handles; it is applied
    // once to each viewer, so no position is entered twice.
    std::erase_if(external_viewers, [&positions](const WeakPointer<Unit> &viewer) {
        Unit *unit = units().live(viewer);
        if (unit != nullptr) // a unit as viewer brings mass units in around it as a camera does
            positions.push_back(units().position(*unit));
        return unit == nullptr;
    });
    return positions;
}

float MassUnitManager::State::percentage(idstring type) const
{
    const auto found = percentages.find(type);
    return found != percentages.end() ? found->second : default_percentage;
}

MassUnitManager::MassUnitManager() : _state(std::make_unique<State>())
{
    publish_instance();
    if (RenderStateFreezer *freezer = RenderStateFreezer::instance())
        freezer->add_static(this, RenderStateFreezer::GENERAL);
    _state->read_type_settings();
}

MassUnitManager::~MassUnitManager()
{
    // Looked up again, since the freezer may have gone in the meantime. If it is still there it
    // must forget this object, or it would keep a pointer to a destroyed one.
    if (RenderStateFreezer *freezer = RenderStateFreezer::instance())
        freezer->remove(this);
}

void MassUnitManager::set_level_name(const std::string &level) { _state->level_name = level; }

const std::string &MassUnitManager::level_name() const { return _state->level_name; }

void MassUnitManager::register_unit_type(idstring type, const Node &element)
{
    static const idstring CATEGORY("category"), METHOD("method"), IN("in"), OUT("out"), SPAWN("spawn");
    // Settings are laid over each other: the category's first, then the element's own, then those
    // of its spawn children in order, so the last one read wins.
    TypeSettings settings{POOL};
    const idstring category = element.parameter_idstring(CATEGORY);
    if (!(category == idstring()))
        settings = _state->settings_of(category);
    element.read_idstring(settings.method, METHOD);
    element.read_float(settings.in, IN);
    element.read_float(settings.out, OUT);
    for (const Node &child : element.children()) {
        if (!(child.name() == SPAWN))
            continue;
        child.read_idstring(settings.method, METHOD);
        child.read_float(settings.in, IN);
        child.read_float(settings.out, OUT);
        // With in at 1500 and out at 1200, out becomes 1600.
        settings.out = std::max(settings.out, settings.in + SPAWN_HYSTERESIS); // or a unit on the edge blinks in and out
    }
    if (settings.method == POOL) {
        // The distances are set one by one rather than by replacing the entry, so a type
        // registered again keeps its idle units. A method other than the two handled here
        // registers nothing.
        PoolType &pool = _state->pool.types[type];
        pool.in = settings.in;
        pool.out = settings.out;
    } else if (settings.method == ENABLE) {
        _state->enable.types[type] = {settings.in, settings.out};
    }
}

std::optional<MassUnitManager::TypeSettings> MassUnitManager::unit_type(idstring type) const
{
    if (const auto found = _state->enable.types.find(type); found != _state->enable.types.end())
        return TypeSettings{ENABLE, found->second.in, found->second.out};
    if (const auto found = _state->pool.types.find(type); found != _state->pool.types.end())
        return TypeSettings{POOL, found->second.in, found->second.out};
    return std::nullopt;
}

Unit *MassUnitManager::spawn_unit(idstring type, const Vector3 &position, const GQuat &rotation)
{
    MassUnitWorld *world = MassUnitWorld::instance();
    if (world == nullptr)
        return nullptr;
    if (!_state->enabled) // switched off, every type spawns as a plain unit
        return world->spawn_unit(type, position, rotation);
    // Enable types are looked up first, so a type present in both maps is spawned as an enable
    // type.
    if (const auto found = _state->enable.types.find(type); found != _state->enable.types.end())
        return _state->enable.spawn(type, found->second, position, rotation);
    if (_state->pool.types.count(type) != 0) {
        MassUnit record(position, rotation);
        record.type = type;
        _state->pool.bands.add_far(record); // a record only: a pooled unit stands in when a viewer comes near
        _state->pool.refresh = true;
    }
    // For a pool type null is the normal answer and no sign of failure; a type that is not
    // registered gives it as well.
    return nullptr;
}

bool MassUnitManager::adopt_unit(Unit &unit)
{
    if (!_state->enabled || MassUnitWorld::instance() == nullptr)
        return false;
    const auto found = _state->enable.types.find(units().name(unit));
    if (found == _state->enable.types.end())
        return false;
    _state->enable.manage(unit, found->second);
    const MassUnit record = record_of(unit);
    // The unit is already live, so it goes straight to the live list, and a spare record holds the
    // place that put_back will fill when it leaves. No refresh is needed, as no dormant record was
    // added.
    _state->enable.bands.add_spare(record);
    _state->enable.live.push_back({record.unit, record});
    return true;
}

bool MassUnitManager::can_spawn_unit(idstring type) const
{
    return _state->enable.types.count(type) != 0 || _state->pool.types.count(type) != 0;
}

void MassUnitManager::delete_all_units()
{
    _state->enable.bands.clear();
    _state->enable.live.clear(); // the units stay in the World, unmanaged
    if (MassUnitWorld::instance() != nullptr)
        _state->pool.delete_all();
    // Without the World, delete_all() has not run, and the lists are emptied here without touching
    // any unit.
    _state->pool.live.clear();
    _state->pool.bands.clear();
}

void MassUnitManager::set_visibility(bool visible)
{
    if (MassUnitWorld::instance() != nullptr) {
        _state->enable.set_visible(visible);
        _state->pool.set_visible(visible);
    }
    // Hiding also freezes: update() then returns at once, so no unit is activated or deactivated
    // until visibility is set again.
    freeze(!visible);
}

void MassUnitManager::delete_units(idstring name)
{
    if (MassUnitWorld::instance() == nullptr)
        return;
    _state->enable.delete_units(name);
    _state->pool.delete_units(name);
}

void MassUnitManager::set_full_physics_simulation(bool on) { _state->enable.full_physics = on; }

std::vector<MassUnit> MassUnitManager::collect_units(idstring type)
{
    std::vector<MassUnit> found;
    if (MassUnitWorld::instance() == nullptr)
        return found;
    const bool enable = _state->enable.types.count(type) != 0;
    if (!enable && _state->pool.types.count(type) == 0)
        return found;
    MassUnitPopulation &population = enable ? static_cast<MassUnitPopulation &>(_state->enable) : _state->pool;
    const MassUnitBands &bands = population.bands;
    // Starts at the nearest band, because the spare records below it belong to live units or were
    // dropped. Live units are added by the second loop instead, so each is found once.
    for (int32_t i = bands.band(MassUnitBands::NEAREST).first; i < bands.size(); ++i) {
        if (!enable) {
            if (bands[i].type == type)
                found.push_back(bands[i]);
        } else if (Unit *unit = units().live(bands[i].unit); unit != nullptr && units().name(*unit) == type) {
            found.push_back(bands[i]);
        }
    }
    for (const LiveMassUnit &live : population.live) {
        if (Unit *unit = units().live(live.unit); unit != nullptr && units().name(*unit) == type) {
            // Built from the unit itself, so a live unit is reported where it stands now and not
            // where it was activated.
            found.push_back(record_of(*unit));
            if (!enable)
                found.back().type = type;
        }
    }
    return found;
}

std::vector<Vector3> MassUnitManager::unit_positions(idstring type)
{
    std::vector<Vector3> positions;
    for (const MassUnit &record : collect_units(type))
        positions.push_back(record.position);
    return positions;
}

std::vector<GQuat> MassUnitManager::unit_rotations(idstring type)
{
    std::vector<GQuat> rotations;
    for (const MassUnit &record : collect_units(type))
        rotations.push_back(record.unpacked_rotation());
    return rotations;
}

std::vector<idstring> MassUnitManager::pool_spawned_types_loaded()
{
    std::vector<idstring> types;
    // A type counts as loaded when it has at least one dormant record or live unit; a pool holding
    // nothing but idle units does not.
    for (const auto &[type, pool] : _state->pool.types)
        if (!collect_units(type).empty())
            types.push_back(type);
    return types;
}

void MassUnitManager::set_frequency(idstring type, float percentage) { _state->percentages[type] = percentage; }

void MassUnitManager::set_default_frequency(float percentage) { _state->default_percentage = percentage; }

void MassUnitManager::clear_frequencies()
{
    _state->percentages.clear();
    _state->default_percentage = 100.0f;
}

void MassUnitManager::save(const std::string &path)
{
    std::vector<MassUnitFile::Block> blocks;
    for (const auto &[type, pool] : _state->pool.types) {
        // Holds dormant and live units alike, so the file does not depend on where the viewers
        // stand. Enable types are not saved.
        const std::vector<MassUnit> records = collect_units(type);
        if (records.empty())
            continue;
        MassUnitFile::Block &block = blocks.emplace_back();
        block.name = type.s();
        std::vector<Vector3> positions;
        for (const MassUnit &record : records) {
            block.records.push_back({record.position, record.unpacked_rotation()});
            positions.push_back(record.position);
        }
        block.cluster_count = cluster_count(positions, pool.out); // how many can be near a viewer at once: the pool it needs
    }
    VirtualFileSystem *files = VirtualFileSystem::instance();
    if (files == nullptr ||
        !write_compiled_file(*files, path, "[MassUnit]", [&blocks](Archive &out) { MassUnitFile::write(out, blocks); }))
        ERR << "[MassUnit] Cannot write " << path << std::endl;
}

std::vector<std::string> MassUnitManager::list(const std::string &path)
{
    std::vector<std::string> names;
    Archive archive;
    VirtualFileSystem::open(archive, path, "r", std::string(), 0);
    if (!Archive::valid(archive))
        return names;
    // Reads and checks the whole file, although only the names are wanted, so a broken file is
    // refused here too.
    for (const MassUnitFile::Block &block : MassUnitFile::read(archive).blocks)
        names.push_back(block.name);
    return names;
}

void MassUnitManager::load(const std::string &path, const Vector3 &offset, const Renames &renames)
{
    Archive archive;
    VirtualFileSystem::open(archive, path, "r", std::string(), 0);
    if (!Archive::valid(archive))
        return;
    const MassUnitFile file = MassUnitFile::read(archive); // checked whole before anything is spawned
    archive.close();
    // Shared by all blocks and passed on by reference, so the draws of a block depend on how many
    // records came before it.
    uint32_t generator = 0; // the same records are kept on every load
    for (const MassUnitFile::Block &block : file.blocks) {
        idstring name(block.name);
        if (const auto renamed = renames.find(name); renamed != renames.end())
            name = renamed->second;
        _state->load_block(path, block, file.version, name, offset, generator, *this);
    }
    _state->enable.bands.trim();
    _state->pool.bands.trim();
    _state->pool.trim_idle();
}

void MassUnitManager::State::load_block(const std::string &path, const MassUnitFile::Block &block, uint32_t version,
                                        idstring name, const Vector3 &offset, uint32_t &generator,
                                        MassUnitManager &manager)
{
    // Looked up under the name after renaming, so the share of the replacing type applies.
    const float share = percentage(name);
    // Files before version 3 carry no cluster count, so their pools get one unit per block. From
    // version 3 on, a count of 40 at a share of 50 gives 20.
    uint64_t pool_size = 1;
    if (version >= 3) {
        const float wanted = float(block.cluster_count) * share * 0.01f;
        pool_size = wanted > 0.0f ? uint64_t(std::min(wanted, 4294967295.0f)) : 0; // NaN gives 0
    }
    if (!(name == idstring()) && MassUnitWorld::instance() != nullptr) {
        units().preload_unit(name);
        // Only pool types need units ahead of time. A name that belongs to an enable type is
        // preloaded, and its units are spawned one by one in the loop below.
        if (const auto found = pool.types.find(name); found != pool.types.end()) {
            if (pool_size > block.records.size()) {
                WRN << "[MassUnit] " << path << ": the pool of " << name.s() << " is cut from " << pool_size
                    << " to its " << block.records.size() << " records" << std::endl;
                pool_size = block.records.size();
            }
            pool.set_pool_size(name, found->second, pool_size);
        }
    }
    for (const MassUnitFile::Record &record : block.records) {
        // Advances for every record, even under an empty name, so that renaming one block leaves
        // the draws of the later ones alone. The first draw, 1013904223, is 23.6 per cent: that
        // record is kept at a share of 50 and left out at 20. A share of 100 keeps them all.
        generator = generator * 1664525u + 1013904223u;
        // 100 / 2^32: the draw as a percentage, set against the type's share.
        const bool kept = (long double)share >= (long double)generator * (long double)2.3283064e-8f;
        if (kept && !(name == idstring()))
            manager.spawn_unit(name, record.position + offset, record.rotation);
    }
}

uint32_t MassUnitManager::cluster_count(const std::vector<Vector3> &positions, float radius)
{
    // Estimates the largest crowd with a greedy cover. A position farther than r1 from every
    // centre becomes a centre, and each centre then counts the positions within r2. As r2 is r1
    // plus the radius, a viewer standing within r1 of a centre has no more positions in reach than
    // that centre counts.
    const float r1 = 0.3f * radius;
    const float r2 = r1 + radius;
    const float r1_squared = r1 * r1, r2_squared = r2 * r2;
    std::vector<Vector3> centres;
    for (const Vector3 &p : positions) {
        const bool covered = std::any_of(centres.begin(), centres.end(),
                                         [&](const Vector3 &c) { return (c - p).length_squared() <= r1_squared; });
        if (!covered)
            centres.push_back(p);
    }
    // With radius 2000, r1 is 600 and r2 is 2600. Positions at 0, 500 and 2900 on a line give
    // centres at 0 and 2900, each of which counts two, so the answer is 2. An empty list gives 0.
    std::vector<uint32_t> counts(centres.size(), 0);
    for (const Vector3 &p : positions)
        for (size_t c = 0; c < centres.size(); ++c)
            if ((centres[c] - p).length_squared() <= r2_squared)
                ++counts[c];
    uint32_t best = 0;
    for (uint32_t count : counts)
        best = std::max(best, count); // the first centre with it wins: the count is all that is kept
    return best;
}

void MassUnitManager::update(float)
{
    if (_state->frozen)
        return;
    const RenderStateFreezer *freezer = RenderStateFreezer::instance();
    if (freezer == nullptr || !freezer->threaded()) // no freezer will sync: take the viewers now
        sync(0);
    // External viewers do not help here: without a current viewer nothing is updated, even if
    // external ones are registered.
    if (_state->current_viewers.empty() || MassUnitWorld::instance() == nullptr)
        return;
    // Built once and shared, so both populations see the same positions in this frame.
    const std::vector<Vector3> viewers = _state->frame_viewers();
    _state->enable.update(viewers);
    _state->pool.update(viewers);
}

void MassUnitManager::collect_camera_viewer()
{
    // While frozen nothing is collected, so the list does not grow during frames in which update()
    // does not run.
    if (_state->frozen)
        return;
    const RenderingEnvironment *environment = RenderingEnvironment::instance();
    if (environment != nullptr && environment->current().camera != nullptr)
        _state->collected_viewers.push_back(environment->current().camera->world_matrix());
}

void MassUnitManager::sync(uint32_t)
{
    // A jump waits until a viewer has been collected, because only the position is replaced and
    // the rest of the matrix comes from that viewer. For this one sync it is the only current
    // viewer; the next goes back to the collected ones.
    if (_state->jump_pending && !_state->collected_viewers.empty()) {
        Matrix4 viewer = _state->collected_viewers.front();
        viewer.set_translation(_state->jump_position);
        _state->current_viewers.assign(1, viewer);
        _state->jump_pending = false;
    } else {
        // If nothing was collected the current list becomes empty too, and update() then does
        // nothing.
        _state->current_viewers = _state->collected_viewers;
    }
    _state->collected_viewers.clear();
}

bool MassUnitManager::enabled() const { return _state->enabled; }

// Among the methods here only spawn_unit and adopt_unit act on the switch; update() goes on for
// the units that are already managed.
void MassUnitManager::set_enabled(bool enabled) { _state->enabled = enabled; }

bool MassUnitManager::frozen() const { return _state->frozen; }

void MassUnitManager::freeze(bool frozen) { _state->frozen = frozen; }

void MassUnitManager::jump(const Vector3 &position)
{
    // Takes effect in the next sync() that has a viewer, and a second call before then replaces
    // the first. More than 2000 cm from the last viewer, the scan examines every record.
    _state->jump_position = position;
    _state->jump_pending = true;
}

void MassUnitManager::add_external_viewer(Unit *unit)
{
    MassUnitWorld *world = MassUnitWorld::instance();
    if (world == nullptr)
        return;
    for (const WeakPointer<Unit> &viewer : _state->external_viewers)
        if (world->live(viewer) == unit)
            return;
    _state->external_viewers.push_back(unit != nullptr ? world->weak(*unit) : WeakPointer<Unit>());
}

void MassUnitManager::remove_external_viewer(Unit *unit)
{
    MassUnitWorld *world = MassUnitWorld::instance();
    if (world == nullptr)
        return;
    auto &viewers = _state->external_viewers;
    const auto found =
        std::find_if(viewers.begin(), viewers.end(), [&](const WeakPointer<Unit> &v) { return world->live(v) == unit; });
    if (found != viewers.end())
        viewers.erase(found);
}

MassUnitManager::PopulationView MassUnitManager::enable_population() const
{
    return {_state->enable.bands, _state->enable.live.size()};
}

MassUnitManager::PopulationView MassUnitManager::pool_population() const
{
    return {_state->pool.bands, _state->pool.live.size()};
}

size_t MassUnitManager::idle_units(idstring type) const
{
    const auto found = _state->pool.types.find(type);
    return found != _state->pool.types.end() ? found->second.idle.size() : 0;
}

void MassUnitManager::set_pool_size(idstring type, uint64_t count)
{
    const auto found = _state->pool.types.find(type);
    // Types that are not pool types are ignored. The count comes on top of the units already idle,
    // as the population's method adds to the list.
    if (found != _state->pool.types.end() && MassUnitWorld::instance() != nullptr)
        _state->pool.set_pool_size(type, found->second, count);
}

std::vector<Vector3> MassUnitManager::viewers() const
{
    // The viewers as of the last sync(), without the external ones, which frame_viewers() adds for
    // the scans.
    std::vector<Vector3> positions;
    for (const Matrix4 &viewer : _state->current_viewers)
        positions.push_back(viewer.translation());
    return positions;
}

// May include units that are gone, as their handles leave the list only when update() next builds
// the frame's viewers.
size_t MassUnitManager::external_viewer_count() const { return _state->external_viewers.size(); }

} // namespace vko
