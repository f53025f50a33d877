/*
 * Keeps named shader variables of five value kinds and answers their current values to callers and
 * scripts. Each kind has its own map, made when first needed, while one order list records every
 * name with its kind; typed lookups go straight to a map, and lookups by name alone start from the
 * list. Two built-in scalars read the source's playback clock. A copy gets its own clock and
 * built-ins and either shares or clones the other variables; remapping then replaces variables
 * with clones whose references follow the clone mapping.
 */
#include "veskox/device/customshaderparametersource.h"

#include "veskox/collections/idstringindex.h"
#include "veskox/math/quaternion.h"
#include "veskox/script/scriptgquat.h"
#include "veskox/script/scriptvector3.h"
#include "veskox/time/timermanager.h"
#include "veskox/utility/debugstream.h"

#include <cmath>
#include <tuple>

namespace vko {

// The variables of one kind in insertion order. An entry owns its variable
// only when this map made it (a clone); registered variables stay their
// creator's and shared ones their source's.
template <class R> struct VariableMap {
    struct Entry {
        idstring name;
        CustomShaderVariable<R> *variable;
        bool owned;
    };

    VariableMap() = default;
    // Two maps holding the same owned pointers would each delete them, so copying is ruled out;
    // copy_from rebuilds the entries instead.
    VariableMap(const VariableMap &) = delete;
    VariableMap &operator=(const VariableMap &) = delete;
    ~VariableMap() { clear(); }

    // The pointer leads into the entries vector, so it holds only until the next add or clear.
    Entry *find(idstring name)
    {
        const uint32_t position = index.find(name);
        return position != IdstringIndex::NONE ? &entries[position] : nullptr;
    }
    // Does not look for an existing entry of the name: callers either search first or start from a
    // cleared map. The size before the push is the position the new entry will take, so the index
    // is set first.
    void add(const Entry &entry)
    {
        index.set(entry.name, static_cast<uint32_t>(entries.size()));
        entries.push_back(entry);
    }
    void clear()
    {
        for (Entry &entry : entries) {
            if (entry.owned && !entry.variable->is_builtin()) // the built-ins live in the source itself
                delete entry.variable;
        }
        entries.clear();
        index.clear();
    }

    std::vector<Entry> entries;
    IdstringIndex index;  // name to entry position: looked up on every draw
};

// Reads the time through script_time, so shaders and scripts see the same clock. Setting it from a
// script does nothing; the clock is moved by set_time and the playback calls instead.
class CustomShaderParameterSource::TimeVariable final : public ScalarShaderVariable {
public:
    explicit TimeVariable(CustomShaderParameterSource &source) : _source(source) {}

    float value() override { return _source.script_time(); }
    void set_from_script(lua_State *, int) override {}
    bool is_builtin() const override { return true; }

private:
    CustomShaderParameterSource &_source;
};

class CustomShaderParameterSource::DeltaTimeVariable final : public ScalarShaderVariable {
public:
    explicit DeltaTimeVariable(CustomShaderParameterSource &source) : _source(source) {}

    // The step is the timer's scaled by the playback speed: a step of 0.02 at speed 0.5 gives
    // 0.01.
    float value() override
    {
        PlaybackClock &clock = _source.clock();
        clock.stop_at_target(); // a clock that reached its target stands: no step then
        return clock.paused ? 0.0f : clock.timer_step() * clock.speed;
    }
    void set_from_script(lua_State *, int) override {}
    bool is_builtin() const override { return true; }

private:
    CustomShaderParameterSource &_source;
};

struct CustomShaderParameterSource::Variables {
    // The built-ins only store the reference here. The source is still being constructed at this
    // point, so nothing may be read through it yet.
    explicit Variables(CustomShaderParameterSource &source) : time(source), delta_time(source) {}

