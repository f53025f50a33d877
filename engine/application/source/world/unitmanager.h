#pragma once

// The World's units: it owns every spawned unit, and the unit highlighter,
// made with the manager and answered to scripts by unit_highlighter.

#include "veskox/script/scriptclass.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace vko {

class CullingManager;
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
    const std::vector<std::unique_ptr<Unit>> &units() const { return _units; }

private:
    std::vector<std::unique_ptr<Unit>> _units;
    std::unique_ptr<UnitHighlighter> _unit_highlighter;
};

} // namespace vko
