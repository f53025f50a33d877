#include "navigation/scriptsearch.h"

namespace vko {

int32_t SearchMap::add(Object3D *object, const WeakPointer<Unit> &unit)
{
    _items.push_back(SearchMapObject{object, unit});
    ++_count;
    return int32_t(_items.size()) - 1;
}

void SearchMap::remove(int32_t index)
{
    if (index < 0 || size_t(index) >= _items.size() || !_items[size_t(index)]) // removed twice: once counts
        return;
    _items[size_t(index)].reset(); // the slot stays empty: the other handles keep their indices
    --_count;
}

void SearchMap::set_unit(int32_t index, const WeakPointer<Unit> &unit)
{
    if (index >= 0 && size_t(index) < _items.size() && _items[size_t(index)])
        _items[size_t(index)]->unit.assign(unit);
}

const SearchMapObject *SearchMap::item(int32_t index) const
{
    if (index < 0 || size_t(index) >= _items.size() || !_items[size_t(index)])
        return nullptr;
    return &*_items[size_t(index)];
}

SearchMap &ScriptSearch::map(idstring name)
{
    std::unique_ptr<SearchMap> &found = _maps[name];
    if (found == nullptr)
        found = std::make_unique<SearchMap>();
    return *found;
}

} // namespace vko