    // In kind order: scalar, vector3, matrix4, texture, state.
    std::tuple<std::unique_ptr<VariableMap<float>>, std::unique_ptr<VariableMap<const Vector3 &>>,
               std::unique_ptr<VariableMap<const Matrix4 &>>, std::unique_ptr<VariableMap<const Texture *>>,
               std::unique_ptr<VariableMap<unsigned int>>>
        maps;
    // The maps are separate for each kind, so only this list knows the order of names across
    // kinds.
    std::vector<OrderEntry> order;
    IdstringIndex order_index;
    PlaybackClock clock;
    // Declared after maps and therefore destroyed before it. When the maps are then cleared,
    // entries of the built-ins are not owned, and clear() tests that first, so it makes no call on
    // a destroyed variable.
    TimeVariable time;
    DeltaTimeVariable delta_time;

    // Selects by type, which compiles only while each value type appears once in the tuple. The
    // pointer is null until a variable of that kind has been added.
    template <class R> std::unique_ptr<VariableMap<R>> &map() { return std::get<std::unique_ptr<VariableMap<R>>>(maps); }

    const OrderEntry *find_order(idstring name) const
    {
        const uint32_t position = order_index.find(name);
        return position != IdstringIndex::NONE ? &order[position] : nullptr;
    }
    // Needed whenever order is replaced as a whole, since the index holds positions in it.
    void index_order()
    {
        order_index.clear();
        for (size_t i = 0; i < order.size(); ++i)
            order_index.set(order[i].name, static_cast<uint32_t>(i));
    }
    // Null both when the kind has no map yet and when its map lacks the name.
    template <class R> CustomShaderVariable<R> *find(idstring name)
    {
        VariableMap<R> *variables = map<R>().get();
        typename VariableMap<R>::Entry *entry = variables != nullptr ? variables->find(name) : nullptr;
        return entry != nullptr ? entry->variable : nullptr;
    }
};

namespace {

const idstring &time_name()
{
    static const idstring name("time");
    return name;
}

const idstring &delta_time_name()
{
    static const idstring name("delta_time");
    return name;
}

// The general form compares textures by pointer, so two textures with equal contents still differ.
// For vectors the plain overload below is an equally good match and wins because it is not a
// template.
template <class R> bool same_value(R a, R b) { return a == b; }
bool same_value(const Vector3 &a, const Vector3 &b) { return a.x == b.x && a.y == b.y && a.z == b.z; }

} // namespace

CustomShaderParameterSource::CustomShaderParameterSource() : _variables(std::make_unique<Variables>(*this))
{
    _variables->clock.timer = &TimerManager::instance()->wall(); // shader time runs on through a pause
    // The built-ins go in first and take positions 0 and 1 of the order. equal_variables relies on
    // there being two of them when it compares sizes with 2.
    add_variable(time_name(), &_variables->time);
    add_variable(delta_time_name(), &_variables->delta_time);
}

// Defaulted here, below the definition of Variables, because destroying it needs the complete
// type.
CustomShaderParameterSource::~CustomShaderParameterSource() = default;

bool CustomShaderParameterSource::is_kind_of(uint32_t type_id) const
{
    // the root id too: every clonable class of the engine answers it
    return type_id == TYPE_ID || type_id == CanHaveWeakPointer::TYPE_ID || type_id == RTTI::ROOT_TYPE_ID;
}

// Enters a variable in the map of its kind and in the common order. The entry is marked as not
// owned, so the caller must keep the variable alive for as long as it is registered. kind()
// follows the latest registration of a name.
template <class R>
void CustomShaderParameterSource::register_variable(idstring name, CustomShaderVariable<R> *variable, uint32_t kind)
{
    std::unique_ptr<VariableMap<R>> &map = _variables->map<R>();
    if (!map)
        map = std::make_unique<VariableMap<R>>();
    if (typename VariableMap<R>::Entry *entry = map->find(name)) { // a name given again is replaced in place
        // A clone made by this source has no other owner, so it has to go before its pointer is
        // overwritten.
        if (entry->owned && !entry->variable->is_builtin())
            delete entry->variable;
        *entry = {name, variable, false};
    } else {
        map->add({name, variable, false});
    }
    const uint32_t position = _variables->order_index.find(name);
    if (position != IdstringIndex::NONE) { // keeps its place in the order, under its new kind
        _variables->order[position].kind = kind;
        return;
    }
    // The size before the push is the new position: the first variable after the built-ins gets 2.
    _variables->order_index.set(name, static_cast<uint32_t>(_variables->order.size()));
    _variables->order.push_back({name, kind});
}

// Each overload pairs a value type with its kind constant. The two must agree, because the script
// functions choose the typed lookup from the recorded kind.
void CustomShaderParameterSource::add_variable(idstring name, ScalarShaderVariable *variable)
{
    register_variable(name, variable, SCALAR_VARIABLE);
}
void CustomShaderParameterSource::add_variable(idstring name, Vector3ShaderVariable *variable)
{
    register_variable(name, variable, VECTOR3_VARIABLE);
}
void CustomShaderParameterSource::add_variable(idstring name, Matrix4ShaderVariable *variable)
{
    register_variable(name, variable, MATRIX4_VARIABLE);
}
void CustomShaderParameterSource::add_variable(idstring name, TextureShaderVariable *variable)
{
    register_variable(name, variable, TEXTURE_VARIABLE);
}
void CustomShaderParameterSource::add_variable(idstring name, StateShaderVariable *variable)
{
    register_variable(name, variable, STATE_VARIABLE);
}

template <class R> CustomShaderVariable<R> *CustomShaderParameterSource::find_variable(idstring name) const
{
    return _variables->find<R>(name);
}
// The template's body is visible only in this source file, so the instantiations other files link
// against are spelled out; a new value type needs a line here as well.
template CustomShaderVariable<float> *CustomShaderParameterSource::find_variable(idstring) const;
template CustomShaderVariable<const Vector3 &> *CustomShaderParameterSource::find_variable(idstring) const;
template CustomShaderVariable<const Matrix4 &> *CustomShaderParameterSource::find_variable(idstring) const;
template CustomShaderVariable<const Texture *> *CustomShaderParameterSource::find_variable(idstring) const;
template CustomShaderVariable<unsigned int> *CustomShaderParameterSource::find_variable(idstring) const;

// An absent name gives 0, the same answer as a variable that holds 0; kind() tells the two apart.
float CustomShaderParameterSource::scalar(idstring name)
{
    ScalarShaderVariable *variable = _variables->find<float>(name);
    return variable != nullptr ? variable->value() : 0.0f;
}

const Vector3 &CustomShaderParameterSource::vector(idstring name)
{
    static const Vector3 zero(0, 0, 0);  // one shared answer for every absent name
    Vector3ShaderVariable *variable = _variables->find<const Vector3 &>(name);
    return variable != nullptr ? variable->value() : zero;
}

// An absent name answers the identity rather than a zero matrix, so transforming by it changes
// nothing.
const Matrix4 &CustomShaderParameterSource::matrix(idstring name)
{
    Matrix4ShaderVariable *variable = _variables->find<const Matrix4 &>(name);
    return variable != nullptr ? variable->value() : Matrix4::identity();
}

const Texture *CustomShaderParameterSource::texture(idstring name)
{
    TextureShaderVariable *variable = _variables->find<const Texture *>(name);
    return variable != nullptr ? variable->value() : nullptr;
}

uint32_t CustomShaderParameterSource::state(idstring name)
{
    StateShaderVariable *variable = _variables->find<unsigned int>(name);
    return variable != nullptr ? variable->value() : 0;
}

// Reads the order list, so one lookup answers for all kinds.
uint32_t CustomShaderParameterSource::kind(idstring name)
{
    const OrderEntry *entry = _variables->find_order(name);
    return entry != nullptr ? entry->kind : NO_VARIABLE;
}

namespace {

// What a copy puts in place of the source's variable when it is one of the
// source's built-ins: the copy's own; null otherwise.
template <class Variables, class R>
CustomShaderVariable<R> *own_builtin(Variables &, Variables &, CustomShaderVariable<R> *)
{
    return nullptr;
}
// More specialised than the template above, so it is chosen for scalars. It compares addresses,
// not names: a variable that someone registered under the name time in place of the built-in gives
// null here and is copied like any other.
template <class Variables>
ScalarShaderVariable *own_builtin(Variables &from, Variables &to, ScalarShaderVariable *variable)
{
    if (variable == &from.time)
        return &to.time;
    if (variable == &from.delta_time)
        return &to.delta_time;
    return nullptr;
}

} // namespace

// Makes this source a copy of another object, which must not be this one, since each map is
// cleared before the source's entries are read. A shallow copy shares the variables without owning
// them, so they must outlive it. A deep copy owns the clones it makes, but still shares a variable
// whose clone() gives null.
void CustomShaderParameterSource::copy_from(const CustomShaderParameterSource &source, bool deep)
{
    set_name(source.name());
    // Copied by value: the copy starts from the same clock state, and later playback calls on one
    // leave the other alone.
    _variables->clock = source._variables->clock;
    _variables->order = source._variables->order;
    _variables->index_order();
    Variables &from = *source._variables;
    Variables &to = *_variables;
    auto copy_map = [&](auto &mine, auto &theirs) {
        // A kind the source has no map for is dropped here too, along with the clones owned for
        // it.
        if (!theirs) {
            mine.reset();
            return;
        }
        if (!mine)
            mine = std::make_unique<std::decay_t<decltype(*mine)>>();
        // Frees the clones left from an earlier copy before the entries are rebuilt.
        mine->clear();
        for (const auto &entry : theirs->entries) {
            auto *variable = entry.variable;
            bool owned = false;
            // The copy's own time, never the source's: each runs on its own clock.
            if (auto *builtin = own_builtin(from, to, variable)) {
                variable = builtin;
            } else if (deep) {
                if (auto *copy = variable->clone()) {
                    variable = copy;
                    owned = true;
                }
            }
            mine->add({entry.name, variable, owned});
        }
    };
    // Unpacks both tuples side by side, so each map meets the one at the same position, and the
    // comma fold runs copy_map on the pairs from left to right.
    std::apply([&](auto &...mine) { std::apply([&](auto &...theirs) { (copy_map(mine, theirs), ...); }, from.maps); },
               to.maps);
}

namespace {

// Every entry of this source's map of one kind: the other must know the name
// under the same kind and answer an equal value.
template <class R, class Variables, class Lookup>
bool entries_equal(Variables &mine, Variables &theirs, uint32_t kind, CustomShaderParameterSource &other,
                   Lookup other_value)
{
    auto &map = mine.template map<R>();
    // A kind that either side has no map for is passed over.
    if (!map || !theirs.template map<R>())
        return true;
    for (auto &entry : map->entries) {
        // The kind is tested first because the lookups answer a default for an unknown name: a
        // vector of (0, 0, 0) would otherwise match a name the other source does not have.
        if (other.kind(entry.name) != kind || !same_value(other_value(entry.name), entry.variable->value()))
            return false;
    }
    return true;
}

} // namespace

// Compares the variables kind by kind and stops at the first kind that differs. The walk goes over
// this source's entries, so the answer can depend on which side asks.
bool CustomShaderParameterSource::equal_variables(CustomShaderParameterSource &other)
{
    Variables &mine = *_variables;
    Variables &theirs = *other._variables;
    if (mine.order.size() <= 2 || theirs.order.size() <= 2) // only the two built-ins: nothing to tell them apart
        return true;
    // With two scalars or fewer the scalar comparison is left out, so differing clocks do not
    // matter. From the third on, the walk takes in time and delta_time too, and their values must
    // match as well.
    const bool more_than_builtins = mine.map<float>() && mine.map<float>()->entries.size() > 2;
    return entries_equal<const Vector3 &>(mine, theirs, VECTOR3_VARIABLE, other,
                                          [&](idstring n) -> const Vector3 & { return other.vector(n); }) &&
           (!more_than_builtins ||
            entries_equal<float>(mine, theirs, SCALAR_VARIABLE, other, [&](idstring n) { return other.scalar(n); })) &&
           entries_equal<const Texture *>(mine, theirs, TEXTURE_VARIABLE, other,
                                          [&](idstring n) { return other.texture(n); }) &&
           entries_equal<const Matrix4 &>(mine, theirs, MATRIX4_VARIABLE, other,
                                          [&](idstring n) -> const Matrix4 & { return other.matrix(n); }) &&
           entries_equal<unsigned int>(mine, theirs, STATE_VARIABLE, other, [&](idstring n) { return other.state(n); });
}

const std::vector<CustomShaderParameterSource::OrderEntry> &CustomShaderParameterSource::order() const
{
    return _variables->order;
}

PlaybackClock &CustomShaderParameterSource::clock() { return _variables->clock; }

// Asks the variables of every existing map, owned or not, to add what they depend on to the set.
void CustomShaderParameterSource::collect_variable_dependencies(CloneManager::DependencySet &dependencies)
{
    auto collect = [&](auto &map) {
        if (map) {
            for (auto &entry : map->entries)
                entry.variable->collect_clone_dependencies(dependencies);
        }
    };
    std::apply([&](auto &...maps) { (collect(maps), ...); }, _variables->maps);
}

// Gives this source its own clone of each variable that can be cloned and remaps the references in
// that clone. Variables shared with another source are never remapped themselves, so that source
// keeps its references. One whose clone() gives null stays as it is.
void CustomShaderParameterSource::remap_variable_references(CloneMapping &mapping)
{
    auto remap = [&](auto &map) {
        if (!map)
            return;
        for (auto &entry : map->entries) {
            auto *copy = entry.variable->clone();
            if (copy == nullptr)
                continue;
            // Only after cloning, since the new copy is made from this variable. An unowned one is
            // left to its creator.
            if (entry.owned)
                delete entry.variable;
            entry.variable = copy;
            entry.owned = true;
            copy->remap_clone_references(mapping);
        }
    };
    std::apply([&](auto &...maps) { (remap(maps), ...); }, _variables->maps);
}

float CustomShaderParameterSource::script_time()
{
    // The clock is first brought to a stop if it has reached its target, so the time read next is
    // the settled one.
    _variables->clock.stop_at_target();
    return _variables->clock.time();
}

void CustomShaderParameterSource::set_time(float t) { _variables->clock.set_time(t); }
void CustomShaderParameterSource::play(float speed) { _variables->clock.play(speed); }
void CustomShaderParameterSource::pause() { _variables->clock.pause(); }
void CustomShaderParameterSource::stop() { _variables->clock.stop(); }

bool CustomShaderParameterSource::is_playing()
{
    // Without this, a clock that has reached its target could still be reported as playing.
    _variables->clock.stop_at_target();
    return !_variables->clock.paused;
}

namespace {

// set_variable(name, value): the variable of the name takes the value as its
// kind accepts it; an unknown name does nothing.
int script_set_variable(lua_State *L, CustomShaderParameterSource &source)
{
    // Stack index 1 is the source itself, so the name is at 2 and the value at 3.
    const idstring name = script::Arg<idstring>::read(L, 2);
    // The value type is a template argument, so the kind found at run time has to be turned into a
    // typed lookup case by case. Setting time or delta_time ends in their empty set_from_script
    // and changes nothing.
    switch (source.kind(name)) {
    case SCALAR_VARIABLE:
        if (auto *variable = source.find_variable<float>(name))
            variable->set_from_script(L, 3);
        break;
    case VECTOR3_VARIABLE:
        if (auto *variable = source.find_variable<const Vector3 &>(name))
            variable->set_from_script(L, 3);
        break;
    case MATRIX4_VARIABLE:
        if (auto *variable = source.find_variable<const Matrix4 &>(name))
            variable->set_from_script(L, 3);
        break;
    case TEXTURE_VARIABLE:
        if (auto *variable = source.find_variable<const Texture *>(name))
            variable->set_from_script(L, 3);
        break;
    case STATE_VARIABLE:
        if (auto *variable = source.find_variable<unsigned int>(name))
            variable->set_from_script(L, 3);
        break;
    default:
        break;
    }
    return 0;
}

// The rotation of a matrix whose axes may be scaled: rows shorter than
// 0.0001 count as zero.
GQuat rotation_of(const Matrix4 &matrix)
{
    Matrix4 axes = matrix;
    // Dividing each axis by its length takes the scale out before the conversion: a row (0, 2, 0)
    // has length 2 and becomes (0, 1, 0). The limit avoids dividing by a length near zero.
    for (int r = 0; r < 3; ++r) {
        const Vector3 row = axes.row(r);
        const float length = std::sqrt(row.length_squared());
        axes.set_row(r, length < 0.0001f ? Vector3(0, 0, 0) : Vector3(row.x / length, row.y / length, row.z / length));
    }
    GQuat rotation;
    rotation.from_matrix(axes);
    return rotation;
}

// get_variable(name) -> number, Vector3, Rotation or nil
int script_get_variable(lua_State *L, CustomShaderParameterSource &source)
{
    const idstring name = script::Arg<idstring>::read(L, 2);
    switch (source.kind(name)) {
    case SCALAR_VARIABLE:
        lua_pushnumber(L, source.scalar(name));
        return 1;
    case VECTOR3_VARIABLE:
        return script::return_vector3(L, source.vector(name));
    case MATRIX4_VARIABLE:
        return script::return_rotation(L, rotation_of(source.matrix(name)));
    // Textures and states land here as well as unknown names, so a script gets nil and a logged
    // error for them even when the variable exists.
    default:
        ERR << "[Material::variable] Failed finding variable: " << name.c_str() << std::endl;
        lua_pushnil(L);
        return 1;
    }
}

// variables() -> {{name = ..., type = ...}, ...}, without the built-ins
int script_variables(lua_State *L, CustomShaderParameterSource &source)
{
    lua_newtable(L);
    int index = 0;
    for (const CustomShaderParameterSource::OrderEntry &entry : source.order()) {
        // Skipped by name, so a variable registered in place of a built-in is not listed either.
        if (entry.name == time_name() || entry.name == delta_time_name())
            continue;
        lua_createtable(L, 0, 2);
        lua_pushstring(L, entry.name.c_str());
        lua_setfield(L, -2, "name");
        const char *type = shader_variable_kind_name(entry.kind);
        // lua_pushstring turns a null pointer into nil, and setting a field to nil would leave the
        // entry without a type; the empty string keeps the field present.
        lua_pushstring(L, type != nullptr ? type : "");
        lua_setfield(L, -2, "type");
        // The list lies just below the new entry, at -2. The call pops the entry, leaving the list
        // on top for the next round and for the return; indices start at 1, as Lua sequences do.
        lua_rawseti(L, -2, ++index);
    }
    return 1;
}

} // namespace

// Playback calls are bound to the member functions directly. The three variable functions work on
// the Lua stack themselves, because their values depend on a variable's kind or form a table.
void ScriptBinding<CustomShaderParameterSource>::methods(ScriptMethods<CustomShaderParameterSource> &m)
{
    // time() -> seconds
    m.method<&CustomShaderParameterSource::script_time>("time");
    // set_time(seconds)
    m.method<&CustomShaderParameterSource::set_time>("set_time");
    // play(speed = 0)
    m.method<&CustomShaderParameterSource::play>("play");
    // pause()
    m.method<&CustomShaderParameterSource::pause>("pause");
    // stop()
    m.method<&CustomShaderParameterSource::stop>("stop");
    // is_playing() -> boolean
    m.method<&CustomShaderParameterSource::is_playing>("is_playing");
    // set_variable(name, value)
    m.custom<&script_set_variable>("set_variable");
    // get_variable(name) -> value or nil
    m.custom<&script_get_variable>("get_variable");
    // variables() -> {{name, type}, ...}
    m.custom<&script_variables>("variables");
}

} // namespace vko
