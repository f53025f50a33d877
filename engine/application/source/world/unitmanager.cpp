#include "world/unitmanager.h"

#include "unithighlighter.h"

namespace vko {

UnitManager::UnitManager(CullingManager &culling_manager)
    : _unit_highlighter(std::make_unique<UnitHighlighter>(culling_manager))
{
}

UnitManager::~UnitManager() = default;

void UnitManager::forget_unit(Unit *unit) { _unit_highlighter->remove_unit(unit); }

void ScriptBinding<UnitManager>::methods(ScriptMethods<UnitManager> &m)
{
    // unit_highlighter() -> UnitHighlighter
    m.method<&UnitManager::unit_highlighter>("unit_highlighter");
}

} // namespace vko
