/*
 * Keeps the identity of one database entry (type, name, extension, properties) and derives its
 * file path from it, or stores the path as text when it fits neither derived form. An entry can be
 * filled from an XML index node or from a binary archive whose strings are indices into a shared
 * string pool, and written back to both. In both readers the type comes first, because it selects
 * the registered creator whose custom data object reads the type-specific part. The binary writer
 * and reader must keep the same field order, and collect_strings must cover what the writer looks
 * up in the pool. The last part exposes entries to Lua through small functions that push their
 * results on the stack.
 */
#include "veskox/config/databaseentry.h"

#include "veskox/config/node.h"
#include "veskox/files/archive.h"
#include "veskox/script/var.h"
#include "veskox/utility/error.h"
#include "veskox/xml/stringpool.h"

#include "lauxlib.h"
#include "lua.h"

#include <cmath>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

namespace vko {

namespace {

// The locations the path checks report: callers and scripts match on them.
constexpr const char SOURCE[] = "config/database";
// Passed as constants rather than taken from where the checks stand, so editing this code does not
// change what is reported.
constexpr int UNHANDLED_KIND_LINE = 218;
constexpr int EMPTY_NAME_LINE = 289;

// The element and parameter names of the XML index. read_index_node and write_index_node share
// them, so changing one makes existing index files unreadable.
const idstring TYPE_KEY = idstring::keep("type");
const idstring NAME_KEY = idstring::keep("name");
const idstring EXTENSION_KEY = idstring::keep("extension");
const idstring PATH_KEY = idstring::keep("path");
const idstring PROPERTY_ELEMENT = idstring::keep("property");
const idstring KEY_KEY = idstring::keep("key");
const idstring VALUE_KEY = idstring::keep("value");
const idstring ENTRY_ELEMENT = idstring::keep("entry");

// A function-local static is built on first use, so a registration that runs during static
// initialisation still finds a constructed list.
std::vector<std::pair<idstring, DatabaseEntry::CustomDataCreator>> &creators()
{
    static std::vector<std::pair<idstring, DatabaseEntry::CustomDataCreator>> list;
    return list;
}

// Custom data has a single owner, so a copied entry needs its own clone. Null stays null.
std::unique_ptr<DatabaseEntry::CustomData> clone_of(const DatabaseEntry::CustomData *data)
{
    return data != nullptr ? data->clone() : nullptr;
}

[[noreturn]] void raise_corrupt(const Archive &archive, const std::string &what)
{
    throw ErrorWithCStack("Corrupt database index " + archive.shown_name() + ": " + what);
}

// The four bytes are taken in the host's byte order, matching write_u32.
uint32_t read_u32(Archive &archive)
{
    uint32_t value = 0;
    archive.checked_read(&value, 4);
    return value;
}

void write_u32(Archive &archive, uint32_t value) { archive.checked_write(&value, 4); }

// Only the pool index goes into the archive, so the reader needs a pool with the same numbering to
// get the text back.
void write_string(Archive &archive, StringPool &pool, idstring text)
{
    write_u32(archive, static_cast<uint32_t>(pool.add(text)));
}

// Gives 0 when the position is at or past the end; a plain unsigned subtraction would wrap to a
// huge number and let the length checks in read_binary pass.
uint64_t remaining(Archive &archive)
{
    const uint64_t size = archive.size();
    return size > archive.position() ? size - archive.position() : 0;
}

} // namespace

// Registering a type again replaces its creator, so each type is listed once. Entries that already
// hold custom data keep it. The list has no lock, so registration must not overlap with reading on
// another thread.
void DatabaseEntry::register_custom_data(idstring type, CustomDataCreator creator)
{
    for (auto &[listed, listed_creator] : creators()) {
        if (listed == type) {
            listed_creator = creator;
            return;
        }
    }
    creators().emplace_back(type, creator);
}

// Null means that the type has no custom data; both readers then leave _custom_data empty.
DatabaseEntry::CustomDataCreator DatabaseEntry::custom_data_creator(idstring type)
{
    for (const auto &[listed, creator] : creators()) {
        if (listed == type)
            return creator;
    }
    return nullptr;
}

DatabaseEntry::DatabaseEntry(idstring type, idstring name, KeyValuePairs properties, idstring extension,
                             const std::string &path_text)
    : _type(type), _name(name), _extension(extension), _properties(std::move(properties))
{
    // Runs in the body because it compares the text with paths built from the members initialised
    // above.
    set_path(path_text);
}

// _script_owned is not carried over: ownership belongs to the object, not to its contents, and
// script_copy sets it on its own result.
DatabaseEntry::DatabaseEntry(const DatabaseEntry &source)
    : ScriptReferenceBase(source), ScriptReference<DatabaseEntry>(source), _type(source._type), _name(source._name),
      _extension(source._extension), _properties(source._properties), _custom_data(clone_of(source.custom_data())),
      _origin(source._origin), _path_text(source._path_text), _path_kind(source._path_kind)
{
}

// The idstrings are copied, so the source keeps its type and name, but it loses its custom data,
// and its properties and path text are left unspecified.
DatabaseEntry::DatabaseEntry(DatabaseEntry &&source) noexcept
    : ScriptReferenceBase(source), ScriptReference<DatabaseEntry>(source), _type(source._type), _name(source._name),
      _extension(source._extension), _properties(std::move(source._properties)),
      _custom_data(std::move(source._custom_data)), _origin(source._origin), _path_text(std::move(source._path_text)),
      _path_kind(source._path_kind)
{
}

// Replaces the contents only. The reference base and _script_owned stay as they are, so existing
// references and the way this object is freed do not change.
DatabaseEntry &DatabaseEntry::operator=(const DatabaseEntry &source)
{
    if (&source == this)
        return *this;
    _type = source._type;
    _name = source._name;
    _extension = source._extension;
    _properties = source._properties;
    _custom_data = clone_of(source.custom_data());
    _origin = source._origin;
    _path_text = source._path_text;
    _path_kind = source._path_kind;
    return *this;
}

DatabaseEntry &DatabaseEntry::operator=(DatabaseEntry &&source) noexcept
{
    // Without this check, moving an entry onto itself could empty its properties and path text.
    if (&source == this)
        return *this;
    _type = source._type;
    _name = source._name;
    _extension = source._extension;
    _properties = std::move(source._properties);
    _custom_data = std::move(source._custom_data);
    _origin = source._origin;
    _path_text = std::move(source._path_text);
    _path_kind = source._path_kind;
    return *this;
}

DatabaseEntry::~DatabaseEntry() = default;

// The copy is marked as script-owned, so on_last_reference deletes it once it is no longer
// referenced. The caller must release the unique_ptr when it hands the copy over to references, or
// it would be freed twice.
std::unique_ptr<DatabaseEntry> DatabaseEntry::script_copy() const
{
    auto copy = std::make_unique<DatabaseEntry>(*this);
    copy->_script_owned = true;
    return copy;
}

void DatabaseEntry::on_last_reference()
{
    // Entries not made by script_copy have another owner and must survive the loss of their last
    // reference. After the delete no member may be touched.
    if (_script_owned)
        delete this;
}

// The fallback is used both when the key is absent, which find reports as a position past the end,
// and when the stored value has no text.
std::string DatabaseEntry::property_text(idstring key, const std::string &fallback) const
{
    const size_t at = _properties.find(key);
    if (at >= _properties.size() || _properties.value(at).c_str() == nullptr)
        return fallback;
    return _properties.value(at).s();
}

std::string DatabaseEntry::property_suffix(const KeyValuePairs &properties)
{
    // Ordered by key text so that the file name does not depend on the order
    // the properties were set in, nor on handle order.
    std::map<std::string, idstring> by_key;
    // emplace keeps the first value if two pairs have the same key text.
    for (const KeyValuePairs::Pair &pair : properties.pairs())
        by_key.emplace(pair.key.s(), pair.value);
    std::string suffix;
    // Only values enter the suffix, not keys: lod=2 and color=red give "_red_2", because "color"
    // sorts before "lod".
    for (const auto &[key, value] : by_key) {
        suffix += '_';
        suffix += value.s();
    }
    return suffix;
}

// Type "texture", name "rock", property lod=2 and extension "dds" give "texture/rock_2.dds".
std::string DatabaseEntry::flat_path(idstring type, idstring name, const KeyValuePairs &properties,
                                     idstring extension)
{
    return type.s() + "/" + name.s() + property_suffix(properties) + "." + extension.s();
}

// Adds a directory named after the first byte of the name, with its case unchanged:
// "texture/r/rock_2.dds". An empty name has no such byte, hence the check.
std::string DatabaseEntry::letter_path(idstring type, idstring name, const KeyValuePairs &properties,
                                       idstring extension)
{
    VKO_ASSERT_AT(SOURCE, EMPTY_NAME_LINE, name.s().size() != 0, "attempt to construct path on empty name");
    return type.s() + "/" + name.c_str()[0] + "/" + name.s() + property_suffix(properties) + "." + extension.s();
}

// Flat and letter paths are rebuilt from the current fields on each call, so they follow a change
// of name or properties, while an explicit text stays as set. A non-empty origin is put in front,
// so origin "mod" gives "mod/texture/rock.dds".
std::string DatabaseEntry::path() const
{
    std::string path;
    if (_origin != idstring())
        path = _origin.s() + "/";
    switch (_path_kind) {
    case PATH_FLAT:
        return path + flat_path(_type, _name, _properties, _extension);
    case PATH_LETTER:
        return path + letter_path(_type, _name, _properties, _extension);
    case PATH_EXPLICIT:
        return path + _path_text;
    default:
        raise_assertion(SOURCE, UNHANDLED_KIND_LINE, "false", "unhandled enum");
    }
}

// Stores the form rather than the text whenever the text can be derived. The comparison leaves out
// the origin, so the text must not include it if a derived form is to be recognised. Flat is tried
// first; with an empty name, a text that is not the flat path runs into the check in letter_path.
void DatabaseEntry::set_path(const std::string &text)
{
    if (text == flat_path(_type, _name, _properties, _extension)) {
        _path_kind = PATH_FLAT;
    } else if (text == letter_path(_type, _name, _properties, _extension)) {
        _path_kind = PATH_LETTER;
    } else {
        _path_kind = PATH_EXPLICIT;
        _path_text = text;
        return;
    }
    // A derived form needs no text, so one left from an earlier explicit path is dropped.
    _path_text.clear();
}

void DatabaseEntry::read_index_node(const Node &element)
{
    *this = DatabaseEntry();
    _type = element.parameter_idstring(TYPE_KEY);
    if (CustomDataCreator creator = custom_data_creator(_type))
        _custom_data = creator();
    _name = element.parameter_idstring(NAME_KEY);
    _extension = element.parameter_idstring(EXTENSION_KEY);
    for (const Node &child : element.children()) {
        if (child.name() == PROPERTY_ELEMENT) {
            // A property without a key names nothing; one without a value
            // sets the empty value.
            if (child.has_parameter(KEY_KEY))
                _properties.set(child.parameter_idstring(KEY_KEY), child.parameter_idstring(VALUE_KEY));
        } else if (_custom_data != nullptr) {
            // Children other than properties belong to the custom data; for a type without a
            // creator they are skipped.
            _custom_data->read_child(child);
        }
    }
    // The path does not depend on this sort, since property_suffix orders the keys itself.
    _properties.sort();
    // Must come last: recognising the path form needs the type, name, extension and all properties
    // already in place.
    set_path(element.parameter_ref(PATH_KEY));
}

void DatabaseEntry::write_index_node(Node &node) const
{
    node.set_name(ENTRY_ELEMENT);
    node.set_parameter(TYPE_KEY, _type);
    node.set_parameter(NAME_KEY, _name);
    node.set_parameter(EXTENSION_KEY, _extension);
    // The origin has no parameter of its own here; it appears only as the prefix that path() adds.
    node.set_parameter(PATH_KEY, path());
    for (const KeyValuePairs::Pair &pair : _properties.pairs()) {
        Node &property = node.make_child(PROPERTY_ELEMENT);
        property.set_parameter(KEY_KEY, pair.key);
        property.set_parameter(VALUE_KEY, pair.value);
    }
}

// Adds the strings that write_binary stores as indices, so the pool can be filled before the
// entries are written. The explicit path text is missing here because write_binary stores it
// inline. A new pooled field must be added in both methods.
void DatabaseEntry::collect_strings(StringPool &pool) const
{
    pool.add(_type);
    pool.add(_name);
    pool.add(_extension);
    pool.add(_origin);
    for (const KeyValuePairs::Pair &pair : _properties.pairs()) {
        pool.add(pair.key);
        pool.add(pair.value);
    }
    if (_custom_data != nullptr)
        _custom_data->collect_strings(pool);
}

// read_binary mirrors this order exactly. A flat entry with two properties and no custom data
// takes 16 bytes of indices, 1 for the kind, 4 for the count and 16 for the pairs: 37 in total.
void DatabaseEntry::write_binary(Archive &archive, StringPool &pool) const
{
    write_string(archive, pool, _type);
    write_string(archive, pool, _name);
    write_string(archive, pool, _extension);
    write_string(archive, pool, _origin);
    const uint8_t kind = _path_kind;
    archive.checked_write(&kind, 1);
    if (_path_kind == PATH_EXPLICIT) {
        // The length counts the terminating zero: "a/b.c" is stored as 6 followed by 6 bytes.
        write_u32(archive, static_cast<uint32_t>(_path_text.size() + 1));
        archive.checked_write(_path_text.c_str(), static_cast<uint32_t>(_path_text.size() + 1));
    }
    write_u32(archive, static_cast<uint32_t>(_properties.size()));
    for (const KeyValuePairs::Pair &pair : _properties.pairs()) {
        write_string(archive, pool, pair.key);
        write_string(archive, pool, pair.value);
    }
    if (_custom_data != nullptr)
        _custom_data->write_binary(archive, pool);
}

idstring DatabaseEntry::read_string(Archive &archive, StringPool &pool)
{
    const uint32_t index = read_u32(archive);
    // The index comes from the file, so it is checked before it is used to look into the pool.
    if (index >= pool.size())
        raise_corrupt(archive, "string " + std::to_string(index) + " of a pool of " + std::to_string(pool.size()));
    return pool.symbol(index);
}

// Fills the entry in place, so an exception partway leaves it with a mix of new and old fields;
// such an entry should be discarded.
void DatabaseEntry::read_binary(Archive &archive, StringPool &pool)
{
    _type = read_string(archive, pool);
    _custom_data.reset();
    if (CustomDataCreator creator = custom_data_creator(_type))
        _custom_data = creator();
    _name = read_string(archive, pool);
    _extension = read_string(archive, pool);
    _origin = read_string(archive, pool);
    uint8_t kind = 0;
    archive.checked_read(&kind, 1);
    // Kinds other than the three path forms are kept as they are: such an
    // entry answers "unhandled enum" when asked for its path.
    _path_kind = static_cast<PathKind>(kind);
    _path_text.clear();
    if (_path_kind == PATH_EXPLICIT) {
        const uint32_t length = read_u32(archive);
        // Checked before the string is allocated, so a corrupt length cannot request gigabytes.
        // Zero is refused as well, because text.back() needs at least one byte.
        if (length == 0 || length > remaining(archive))
            raise_corrupt(archive, "path text of " + std::to_string(length) + " bytes");
        std::string text(length, '\0');
        archive.checked_read(text.data(), length);
        if (text.back() != '\0')
            raise_corrupt(archive, "path text without its terminating zero");
        // Assigning from c_str() drops the terminating zero that the stored length includes.
        _path_text = text.c_str();
    }
    const uint32_t count = read_u32(archive);
    // Each property takes two 4-byte indices. The product is widened to 64 bits because 536870912
    // * 8 would wrap to 0 in 32 bits and pass the check.
    if (uint64_t(count) * 8 > remaining(archive))
        raise_corrupt(archive, std::to_string(count) + " properties");
    _properties.resize(count);
    for (uint32_t i = 0; i < count; ++i) {
        // Read in its own statement because C++ does not fix the order in which arguments are
        // evaluated; two reads in one call could swap key and value.
        const idstring key = read_string(archive, pool);
        _properties.set_at(i, key, read_string(archive, pool));
    }
    if (_custom_data != nullptr)
        _custom_data->read_binary(archive, pool);
}

// Extension, path, origin and custom data do not take part, so entries that differ only in those
// count as equivalent in a sorted container.
bool DatabaseEntry::operator<(const DatabaseEntry &rhs) const
{
    if (_type != rhs._type)
        return _type < rhs._type;
    if (_name != rhs._name)
        return _name < rhs._name;
    return _properties.ordered_before(rhs._properties);
}

// The script side of entries.
namespace {

// Positions come unchecked from scripts; one outside the list is a script
// error rather than a read beside it.
size_t position_arg(lua_State *L, const DatabaseEntry &entry, const char *method)
{
    // Fractions are cut towards zero, so 1.9 means position 1 and -0.5 means 0. lua_tonumber gives
    // 0 for a value that is not a number.
    const double number = std::trunc(static_cast<double>(lua_tonumber(L, 2)));
    // Written as a negated range test so that NaN, for which every comparison is false, is also
    // refused. An empty list refuses every position.
    if (!(number >= 0.0 && number < static_cast<double>(entry.num_properties())))
        luaL_error(L, "DatabaseEntry:%s: position %f out of range (0 to %d)", method, number,
                   static_cast<int>(entry.num_properties()) - 1);
    return static_cast<size_t>(number);
}

// The entry itself is argument 1 of a method call, so the script's first argument is at index 2.
idstring key_arg(lua_State *L) { return ScriptVar(L, 2).to_idstring(); }

// Like the functions below, returns the number of results left on the stack, as Lua expects. Lua
// makes its own copy of the text.
int push_text(lua_State *L, idstring text)
{
    lua_pushstring(L, text.c_str());
    return 1;
}

int script_type(lua_State *L, DatabaseEntry &entry) { return push_text(L, entry.type()); }
int script_name(lua_State *L, DatabaseEntry &entry) { return push_text(L, entry.name()); }
int script_extension(lua_State *L, DatabaseEntry &entry) { return push_text(L, entry.extension()); }

int script_has_property(lua_State *L, DatabaseEntry &entry)
{
    lua_pushboolean(L, entry.has_property(key_arg(L)));
    return 1;
}

int script_property(lua_State *L, DatabaseEntry &entry) { return push_text(L, entry.property(key_arg(L))); }

int script_num_properties(lua_State *L, DatabaseEntry &entry)
{
    lua_pushnumber(L, static_cast<lua_Number>(entry.num_properties()));
    return 1;
}

int script_property_key(lua_State *L, DatabaseEntry &entry)
{
    return push_text(L, entry.property_key(position_arg(L, entry, "property_key")));
}

int script_property_value(lua_State *L, DatabaseEntry &entry)
{
    return push_text(L, entry.property_value(position_arg(L, entry, "property_value")));
}

int script_properties(lua_State *L, DatabaseEntry &entry)
{
    entry.properties().push_table(L);
    return 1;
}

int script_property_keys(lua_State *L, DatabaseEntry &entry)
{
    entry.properties().push_keys(L);
    return 1;
}

int script_valid(lua_State *L, DatabaseEntry &entry)
{
    lua_pushboolean(L, entry.valid());
    return 1;
}

int script_path(lua_State *L, DatabaseEntry &entry)
{
    const std::string path = entry.path();
    // Pushed with its length, so the text does not end at an embedded zero.
    lua_pushlstring(L, path.data(), path.size());
    return 1;
}

} // namespace

// The quoted names are what scripts call, so renaming one breaks them; the C++ functions behind
// them can be renamed freely.
void ScriptBinding<DatabaseEntry>::methods(ScriptMethods<DatabaseEntry> &m)
{
    // type() -> text
    m.custom<&script_type>("type");
    // name() -> text
    m.custom<&script_name>("name");
    // extension() -> the file extension (in place of the script extension table)
    m.custom<&script_extension>("extension");
    // has_property(key) -> boolean
    m.custom<&script_has_property>("has_property");
    // property(key) -> value text, "" when absent
    m.custom<&script_property>("property");
    // num_properties() -> number
    m.custom<&script_num_properties>("num_properties");
    // property_key(position) / property_value(position), positions from 0
    m.custom<&script_property_key>("property_key");
    m.custom<&script_property_value>("property_value");
    // properties() -> {key = value}
    m.custom<&script_properties>("properties");
    // property_keys() -> {key, key, ...} in list order
    m.custom<&script_property_keys>("property_keys");
    // valid() -> boolean: the name is not empty
    m.custom<&script_valid>("valid");
    // describe() and path() -> the path below the database directory
    m.custom<&script_path>("describe");
    m.custom<&script_path>("path");
}

} // namespace vko
