/*
 * Keeps items in numbered slots and files the slot numbers in a 2D grid by position, so that a
 * sphere query need not walk the whole list. Inserting fills a slot, files it and widens the box;
 * the next find rebuilds the grid if needed, then sorts its hits by distance. A per-frame step
 * walks the followed objects and files moved ones again. Both paths rely on the stored position
 * naming the cell that holds the slot, so it may change only between unfiling and filing. The
 * functions at the end read Lua arguments and push results.
 */
#include "navigation/searchmap.h"

#include "navigation/scriptarguments.h"

#include "veskox/math/nice.h"
#include "veskox/scene/object3d.h"
#include "veskox/script/scriptvector3.h"
#include "veskox/script/var.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "lua.h"

namespace vko {

namespace {

// Rebuilds wait for growth beyond twice the last size plus this many items,
// or for more than this many items filed beyond the grid's box.
constexpr int64_t REBUILD_GROWTH = 100;
constexpr int32_t REBUILD_OUTSIDE = 200;
// Followed entries looked at per frame, whatever their number.
constexpr size_t FOLLOW_STEPS = 20;
// A followed object is re-filed once it moved more than this on an axis.
constexpr float FOLLOW_SLACK = 0.1f;
constexpr int64_t DEFAULT_MAX_RESULTS = 1000000;

float distance_squared(const Vector3 &a, const Vector3 &b) { return (a - b).length_squared(); }

// Compared with the filed position, slow drift adds up: at 0.06 per frame the first look ignores
// the move and the second sees 0.12.
bool moved(const Vector3 &from, const Vector3 &to)
{
    return std::fabs(to.x - from.x) > FOLLOW_SLACK || std::fabs(to.y - from.y) > FOLLOW_SLACK ||
           std::fabs(to.z - from.z) > FOLLOW_SLACK;
}

using navigation::value_text;

} // namespace

// A deleted object falls through to the filed position, as does a plain position item. A static
// item still has follows_object set, so it answers the object's present place although it stays
// filed where it was added.
Vector3 SearchMapObject::current_position() const
{
    if (follows_object)
        if (const Object3D *followed = object.get())
            return followed->world_matrix().translation();
    return position;
}

bool SearchMapObject::lost() const { return follows_object && object.get() == nullptr; }

struct SearchMap::State {
    idstring name;
    // A slot's index is its item's handle number.
    std::vector<SearchMapObject> items;
    std::vector<int32_t> free_slots;
    // Per slot: whether it is on free_slots, so that liveness costs no search.
    std::vector<uint8_t> is_free;
    // May hold stale and repeated slots, which the per-frame step drops.
    std::vector<int32_t> followed;
    Grid2D grid{{-1000, -1000, -1000}, {1000, 1000, 1000}, 100};
    // Matches the 100 items the first grid is made for, so growth alone brings the first rebuild
    // at 301 live items: 301 > 2 * 100 + 100.
    int32_t last_build_count = 100;
    int32_t outside_count = 0;
    Vector3 box_max{-1, -1, -1};
    Vector3 box_min{1, 1, 1};
    int32_t update_cursor = -1;

    bool live(int32_t slot) const { return slot >= 0 && size_t(slot) < items.size() && is_free[size_t(slot)] == 0; }
    // Right only while free_slots holds no slot twice, which remove ensures by looking at is_free
    // before it adds one.
    size_t live_count() const { return items.size() - free_slots.size(); }
    bool box_empty() const { return box_max.x < box_min.x || box_max.y < box_min.y || box_max.z < box_min.z; }

    void file(int32_t slot) { grid.cell_of(items[size_t(slot)].position).items.push_back({items[size_t(slot)].position, slot}); }
    // Looks in the cell the stored position leads to, so it must run before that position changes;
    // otherwise the old entry would be left behind.
    void unfile(int32_t slot) { erase_first_by_key(grid.cell_of(items[size_t(slot)].position).items, slot); }

    // items and is_free grow together, since both are indexed by slot. Growing items can move its
    // elements, so pointers into it, such as those item() returns, may not outlive an insertion.
    int32_t allocate_slot(const SearchMapObject &item)
    {
        if (!free_slots.empty()) {
            const int32_t slot = free_slots.back();
            free_slots.pop_back();
            is_free[size_t(slot)] = 0;
            items[size_t(slot)] = item; // assigned: the slot keeps its script identity
            return slot;
        }
        items.push_back(item);
        is_free.push_back(0);
        return int32_t(items.size() - 1);
    }

