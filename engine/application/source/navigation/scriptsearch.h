#pragma once

// Spatial search: search maps, search graphs and navigation graphs by
// name. Empty until scripts or scene models make maps; scripts reach it as
// the global "Search".

#include "veskox/collections/symboltable.h"
#include "veskox/script/scriptclass.h"
#include "veskox/script/weakpointer.h"
#include "veskox/utility/singleton.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace vko {

class Object3D;
class Unit;

// One object a map tracks, with the unit it belongs to (null once the
// unit is gone).
struct SearchMapObject {
    Object3D *object = nullptr;
    WeakPointer<Unit> unit;
};

// The objects of one named map. An item keeps its index until removed;
// indices are not reused. Units come as the weak references the items
// keep, made where units are known.
class SearchMap {
public:
    int32_t add(Object3D *object, const WeakPointer<Unit> &unit);
    // Unknown or removed indices are ignored.
    void remove(int32_t index);
    void set_unit(int32_t index, const WeakPointer<Unit> &unit);
    // Null for an index without an item.
    const SearchMapObject *item(int32_t index) const;
    size_t size() const { return _count; }

private:
    std::vector<std::optional<SearchMapObject>> _items;
    size_t _count = 0;
};

class ScriptSearch;
VKO_SCRIPT_CLASS(ScriptSearch, "ScriptSearch", NoScriptBase);

class ScriptSearch : public Singleton<ScriptSearch>, public ScriptReferenceBase, public ScriptReference<ScriptSearch> {
public:
    static constexpr uint32_t TYPE_ID = 0xF2FD4145;
    VKO_SCRIPT_OBJECT(ScriptSearch, push_cached_handle)

    ScriptSearch() { publish_instance(); }
    // Every map's and graph's update.
    void update() {}
    // The map of the name, made on first use.
    SearchMap &map(idstring name);
    // Empties the name maps.
    void clear() { _maps.clear(); }

private:
    std::map<idstring, std::unique_ptr<SearchMap>> _maps;
};

} // namespace vko
