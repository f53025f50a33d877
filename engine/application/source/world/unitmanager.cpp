#include "world/unitmanager.h"

#include "unithighlighter.h"
#include "world/unit.h"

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
    return *_units.back();
}

void UnitManager::remove_unit(Unit *unit)
{
    const auto found = std::find_if(_units.begin(), _units.end(), [unit](const auto &u) { return u.get() == unit; });
    if (found == _units.end())
        return;
    forget_unit(unit);
    // Out of the list before the destructor runs, so nothing it calls finds it.
    std::unique_ptr<Unit> doomed = std::move(*found);
    _units.erase(found);
}

void ScriptBinding<UnitManager>::methods(ScriptMethods<UnitManager> &m)
{
    // unit_highlighter() -> UnitHighlighter
    m.method<&UnitManager::unit_highlighter>("unit_highlighter");
}

} // namespace vko
