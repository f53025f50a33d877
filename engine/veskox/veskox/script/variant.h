#pragma once

// A tagged value that crosses between scripts and engine code without a
// fixed engine-side type. Read from a stack slot it holds any script value
// except functions, threads and light userdata, and owns what it holds:
// copies are deep. Engine code that keeps a script function by reference
// hands it on as a FUNCTION variant, pushed back as that same function.

#include "veskox/script/scriptclass.h"
#include "veskox/script/scriptref.h"
#include "veskox/script/scriptvalue.h"
#include "veskox/script/scriptvector3.h"
#include "veskox/script/weakpointer.h"
#include "veskox/utility/error.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct lua_State;

namespace vko {

namespace variant_check {
// The source and lines the accessors' checks report: error reports have
// always shown these, whatever the file's own lines are.
inline constexpr char SOURCE[] = "script/variant";
inline constexpr int REFERENCE_LINE = 113;
inline constexpr int VALUE_LINE = 120;
} // namespace variant_check

class Variant {
public:
    enum Kind : int32_t { NIL = 0, BOOLEAN, INTEGER, NUMBER, STRING, REFERENCE, VALUE, LIST, MAP, FUNCTION };
    using List = std::vector<Variant>;
    using Map = std::map<Variant, Variant>;

    // Tables below this many levels of reading become nil.
    static constexpr int MAX_READ_DEPTH = 3;

    Variant() = default;
    explicit Variant(float number) : _kind(NUMBER), _number(number) {}
    explicit Variant(const std::string &text) : _kind(STRING), _text(text) {}
    // Stores a clone.
    explicit Variant(const ScriptValueBase &value) : _kind(VALUE), _value(value.clone()) {}
    // A weak reference: it never keeps the object alive.
    explicit Variant(CanHaveWeakPointer *object) : _kind(REFERENCE), _reference(object) {}
    // A registry reference of its own to the referenced value (main thread
    // only); pushed back as nil where that value cannot be reached.
    explicit Variant(const ScriptRef &function);
    // Reads the stack slot; a negative index counts from the top.
    Variant(lua_State *L, int index);
    Variant(const Variant &other);
    Variant &operator=(const Variant &other);
    ~Variant();

    static Variant boolean(bool value);
    static Variant integer(int32_t value);
    static Variant list(List elements);
    static Variant map(Map pairs);

    void push(lua_State *L) const;

    Kind kind() const { return _kind; }
    bool is_reference() const { return _kind == REFERENCE; }
    bool is_value(uint32_t type_id) const { return _kind == VALUE && _value != nullptr && _value->is_a(type_id); }
    bool as_boolean() const { return _boolean; }
    int32_t as_integer() const { return _integer; }
    float as_number() const { return _number; }
    const std::string &as_string() const { return _text; }
    const List *as_list() const { return _list; }
    const Map *as_map() const { return _map; }
    const ScriptRef *as_function() const { return _function; }
    // The referenced object as a T, null once it is gone.
    template <class T> T *as_reference() const
    {
        VKO_ASSERT_AT(variant_check::SOURCE, variant_check::REFERENCE_LINE, is_reference(), "");
        return dynamic_cast<T *>(_reference.get());
    }
    template <class T> T *as_value() const
    {
        VKO_ASSERT_AT(variant_check::SOURCE, variant_check::VALUE_LINE, is_value(T::TYPE_ID), "");
        return static_cast<T *>(_value);
    }
    ScriptVector3 *as_vector3() const { return as_value<ScriptVector3>(); }

    friend bool operator<(const Variant &a, const Variant &b);

private:
    void read_table(lua_State *L, int index);
    void clear();

    Kind _kind = NIL;
    bool _boolean = false;
    int32_t _integer = 0;
    std::string _text;
    float _number = 0.0f;
    WeakPointer<CanHaveWeakPointer> _reference;
    ScriptValueBase *_value = nullptr;
    List *_list = nullptr;
    Map *_map = nullptr;
    ScriptRef *_function = nullptr;
};

// A map from names to variants that scripts index like a table: reading a
// missing name adds it as nil, and assigning nil keeps the name.
class VariantMap;
VKO_SCRIPT_CLASS(VariantMap, "VariantMap", NoScriptBase);

class VariantMap : public ScriptReferenceBase, public ScriptReference<VariantMap> {
public:
    static constexpr uint32_t TYPE_ID = 0xCA580303;
    VKO_SCRIPT_OBJECT(VariantMap, push_cached_handle)

    std::map<idstring, Variant> &values() { return _values; }
    const std::map<idstring, Variant> &values() const { return _values; }

    bool has(idstring key) const { return _values.count(key) != 0; }
    // The stored value when it is of the kind asked, otherwise the fallback.
    bool boolean_value(idstring key, bool fallback) const;
    // An integer, or a number cut toward zero (saturating; NaN gives 0).
    int32_t integer_value(idstring key, int32_t fallback) const;
    std::string string_value(idstring key, const std::string &fallback) const;

private:
    std::map<idstring, Variant> _values;
};

} // namespace vko