    void widen_box(const Vector3 &p)
    {
        // The starting box is inverted, so a plain min and max would mix its 1 and -1 corners into
        // the result; the first position replaces both corners instead.
        if (box_empty()) {
            box_min = box_max = p;
            return;
        }
        box_min = {std::min(box_min.x, p.x), std::min(box_min.y, p.y), std::min(box_min.z, p.z)};
        box_max = {std::max(box_max.x, p.x), std::max(box_max.y, p.y), std::max(box_max.z, p.z)};
    }

    bool needs_rebuild() const
    {
        return int64_t(live_count()) > 2 * int64_t(last_build_count) + REBUILD_GROWTH ||
               outside_count > REBUILD_OUTSIDE;
    }

    // Entry b goes, the last entry taking its place.
    void drop_followed(size_t b)
    {
        followed[b] = followed.back();
        followed.pop_back();
    }

    // The finite test comes before moved because an infinite coordinate would count as a move,
    // while NaN would compare false and pass unnoticed. _stuck keeps the log to one line for each
    // spell of bad positions; a finite position clears it, even when the object is too near its
    // filed place to be filed again.
    void refile(int32_t slot)
    {
        SearchMapObject &item = items[size_t(slot)];
        const Vector3 current = item.current_position();
        if (!nice(current)) { // filed there, it would spoil the box and every cell range
            if (!item._stuck)
                ERR << "[SearchMap] The object of item " << slot << " in map \"" << name.s() << "\" is at " << current
                    << ", which is not finite: the item stays at " << item.position << std::endl;
            item._stuck = true;
            return;
        }
        item._stuck = false;
        if (!moved(item.position, current))
            return;
        unfile(slot);
        item.position = current;
        file(slot);
    }
};

SearchMap::SearchMap(idstring name) : _state(std::make_unique<State>()) { _state->name = name; }

SearchMap::~SearchMap() = default;

idstring SearchMap::name() const { return _state->name; }

int32_t SearchMap::add(Object3D *object, const WeakPointer<Unit> &unit)
{
    VKO_CHECK_ARGUMENT(object != nullptr, "[SearchMap] No object to add");
    SearchMapObject item;
    item.position = object->world_matrix().translation();
    if (!nice(item.position)) { // no script to refuse it to: the model goes on without this entry
        ERR << "[SearchMap] An object at " << item.position << " is not finite: not filed in map \""
            << _state->name.s() << '"' << std::endl;
        return -1;
    }
    item.follows_object = true;
    item.object.assign(object);
    item.unit.assign(unit);
    return insert(item, false);
}

// The position is checked before a slot is taken, so a refused item leaves the map as it was. A
// slot freed while still in followed can be pushed a second time here; update_followed drops one
// of the two when they meet side by side.
int32_t SearchMap::insert(const SearchMapObject &item, bool is_static)
{
    State &s = *_state;
    VKO_CHECK_ARGUMENT(nice(item.position), "[SearchMap] The position " << item.position << " is not finite");
    const int32_t slot = s.allocate_slot(item);
    if (!is_static && item.follows_object) // a position item has nothing to follow
        s.followed.push_back(slot);
    s.file(slot);
    if (s.grid.is_outside(item.position))
        ++s.outside_count;
    s.widen_box(item.position);
    return slot;
}

// Leaves an entry in followed alone, as finding it would take a search; update_followed drops it
// on reaching it if the slot is still free.
void SearchMap::remove(int32_t slot)
{
    State &s = *_state;
    VKO_CHECK_ARGUMENT(slot >= 0 && size_t(slot) < s.items.size(),
                       "[SearchMap] Slot " << slot << " is outside [0, " << s.items.size() << ")");
    s.unfile(slot); // a free slot is filed nowhere: nothing is erased
    if (s.is_free[size_t(slot)] == 0) {
        s.free_slots.push_back(slot);
        s.is_free[size_t(slot)] = 1;
    }
}

void SearchMap::set_unit(int32_t slot, const WeakPointer<Unit> &unit)
{
    if (_state->live(slot))
        _state->items[size_t(slot)].unit.assign(unit);
}

const SearchMapObject *SearchMap::item(int32_t slot) const
{
    return _state->live(slot) ? &_state->items[size_t(slot)] : nullptr;
}

size_t SearchMap::size() const { return _state->live_count(); }
size_t SearchMap::slot_count() const { return _state->items.size(); }
const Grid2D &SearchMap::grid() const { return _state->grid; }
const Vector3 &SearchMap::box_min() const { return _state->box_min; }
const Vector3 &SearchMap::box_max() const { return _state->box_max; }
int32_t SearchMap::last_build_count() const { return _state->last_build_count; }
int32_t SearchMap::outside_count() const { return _state->outside_count; }

// The count is taken first because it sizes the new grid. That grid starts empty, so live slots
// are filed without being unfiled. Free slots are skipped because they still hold old positions,
// which would bring removed items back into results.
void SearchMap::rebuild()
{
    State &s = *_state;
    s.last_build_count = int32_t(s.live_count());
    s.grid = Grid2D(s.box_min, s.box_max, s.last_build_count);
    for (size_t slot = 0; slot < s.items.size(); ++slot)
        if (s.is_free[slot] == 0)
            s.file(int32_t(slot));
    s.outside_count = 0;
}

// Query and ranking both use filed positions, so an object that moved since it was last filed is
// still judged by its old place. Lost items are removed before the limit is applied and so take no
// place from live ones. A due rebuild runs even when the shape is then turned down.
const std::vector<int32_t> &SearchMap::find(std::string_view shape, const Vector3 &position, float radius,
                                            int64_t max_results)
{
    // Shared by every find, so that a warm one allocates nothing here.
    static std::vector<int32_t> found;
    static std::vector<std::pair<float, int32_t>> ranked;
    VKO_CHECK_ARGUMENT(max_results >= 0, "[SearchMap] max_results " << max_results << " is negative");
    State &s = *_state;
    found.clear();
    if (s.needs_rebuild())
        rebuild();
    if (shape != "sphere") {
        ERR << "[SearchMap] Only sphere shape supported." << std::endl;
        return found;
    }
    s.grid.query_sphere(position, radius, found);
    for (size_t i = 0; i < found.size();) {
        if (s.items[size_t(found[i])].lost()) {
            remove(found[i]);
            found[i] = found.back(); // the entry moved in is looked at next
            found.pop_back();
        } else {
            ++i;
        }
    }
    ranked.clear();
    for (int32_t slot : found)
        ranked.emplace_back(distance_squared(position, s.items[size_t(slot)].position), slot);
    // Pairs compare by distance, then slot, so items equally far away come out lowest slot first.
    // Squared distances give the same order as true ones.
    std::sort(ranked.begin(), ranked.end());
    if (max_results < int64_t(ranked.size()))
        ranked.resize(size_t(max_results));
    found.clear();
    for (const auto &[distance, slot] : ranked)
        found.push_back(slot);
    return found;
}

// Walks the list from its end and resumes where the last call stopped: with 25 entries and no
// drops, the first call looks at 24 to 5, the second at 4 to 0 and then 24 to 10. A dropped entry
// uses up a step too.
void SearchMap::update_followed()
{
    State &s = *_state;
    std::vector<int32_t> &followed = s.followed;
    // Each step drops at most one entry, so the list never runs dry here.
    for (size_t steps = std::min(followed.size(), FOLLOW_STEPS); steps > 0; --steps) {
        const int32_t n = int32_t(followed.size());
        if (s.update_cursor < 0 || s.update_cursor > n - 1)
            s.update_cursor = n - 1;
        const size_t b = size_t(s.update_cursor);
        if (s.update_cursor + 1 < n) {
            if (followed[b] == followed[b + 1]) {
                s.drop_followed(b);
                continue;
            }
            // With slots 7 and 3 at b and b + 1, the swap puts 3 at b, so 3 is looked at now and
            // travels down with the cursor until it meets a smaller or equal slot.
            if (followed[b + 1] < followed[b]) // walking down, these swaps sort the list slowly, so repeats meet
                std::swap(followed[b], followed[b + 1]);
        }
        const int32_t slot = followed[b];
        if (!s.live(slot)) {
            s.drop_followed(b);
            continue;
        }
        if (s.items[size_t(slot)].lost()) {
            remove(slot);
            followed.erase(followed.begin() + ptrdiff_t(b));
            continue;
        }
        s.refile(slot);
        --s.update_cursor; // only here: a removal leaves the cursor on the entry that took its place
    }
}

int SearchMap::script_find(lua_State *L, int first)
{
    const std::string shape = script::Arg<std::string>::read(L, first);
    const Vector3 position = script::vector3_at(L, first + 1);
    const float radius = float(lua_tonumber(L, first + 2));
    int64_t max_results = DEFAULT_MAX_RESULTS;
    if (!lua_isnoneornil(L, first + 3)) {
        const lua_Number limit = lua_tonumber(L, first + 3);
        // Tested as the Lua number, before conversion: -0.5 is refused here, whereas cut to an
        // integer it would pass as 0.
        VKO_CHECK_ARGUMENT(!(limit < 0), "[SearchMap] max_results " << value_text(L, first + 3) << " is negative");
        max_results = script::number_to<int64_t>(limit);
    }
    const std::vector<int32_t> &found = find(shape, position, radius, max_results);
    lua_createtable(L, int(found.size()), 0);
    for (size_t i = 0; i < found.size(); ++i) {
        _state->items[size_t(found[i])].push(L);
        lua_rawseti(L, -2, int(i + 1));
    }
    return 1;
}

namespace {

// add(object[, unit[, script_data[, static]]]) and
// add(position[, unit[, script_data]]): the slot.
int script_add(lua_State *L, SearchMap &self)
{
    SearchMapObject item;
    // Stays true for a position, whatever argument 5 holds. An object is followed unless that
    // argument is true, and leaving it out counts as false.
    bool is_static = true;
    if (const Vector3 *at = script::find_vector3(L, 2)) {
        item.position = *at;
    } else {
        Object3D *object = script::is_handle(L, 2) ? script::resolve<Object3D>(L, 2) : nullptr;
        VKO_CHECK_ARGUMENT(object != nullptr,
                           "[SearchMap] add: " << value_text(L, 2) << " is neither an Object3D nor a Vector3");
        item.position = object->world_matrix().translation();
        item.follows_object = true;
        item.object.assign(object);
        is_static = lua_toboolean(L, 5) != 0;
    }
    item.unit = navigation::unit_argument(L, 3, "SearchMap");
    if (!lua_isnoneornil(L, 4))
        item.script_data.set(L, 4);
    lua_pushinteger(L, self.insert(item, is_static));
    return 1;
}

// The range is tested on the Lua number because casting a value that int32_t cannot hold is
// undefined; NaN fails slot >= 0 and is refused too. The type test turns away strings such as "1",
// which lua_tonumber would convert.
int script_remove(lua_State *L, SearchMap &self)
{
    const lua_Number slot = lua_tonumber(L, 2);
    VKO_CHECK_ARGUMENT(lua_type(L, 2) == LUA_TNUMBER && slot >= 0 && slot < lua_Number(self.slot_count()),
                       "[SearchMap] remove: slot " << value_text(L, 2) << " is outside [0, " << self.slot_count()
                                                   << ")");
    self.remove(int32_t(slot));
    return 0;
}

int script_map_find(lua_State *L, SearchMap &self) { return self.script_find(L, 2); }

int get_object(lua_State *L, SearchMapObject &self)
{
    if (Object3D *object = self.object.get())
        object->push(L);
    else
        lua_pushnil(L);
    return 1;
}

// Answers where the object is now, which may lie outside the sphere of the find that returned the
// item.
int position(lua_State *L, SearchMapObject &self) { return script::return_vector3(L, self.current_position()); }

int unit(lua_State *L, SearchMapObject &self)
{
    navigation::push_unit(L, self.unit);
    return 1;
}

int script_data(lua_State *L, SearchMapObject &self)
{
    if (self.script_data.can_deref(L))
        self.script_data.push(L);
    else
        lua_pushnil(L);
    return 1;
}

} // namespace

void ScriptBinding<SearchMap>::methods(ScriptMethods<SearchMap> &m)
{
    // add(object[, unit[, script_data[, static]]]) -> slot
    // add(position[, unit[, script_data]]) -> slot
    m.custom<&script_add>("add");
    m.custom<&script_add>("add_object");   // as add
    m.custom<&script_add>("add_position"); // as add
    // remove(slot)
    m.custom<&script_remove>("remove");
    // find(shape, position, radius[, max_results]) -> {SearchMapObject, ...}, nearest first
    m.custom<&script_map_find>("find");
}

void ScriptBinding<SearchMapObject>::methods(ScriptMethods<SearchMapObject> &m)
{
    m.custom<&get_object>("get_object");   // get_object() -> Object3D or nil
    m.custom<&position>("position");       // position() -> Vector3
    m.custom<&unit>("unit");               // unit() -> Unit or nil
    m.custom<&script_data>("script_data"); // script_data() -> value or nil
}

} // namespace vko
