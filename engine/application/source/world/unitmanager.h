#pragma once

// The World's units. So far it holds the unit highlighter, made with the
// manager and answered to scripts by unit_highlighter; the slot walk and
// the units themselves join it as the World grows.

#include "veskox/script/scriptclass.h"

#include <cstdint>
#include <memory>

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

private:
    std::unique_ptr<UnitHighlighter> _unit_highlighter;
};

} // namespace vko
