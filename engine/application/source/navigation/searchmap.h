#pragma once

// Search maps: which registered things lie within a sphere, nearest first.
// An item is a fixed position or a scene object the map follows as it
// moves, with an optional unit and script value. Items are filed in a grid
// that the map rebuilds to fit when it has grown or when many items fell
// outside it; a per-frame step re-files followed objects that moved, a few
// at a time. The search service owns the maps by name; scene models file
// their objects in the map their data names, scripts add their own items.

#include "navigation/grid2d.h"

#include "veskox/collections/symboltable.h"
#include "veskox/math/vector3.h"
#include "veskox/script/scriptclass.h"
#include "veskox/script/scriptref.h"
#include "veskox/script/weakpointer.h"

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace vko {

class Object3D;
class Unit;

class SearchMapObject;
VKO_SCRIPT_CLASS(SearchMapObject, "SearchMapObject", NoScriptBase);

// One slot of a map. Scripts hold handles to the slot itself: a reused slot
// keeps its identity and shows the new item, while growth of the slot list
// makes every slot anew and ends the handles.
class SearchMapObject : public ScriptReferenceBase, public ScriptReference<SearchMapObject> {
public:
    static constexpr uint32_t TYPE_ID = 0x708ECD0E;
    VKO_SCRIPT_OBJECT(SearchMapObject, push_new_handle)

    // The followed object's world position while the item follows one that
    // exists; else where it is filed.
    Vector3 current_position() const;
    // It followed an object that has been deleted.
    bool lost() const;

    // Where the item is filed: the given position, or the object's world
    // position when it was last filed.
    Vector3 position;
    bool follows_object = false;
    WeakPointer<Object3D> object;
    WeakPointer<Unit> unit;
    ScriptRef script_data;

private:
    friend class SearchMap;
    // The followed position is not finite, and the line saying so is written.
    bool _stuck = false;
};

class SearchMap;
VKO_SCRIPT_CLASS(SearchMap, "SearchMap", NoScriptBase);

class SearchMap : public ScriptReferenceBase, public ScriptReference<SearchMap> {
public:
    static constexpr uint32_t TYPE_ID = 0xB3566A1B;
    VKO_SCRIPT_OBJECT(SearchMap, push_cached_handle)

    // Empty, over a grid of 2 x 2 cells from -1000 to 1000 on each axis.
    explicit SearchMap(idstring name = idstring());
    ~SearchMap() override;

    idstring name() const;

    // A scene model's object, followed, with its unit: the slot, or -1 with
    // an ERR line for an object whose world position is not finite.
    int32_t add(Object3D *object, const WeakPointer<Unit> &unit);
    // Files the item in a slot, the last freed one first, and answers it;
    // a static item is never followed.
    int32_t insert(const SearchMapObject &item, bool is_static);
    // Takes the item out of the grid and frees its slot; a free slot stays
    // free. A slot that never existed is refused.
    void remove(int32_t slot);
    // Nothing for a slot without an item.
    void set_unit(int32_t slot, const WeakPointer<Unit> &unit);
    // Null for a slot without an item.
    const SearchMapObject *item(int32_t slot) const;
    // Items in the map.
    size_t size() const;
    size_t slot_count() const;

    // The slots of the items within radius of position (strictly), nearest
    // first, at most max_results; items whose object was deleted leave the
    // map on the way. Rebuilds first when the map has outgrown its grid.
    // Only the shape "sphere" is searched; any other is logged and finds
    // nothing. The list is shared by every map and lasts until the next find.
    const std::vector<int32_t> &find(std::string_view shape, const Vector3 &position, float radius,
                                     int64_t max_results);
    // The grid sized anew over every position ever filed.
    void rebuild();
    // Once a frame: looks at up to 20 followed items, re-filing those that
    // moved more than 0.1 on an axis and dropping those whose object is gone.
    void update_followed();

    // The find of the script arguments from `first` on: shape, position,
    // radius[, max_results]; pushes the table of items.
    int script_find(lua_State *L, int first);

    // What tests look at.
    const Grid2D &grid() const;
    // Around every position ever filed; empty (max below min) before the first.
    const Vector3 &box_min() const;
    const Vector3 &box_max() const;
    int32_t last_build_count() const;
    int32_t outside_count() const;

private:
    struct State;
    std::unique_ptr<State> _state;
};

} // namespace vko
