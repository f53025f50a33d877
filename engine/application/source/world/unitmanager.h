#pragma once

// The World's units: it owns every spawned unit, the factory that makes
// them, the list of the awake ones that the World updates, and the unit
// highlighter, made with the manager and answered to scripts by
// unit_highlighter.

#include "veskox/collections/collector.h"
#include "veskox/script/scriptclass.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace ps3_name_collision {
class Body;
class SceneModel;
}

namespace vko {

class CullingManager;
class Object3D;
class SlotMask;
class Unit;
class UnitFactory;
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

    UnitHighlighter *unit_highlighter() const;
    UnitFactory &factory() const;
    // What the World does before it deletes a unit.
    void forget_unit(Unit *unit);

    // The manager owns the unit from here on.
    Unit &add_unit(std::unique_ptr<Unit> unit);
    // Takes the unit out of every list and the highlighter and hands it
    // back; null for a unit the manager does not own.
    std::unique_ptr<Unit> remove(Unit *unit);
    // Removes the unit, releases its model's bodies and constraints and
    // deletes it; the model waits for deferred deletion. A unit the manager
    // does not own is left alone, and so is every unit while all are deleted.
    void delete_unit(Unit *unit);
    // Every unit, spawn order; a deletion asked for meanwhile is held off.
    void delete_all_units();
    bool deleting_all() const;
    // Spawn order, as a copy: deleting units while going through it is safe.
    std::vector<Unit *> units() const;
    // A unit that failed its spawn before any manager or script saw it:
    // taken apart as a deletion takes it, its model deleted at once.
    static void discard(std::unique_ptr<Unit> unit);

    // ---- awake units
    // What a unit's awake refresh reports.
    void set_awake(Unit &unit, bool awake);
    // The units the World updates, in the order they woke, as a copy.
    std::vector<Unit *> awake_units() const;
    // After a program's init: every unit's model looked at again, and its
    // awake state with it.
    void refresh_units();
    // Once a frame: the moving test of the next units in turn, those awake,
    // so that a model that stopped lets its unit sleep.
    static constexpr size_t MOVING_TESTS_PER_FRAME = 20;
    void test_moving();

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

    // ---- where finds meet the slots' bodies
    // One body of a unit of a slot: its root object and half the largest
    // extent of its box, so that a find reaches the body's place without
    // going through unit, model and body.
    struct BodyPlace {
        Object3D *root;
        float reach;
        ps3_name_collision::Body *body;
        Unit *unit;
    };
    // Every body of every unit of the slot, disabled units too, in the
    // order of the slot walk and the models' bodies; made again after a
    // layout change. Empty outside 0 to 63.
    const std::vector<BodyPlace> &body_places(int32_t slot) const;
    // Units filed or taken out, models given or taken, bodies added or
    // released, by any manager: the places are made again when next asked.
    static void note_layout_change();

    struct State;

private:
    void walk(Collector<Unit *> &collector, const SlotMask &slots, bool disabled_too) const;
    // Releases the removed unit's model and deletes the unit; the model
    // itself goes to deferred deletion.
    static void dispose(std::unique_ptr<Unit> unit);
    // Tells the network, takes the model out of culling and its search
    // entries out of their maps, releases its bodies while the unit still
    // stands, then deletes the unit: its model is handed back, unowned.
    static std::unique_ptr<ps3_name_collision::SceneModel> take_apart(std::unique_ptr<Unit> unit);

    std::unique_ptr<State> _state;
};

} // namespace vko
