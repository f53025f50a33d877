/*
 * Implements a database of typed, named entries whose variants differ by property values, kept as
 * an append-only entry list plus an ordered index that holds positions into it. A lookup scores
 * the variants of one type and name against a property context and returns the best fitting entry,
 * or a shared invalid one. Changes to a writeable database pass through the index and a condensed
 * list of local changes; a read-only database is filled by merging others, with the first one
 * merged winning. The main database publishes itself as a process-wide instance, and Lua functions
 * at the end expose the operations to scripts. The property order has to be settled before entries
 * go in, since index keys and scores are built from it.
 */
#include "veskox/config/database.h"

#include "platform/files.h"

#include "veskox/files/inplace.h"
#include "veskox/config/databasestate.h"
#include "veskox/config/node.h"
#include "veskox/files/filesystem.h"
#include "veskox/config/scriptfilesystem.h"
#include "veskox/script/var.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"
#include "veskox/utility/path.h"
#include "veskox/files/compiledpath.h"

#include "lauxlib.h"
#include "lua.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <unordered_map>
#include <utility>

namespace vko {

namespace {

// The source and the lines that the database's checks report: tools and
// scripts that handle these errors match on them, so each is named once.
constexpr const char SOURCE[] = "config/database";
constexpr int MERGE_READONLY_LINE = 80;
constexpr int MERGE_GLOBALS_LINE = 94;
constexpr int MERGE_ORDER_LINE = 95;
constexpr int ADD_LINE = 312;
constexpr int ADD_NEW_LINE = 318;
constexpr int ADD_ENTRY_LINE = 365;
constexpr int REMOVE_LINE = 451;
constexpr int REMOVE_ENTRY_LINE = 457;
constexpr int RENAME_LINE = 606;
constexpr int SCRIPT_RENAME_LINE = 627;
constexpr int SCRIPT_ADD_LINE = 642;
constexpr int SCRIPT_REMOVE_LINE = 656;
constexpr int SCRIPT_OPEN_LINE = 683;
constexpr int SCRIPT_COMMIT_LINE = 841;
constexpr int SCRIPT_REVERT_LINE = 1075;
constexpr int SAVE_NODE_LINE = 728;
constexpr int INFO_LINE = 1174;
constexpr int RECORD_LINE = 1282;
constexpr int OPEN_ENTRY_LINE = 1436;
constexpr int GET_ENTRY_LINE = 1522;
constexpr int LOAD_INFO_LINE = 749;
constexpr int LOAD_INDEX_LINE = 755;
constexpr int DLC_INFO_LINE = 775;
constexpr int DLC_INDEX_LINE = 778;

constexpr const char READONLY_CHECK[] = "!_readonly";
constexpr const char READONLY_OPEN_CHECK[] = "!(_readonly && flags != \"r\")";
constexpr const char READONLY_OPEN_TEXT[] =
    "Opening files with mode other than read not possible for read-only databases";
constexpr const char ADD_TEXT[] = "Add only possible for writeable databases";
constexpr const char REMOVE_TEXT[] = "Remove only possible for writeable databases";
constexpr const char RENAME_TEXT[] = "Rename only possible for writeable databases";

// The score of a variant has one bit per property of the order.
constexpr size_t MAX_PROPERTIES = 32;
// Longest file name add() makes, counter included.
constexpr size_t MAX_FILE_NAME = 42;
// Length of base plus extension before the counter goes between them. With the extension
// ".texture" (8 characters) the base is cut to 31, and "000" brings the whole name to 42, which is
// MAX_FILE_NAME.
constexpr size_t MAX_SHORTENED = 39;

const idstring NAME_KEY = idstring::keep("name");
const idstring VALUES_KEY = idstring::keep("values");
const idstring USES_KEY = idstring::keep("uses_properties");
const idstring DECLARE_PROPERTY = idstring::keep("declare_property");
const idstring RESOLUTION_ORDER = idstring::keep("resolution_order");
const idstring DEFAULT_ELEMENT = idstring::keep("default");
const idstring TYPE_ELEMENT = idstring::keep("type");
const idstring PLATFORM_KEY = idstring::keep("platform");
const idstring LOCALIZATION_KEY = idstring::keep("localization");
const idstring WIN32_VALUE = idstring::keep("win32");

// Each caller passes its own line and text, so a script or tool can tell which operation was
// refused even though the condition is the same everywhere. Public operations call this before
// they read or alter anything else.
void check_writeable(bool readonly, int line, const char *text)
{
    if (readonly)
        raise_assertion(SOURCE, line, READONLY_CHECK, text);
}

// The pieces between commas, empty ones dropped, blanks kept.
std::set<idstring> split_values(const std::string &text)
{
    std::set<idstring> values;
    size_t start = 0;
    // The loop runs while start is at most the size, so the piece after the last comma is taken
    // too. "a,,b" gives {a, b}, "a, b" gives "a" and " b" with its blank, and an empty text gives
    // an empty set.
    while (start <= text.size()) {
        size_t end = text.find(',', start);
        if (end == std::string::npos)
            end = text.size();
        if (end > start)
            values.insert(idstring(text.substr(start, end - start)));
        start = end + 1;
    }
    return values;
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

// Entry paths are made of types, names, property values and origins that
// come from scripts and data files: none may lead out of the directory.
const std::string &checked_relative(const std::string &path)
{
    bool escapes = !path.empty() && is_separator(path[0]);
    size_t start = 0;
    // Walks the path one component at a time and treats both slash kinds as separators on every
    // platform. Only a component that is exactly ".." counts, so "a/../b" is refused while
    // "a..b/c" passes.
    while (!escapes && start <= path.size()) {
        size_t end = start;
        while (end < path.size() && !is_separator(path[end]))
            ++end;
        const size_t length = end - start;
        escapes = (length == 2 && path.compare(start, 2, "..") == 0) ||
                  (start == 0 && length == 2 && path[1] == ':');  // a drive
        start = end + 1;
    }
    if (escapes)
        throw ErrorWithCStack("Database entry path leaves the database directory: " + path);
    // The argument itself comes back, which lets the check wrap an expression. A caller that
    // passes a temporary has to use or copy the result within the same statement.
    return path;
}

// Same entry: type, name and the same pairs. Lists of other keys are simply
// other entries here, not a broken invariant.
bool same_entry(const DatabaseEntry &a, const DatabaseEntry &b)
{
    // The extension and path take no part, so an entry that was removed and added again with
    // another extension still compares as the same one. Code that cares about the extension, such
    // as the ADD case of record_local_change(), compares it separately.
    return a.type() == b.type() && a.name() == b.name() && a.properties().same_pairs(b.properties());
}

bool same_change(const Database::LocalChange &a, const Database::LocalChange &b)
{
    // Key and value matter for metadata changes; for the other operations this code records them
    // empty, so the comparison comes down to operation and entry.
    return a.operation == b.operation && same_entry(a.entry, b.entry) && a.key == b.key && a.value == b.value;
}

// Both lookup directions are built from this one list, so a text and its value cannot drift apart.
// An operation added to the enum needs a row here, or operation_text() throws for it.
const std::pair<const char *, Database::Operation> OPERATION_NAMES[] = {
    {"ADD", Database::ADD},
    {"REMOVE", Database::REMOVE},
    {"MODIFY", Database::MODIFY},
    {"SET_METADATA", Database::SET_METADATA},
    {"CLEAR_METADATA", Database::CLEAR_METADATA},
};

struct OperationTables {
    std::unordered_map<std::string, Database::Operation> by_text;
    std::unordered_map<int32_t, const char *> by_value;
};

const OperationTables &operation_tables()
{
    // Built on the first call and constant afterwards. Initialisation of a local static is
    // thread-safe in C++, so no further locking is needed for the lookups.
    static const OperationTables tables = [] {
        OperationTables made;
        for (const auto &[name, operation] : OPERATION_NAMES) {
            made.by_text.emplace(name, operation);
            made.by_value.emplace(operation, name);
        }
        return made;
    }();
    return tables;
}

} // namespace

std::string Database::State::read_all(Archive &archive)
{
    // Counts only what lies after the current position. The min keeps the unsigned subtraction
    // from wrapping: with size 100 and position 120 the result is 0 and an empty text is returned.
    const uint64_t size = archive.size() - std::min(archive.size(), archive.position());
    // The read below takes a 32-bit count, so a larger remainder would be truncated by the cast.
    // It is refused here, before any memory is allocated for it.
    if (size > UINT32_MAX)
        throw ErrorWithCStack("File too large to read whole: " + archive.shown_name());
    std::string text(size, '\0');
    if (size > 0)
        archive.checked_read(text.data(), static_cast<uint32_t>(size));
    return text;
}

// Turns a disk error into an invalid archive, so callers test Archive::valid() and raise an error
// that fits their own situation. Exceptions of other kinds still pass through.
Archive Database::State::open_file(FileSystem &files, const std::string &path, const std::string &mode)
{
    try {
        return files.open(path, mode, std::string(), 0);
    } catch (const DiskError &) {
        return Archive();
    }
}

// Builds the tables ahead of the first conversion; the returned reference is not needed here.
void Database::register_operation_names() { operation_tables(); }

Database::Operation Database::operation_from_text(const std::string &text)
{
    const OperationTables &tables = operation_tables();
    const auto it = tables.by_text.find(text);
    if (it == tables.by_text.end())
        throw ErrorWithCStack("Unable to resolve enum " + text);
    return it->second;
}

const char *Database::operation_text(Operation operation)
{
    const OperationTables &tables = operation_tables();
    const auto it = tables.by_value.find(operation);
    if (it == tables.by_value.end())
        throw ErrorWithCStack("Unable to do reverse enum lookup");
    return it->second;
}

// Orders by type, then name, then the property values in property_order, earlier properties
// deciding first. Properties outside that order are ignored, so two keys that differ only there
// are equivalent. A property that is not set compares through whatever lookup() yields for it.
bool Database::EntryKeyLess::operator()(const EntryKey &a, const EntryKey &b) const
{
    if (a.type != b.type)
        return a.type < b.type;
    if (a.name != b.name)
        return a.name < b.name;
    for (idstring property : property_order) {
        const idstring left = a.properties.lookup(property), right = b.properties.lookup(property);
        if (left != right)
            return left < right;
    }
    return false;
}

Database::Database(bool use_metadata, FileSystem *file_system, const std::string &directory)
    : _state(std::make_unique<State>())
{
    _state->use_metadata = use_metadata;
    _state->file_system = file_system;
    _state->directory = directory;
}

// Builds a read-only union of two databases. The flag has to be set before the merges, because
// merge() refuses a writeable target, and where both hold the same key the entry of first is kept.
// The directory stays empty; each copied entry carries its source's directory as its origin
// instead.
Database::Database(bool use_metadata, FileSystem *file_system, const Database &first, const Database &second)
    : Database(use_metadata, file_system, std::string())
{
    _state->readonly = true;
    clear();
    merge(first);
    merge(second);
}

Database::~Database() = default;

bool Database::use_metadata() const { return _state->use_metadata; }
bool Database::readonly() const { return _state->readonly; }
void Database::set_readonly(bool readonly) { _state->readonly = readonly; }
FileSystem &Database::file_system() const { return *_state->file_system; }
const std::string &Database::directory() const { return _state->directory; }
idstring Database::name() const { return _state->name; }
const KeyValuePairs &Database::globals() const { return _state->globals; }
void Database::set_global(idstring key, idstring value) { _state->globals.set(key, value); }
std::vector<idstring> Database::copy_property_names() const { return _state->index.order(); }
// Counts storage, not live entries: remove_entry() erases only the index record, so removed
// entries stay in this number until clear().
size_t Database::num_stored_entries() const { return _state->entries.size(); }

const std::map<idstring, std::set<idstring>> &Database::declared_properties() const
{
    return _state->declared_properties;
}

const std::set<idstring> &Database::default_uses() const { return _state->default_uses; }
const std::map<idstring, std::set<idstring>> &Database::type_uses() const { return _state->type_uses; }

// Reads the property declarations, the resolution order and the properties used per type. The
// order of elements in the file matters: a property must be declared before the resolution order
// names it, and defaults that come after a type's first mention do not reach that type.
void Database::read_info(Archive &archive)
{
    State &s = *_state;
    const bool in = Archive::valid(archive);
    VKO_ASSERT_AT(SOURCE, INFO_LINE, in, "Database: unable to load info xml");
    // Whatever is wrong with the file names it: every database has one.
    try {
        Node root;
        Node::parse(root, State::read_all(archive));
        s.name = root.parameter_idstring(NAME_KEY);
        for (const Node &child : root.children()) {
            const idstring element = child.name();
            if (element == DECLARE_PROPERTY) {
                // The first declaration of a name stands; emplace() leaves it alone when the same
                // property is declared again.
                s.declared_properties.emplace(child.parameter_idstring(NAME_KEY),
                                              split_values(child.parameter_ref(VALUES_KEY)));
            } else if (element == RESOLUTION_ORDER) {
                // Reads property0, property1 and so on, up to the first one that is missing or
                // empty. A gap therefore ends the list: with property0 and property2 present, only
                // property0 is taken.
                for (int i = 0;; ++i) {
                    const std::string &text = child.parameter_ref(idstring("property" + std::to_string(i)));
                    if (text.empty())
                        break;
                    const idstring property(text);
                    if (s.declared_properties.count(property) == 0)
                        throw ErrorWithCStack("Undeclared property " + text + " referenced in resolution order");
                    const auto &order = s.property_order;
                    if (std::find(order.begin(), order.end(), property) != order.end())
                        throw ErrorWithCStack("Property " + text + " referenced twice in resolution order");
                    // Every property of the order owns one bit of a variant's score.
                    if (s.property_order.size() == MAX_PROPERTIES)
                        throw ErrorWithCStack("More than 32 properties in resolution order at " + text);
                    s.property_order.push_back(property);
                }
                // The index is replaced by an empty one that sorts under the new order. This has
                // to happen before entries are indexed, because existing records would be lost and
                // their keys were made for another order.
                s.index = EntryIndex(s.property_order);
            } else if (element == DEFAULT_ELEMENT) {
                const std::set<idstring> uses = split_values(child.parameter_ref(USES_KEY));
                // Several default elements add up rather than replace one another.
                s.default_uses.insert(uses.begin(), uses.end());
            } else if (element == TYPE_ELEMENT) {
                // The defaults as they stand at the type's first mention.
                auto [it, added] = s.type_uses.try_emplace(child.parameter_idstring(NAME_KEY), s.default_uses);
                const std::set<idstring> uses = split_values(child.parameter_ref(USES_KEY));
                it->second.insert(uses.begin(), uses.end());
            }
        }
    } catch (const OOMException &) {
        // Running out of memory is passed on untouched, without building the longer message that
        // other errors get.
        throw;
    } catch (const ErrorWithCStack &error) {
        throw ErrorWithCStack(std::string(error.what()) + " in " + archive.shown_name());
    }
}

// Empties the contents read from files and the list of changes. The directory, globals, read-only
// flag and listeners are left as they are. Pointers to entries obtained earlier are invalid
// afterwards.
void Database::clear()
{
    State &s = *_state;
    s.name = idstring();
    s.entries.clear();
    s.index = EntryIndex{};
    s.declared_properties.clear();
    s.default_uses.clear();
    s.type_uses.clear();
    s.local_changes.clear();
    s.property_order.clear();
}

void Database::add_listener(Listener *listener) { _state->listeners.insert(listener); }
void Database::remove_listener(Listener *listener) { _state->listeners.erase(listener); }

// Works on a copy of the set, so listeners may add or remove themselves or others without
// disturbing the loop. Such a change takes effect from the next notification: a listener taken out
// during this round is still called if its turn has not come, so it must live until the round
// ends.
void Database::notify_listeners()
{
    // A listener may leave the set while it is being told.
    const std::set<Listener *> listeners = _state->listeners;
    for (Listener *listener : listeners)
        listener->database_changed(*this);
}

// One shared entry stands for "nothing found", so lookups return a pointer that is never null and
// callers test valid() instead.
const DatabaseEntry &Database::invalid_entry()
{
    static const DatabaseEntry invalid;
    return invalid;
}

// Picks the variant that fits the context best. A variant is out as soon as it has a value that
// differs from the context's; a property it leaves empty does not exclude it. The result points
// into the entry list, so it must not be kept across an add, a merge or a clear.
const DatabaseEntry *Database::lookup_with_properties(idstring type, idstring name,
                                                      const KeyValuePairs &context) const
{
    const State &s = *_state;
    const std::vector<idstring> &order = s.index.order();
    const size_t n = order.size();
    VKO_ASSERT(n <= MAX_PROPERTIES, n << " properties in the resolution order");
    // The context is looked up once per property here, not once per variant, so the loop below
    // only compares ids.
    idstring wanted[MAX_PROPERTIES];
    for (size_t i = 0; i < n; ++i)
        wanted[i] = context.lookup(order[i]);

    const DatabaseEntry *result = &invalid_entry();
    const EntryIndex::Variants *variants = s.index.variants(type, name);
    if (variants == nullptr)
        return result;
    // Distinct keys never score alike, so the order of the variants does not
    // matter.
    uint32_t best = 0;
    const idstring *values = variants->values.data();
    for (size_t position : variants->positions) {
        uint32_t score = 0;
        size_t i = 0;
        for (; i < n; ++i) {
            // With the order (platform, localization) and a context of win32 and en, a variant
            // with only the platform scores 2, one with only the localization scores 1, and one
            // with both scores 3. A variant for another platform breaks out at its first property
            // and is dropped whatever else matches. The 32-bit score is why the order is limited
            // to 32 properties.
            if (values[i] == wanted[i])
                score |= 1u << (n - 1 - i);  // the first property outweighs all later ones
            else if (values[i] != idstring())
                break;  // another value: never this variant
        }
        if (i == n && score >= best) {  // >=: a variant without properties scores 0 and still fits
            best = score;
            result = &s.entries[position];
        }
        // The values of all variants lie in one flat array, n per variant and in the same sequence
        // as the positions. The pointer has to advance for rejected variants too, or the following
        // ones would be compared with the wrong values.
        values += n;
    }
    return result;
}

// Resolves with the globals as context, for instance the platform and localization that
// load_compiled() sets.
const DatabaseEntry *Database::lookup(idstring type, idstring name) const
{
    return lookup_with_properties(type, name, _state->globals);
}

// Asks for exactly this key, without the fallback that lookup() has. When only a win32 variant is
// indexed, asking with empty properties gives false, although lookup() finds that variant if the
// globals say win32.
bool Database::has(idstring type, idstring name, const KeyValuePairs &properties) const
{
    const EntryIndex &index = _state->index;
    return index.find(index.key_of(type, name, properties)) != EntryIndex::npos;
}

// Appends to out without clearing it, and both bounds are inclusive. Unresolved, each indexed
// variant in the range is listed; resolved, each type and name appears at most once. The pointers
// refer to the entry list and go stale when it grows.
void Database::collect_entries(const EntryKey &lower, const EntryKey &upper, bool resolve,
                               std::vector<const DatabaseEntry *> &out) const
{
    const State &s = *_state;
    const IndexKey low = s.index.key_of(lower.type, lower.name, lower.properties);
    const IndexKey high = s.index.key_of(upper.type, upper.name, upper.properties);
    const IndexKeyLess less;
    std::set<std::pair<idstring, idstring>> met;
    const EntryIndex::Records &records = s.index.records();
    // Starts at the first key not below low and stops at the first key beyond high. Reversed
    // bounds therefore give no entries.
    for (auto it = records.lower_bound(low); it != records.end() && !less(high, it->first); ++it) {
        const IndexKey &key = it->first;
        if (!resolve) {
            out.push_back(&s.entries[it->second]);
        } else if (met.emplace(key.type, key.name).second) {  // a name resolves once, whatever its variants
            const DatabaseEntry *entry = lookup_with_properties(key.type, key.name, s.globals);
            // A name whose variants all demand other property values than the globals resolves to
            // the invalid entry and is left out.
            if (entry->valid())
                out.push_back(entry);
        }
    }
}

void Database::find_entries(idstring type, std::vector<const DatabaseEntry *> &out, bool resolve) const
{
    collect_entries(EntryKey{type, idstring::lowest(), {}}, EntryKey{type, idstring::highest(), {}}, resolve, out);
}

// Each path used to open an entry's file is built here, so the check against leaving the directory
// covers reading as well as writing.
std::string Database::file_path(const DatabaseEntry &entry) const
{
    return _state->directory + "/" + checked_relative(entry.path());
}

// Splits the directory part of a path: "texture/c/crate.dds" gives "texture" and "c". Doubled
// separators leave no empty components, and a path without a directory gives an empty list.
std::vector<std::string> Database::State::directory_components(const std::string &path)
{
    std::vector<std::string> components;
    const std::string directory = path_directory(path);
    size_t start = 0;
    while (start < directory.size()) {
        size_t end = start;
        while (end < directory.size() && !is_separator(directory[end]))
            ++end;
        if (end > start)
            components.push_back(directory.substr(start, end - start));
        start = end + 1;
    }
    return components;
}

// Shared by adds that are recorded as local changes and adds that are not. Without record it
// neither makes directories, lists a change nor tells listeners; quiet suppresses only the
// notification. A key that is indexed already throws.
const DatabaseEntry *Database::add_entry(const DatabaseEntry &added, bool record, bool quiet)
{
    State &s = *_state;
    check_writeable(s.readonly, ADD_ENTRY_LINE, ADD_TEXT);
    const DatabaseEntry entry(added);  // the argument may lie in the storage that grows below
    // The path check and the directories come before the index is touched, so a refused path or a
    // failed directory leaves the database as it was.
    if (record) {
        const std::string path = checked_relative(entry.path());
        const std::string directory = path_directory(path);
        // A path without a separator lies in the database directory itself.
        if (!directory.empty() && !s.file_system->exists(s.directory + "/" + directory)) {
            // One level at a time: making a directory does not make its parents.
            std::string made;
            for (const std::string &component : State::directory_components(path)) {
                // For "a/b" this asks for "/a" and then "/a/b" below the database directory. Only
                // the deepest level was tested above, so the request is also made for parents that
                // exist already.
                made += "/" + component;
                s.file_system->make_dir(s.directory + made);
            }
        }
    }
    const IndexKey key = s.index.key_of(entry);
    // The key is indexed first, with the position the entry is about to get, because insert() also
    // detects duplicates. Index and list must agree, so the handler below takes the key out again
    // if the list cannot grow.
    if (!s.index.insert(key, s.entries.size()))
        throw ErrorWithCStack("Unable to add duplicate entry " + entry.describe());
    try {
        s.entries.push_back(entry);
    } catch (...) {
        s.index.erase(key);
        throw;
    }
    if (record) {
        record_local_change(LocalChange{ADD, entry, idstring(), std::string()});
        if (!quiet)
            notify_listeners();
    }
    return &s.entries.back();
}

const DatabaseEntry *Database::add(const DatabaseEntry &entry)
{
    check_writeable(_state->readonly, ADD_LINE, ADD_TEXT);
    return add_entry(entry, true, false);
}

// Makes the file path for a new entry: a folder for the type, below it one for the first character
// of the name, then the name with its property suffix and extension. Type texture and name crate
// go to "texture/c". An empty name has no first character, so its file lies directly in the type's
// folder.
const DatabaseEntry *Database::add(idstring type, idstring name, const KeyValuePairs &properties,
                                   idstring extension)
{
    const State &s = *_state;
    check_writeable(s.readonly, ADD_NEW_LINE, ADD_TEXT);
    std::string directory = type.s();
    if (name != idstring())
        directory += "/" + std::string(1, name.c_str()[0]);
    std::string base = name.s() + DatabaseEntry::property_suffix(properties);
    std::string end = "." + extension.s();
    // Checked before the loop below asks the file system about names built from these parts.
    checked_relative(directory + "/" + base + end);
    if (base.size() + end.size() > MAX_FILE_NAME) {
        // Shortened names end in a three-digit counter: the first free one.
        if (end.size() > MAX_SHORTENED)
            end.resize(MAX_SHORTENED);
        // This only ever shortens: the combined length is above 42 here, so the base is longer
        // than what remains of 39 after the extension. An extension of 39 characters or more
        // leaves an empty base, and the counter alone tells the names apart.
        base.resize(MAX_SHORTENED - end.size());
        char counter[16];
        for (unsigned m = 0;; ++m) {
            std::snprintf(counter, sizeof counter, "%03u", m);
            // Tests for files on disk, not index keys, because two different names can be cut to
            // the same text. If "000" is taken, "001" is tried next, and so on.
            if (!s.file_system->exists(s.directory + "/" + directory + "/" + base + counter + end)) {
                base += counter;
                break;
            }
        }
    }
    return add(DatabaseEntry(type, name, properties, extension, directory + "/" + base + end));
}

// Needs the exact key; a variant that lookup() would merely fall back to is not removed. The file
// on disk is not touched here.
void Database::remove_entry(idstring type, idstring name, const KeyValuePairs &properties, bool record, bool quiet)
{
    State &s = *_state;
    check_writeable(s.readonly, REMOVE_ENTRY_LINE, REMOVE_TEXT);
    const IndexKey key = s.index.key_of(type, name, properties);
    const size_t position = s.index.find(key);
    if (position == EntryIndex::npos)
        throw ErrorWithCStack("Unable to remove non-existant entry " + type.s() + ", " + name.s() + ", " +
                              properties.to_string());
    if (record) {
        // The indexed entry is the one the exact properties resolve to.
        record_local_change(LocalChange{REMOVE, s.entries[position], idstring(), std::string()});
        if (!quiet)
            notify_listeners();
    }
    // The entry stays in the list and only its index record goes. Positions held by other records
    // therefore remain right, and pointers to entries remain valid.
    s.index.erase(key);
}

void Database::remove(idstring type, idstring name, const KeyValuePairs &properties)
{
    check_writeable(_state->readonly, REMOVE_LINE, REMOVE_TEXT);
    remove_entry(type, name, properties, true, false);
}

// Copies the content to a new entry with the same extension and then removes the old one. For an
// entry that was not added locally, the change list ends up with an ADD and a MODIFY of the new
// key and a REMOVE of the old one.
const DatabaseEntry *Database::rename(const DatabaseEntry &renamed, idstring type, idstring name,
                                      const KeyValuePairs &properties)
{
    check_writeable(_state->readonly, RENAME_LINE, RENAME_TEXT);
    const DatabaseEntry old(renamed);  // the argument may lie in the storage that grows below
    // The source is opened before the new entry is added, so an entry whose file cannot be read
    // fails here with the database unchanged.
    Archive source = open_entry(old, "r");
    if (!Archive::valid(source))
        throw ErrorWithCStack("Unable to open source when doing rename");
    const DatabaseEntry *added = add(type, name, properties, old.extension());
    Archive destination = open_entry(*added, "w");
    if (!Archive::valid(destination))
        throw ErrorWithCStack("Unable to open destination when doing rename");
    const std::string content = State::read_all(source);
    // The cast cannot lose anything, because read_all() refuses content that does not fit in 32
    // bits.
    destination.checked_write(content.data(), static_cast<uint32_t>(content.size()));
    destination.close();
    // Removal comes last, after the content is written and the file closed, so a failure on the
    // way leaves the old entry indexed. The removal does not move the entry list, which keeps the
    // pointer returned below usable.
    remove(old.type(), old.name(), old.properties());
    return added;
}

// Any mode other than exactly "r" counts as writing: it is refused on a read-only database and
// listed as a modification. Opening the same entry for writing repeatedly lists it once, since
// record_local_change() drops repeats. An invalid entry or a disk error gives an invalid archive.
Archive Database::open_entry(const DatabaseEntry &entry, const std::string &mode)
{
    if (_state->readonly && mode != "r")
        raise_assertion(SOURCE, OPEN_ENTRY_LINE, READONLY_OPEN_CHECK, READONLY_OPEN_TEXT);
    if (!entry.valid())
        return Archive();
    const std::string path = file_path(entry);
    if (mode != "r")
        record_local_change(LocalChange{MODIFY, entry, idstring(), std::string()});
    return State::open_file(*_state->file_system, path, mode);
}

// The script counterpart of open_entry(), with the same rule for modes but its own error line. The
// file object is made from the path directly, and the caller owns it.
std::unique_ptr<ScriptFile> Database::open(const DatabaseEntry &entry, const std::string &mode)
{
    if (_state->readonly && mode != "r")
        raise_assertion(SOURCE, SCRIPT_OPEN_LINE, READONLY_OPEN_CHECK, READONLY_OPEN_TEXT);
    const std::string path = file_path(entry);
    if (mode != "r")
        record_local_change(LocalChange{MODIFY, entry, idstring(), std::string()});
    return std::make_unique<ScriptFile>(*_state->file_system, path, mode);
}

// Tries the file on disk for reading and closes it at once. The index is not asked, so an entry
// can be indexed and still give false.
bool Database::has_file(const DatabaseEntry &entry) { return Archive::valid(open_entry(entry, "r")); }

// The caller owns the node. If reading fails, the exception frees the half-filled node on its way
// out.
std::unique_ptr<Node> Database::load_node(const DatabaseEntry &entry)
{
    auto node = std::make_unique<Node>(idstring(), true);
    read_node(entry, *node);
    return node;
}

void Database::read_node(const DatabaseEntry &entry, Node &node)
{
    Archive in = open_entry(entry, "r");
    if (!Archive::valid(in))
        throw ErrorWithCStack("Failure opening entry " + entry.describe() + " for reading node");
    Node::parse(node, State::read_all(in));
}

void Database::save_node(const Node &node, const DatabaseEntry &entry)
{
    // open_entry() would refuse a read-only database as well; checking here first reports the
    // error as a failed save, with its own line and text.
    check_writeable(_state->readonly, SAVE_NODE_LINE, "Save node not possible for read-only databases");
    Archive out = open_entry(entry, "w");
    if (!Archive::valid(out))
        throw ErrorWithCStack("Failure opening entry " + entry.describe() + " for saving node");
    const std::string text = node.to_xml();
    out.checked_write(text.data(), static_cast<uint32_t>(text.size()));
    out.close();
}

void Database::get_entry(idstring type, idstring name, Node &node)
{
    // Copied, since the looked-up entry lies in storage that can move. Without a main database the
    // lookup gives the invalid entry, so the check below also covers that case before instance()
    // is used.
    const DatabaseEntry entry(*MainDatabase::lookup(type, name));
    if (!entry.valid())
        raise_assertion(SOURCE, GET_ENTRY_LINE, "entry.valid()",
                        "Entry " + name.s() + " of type " + type.s() + " doesn't exist");
    MainDatabase::instance()->read_node(entry, node);
}

// Keeps the list condensed, so it describes the net difference instead of a history: repeats are
// dropped and opposite steps cancel out. Adding an entry, modifying it and removing it again
// leaves nothing behind. The caller's change is copied into the list.
void Database::record_local_change(const LocalChange &change)
{
    State &s = *_state;
    if (s.readonly)
        raise_assertion(SOURCE, RECORD_LINE, READONLY_CHECK, "Local changes only possible for writeable databases");
    std::vector<LocalChange> &list = s.local_changes;
    // Finds a listed change of the given operation for the same entry with empty key and value,
    // the form in which adds, removals and modifications are recorded.
    const auto plain = [&](Operation operation) {
        const LocalChange wanted{operation, change.entry, idstring(), std::string()};
        return std::find_if(list.begin(), list.end(), [&](const LocalChange &c) { return same_change(c, wanted); });
    };
    switch (change.operation) {
    case ADD: {
        const auto removal = plain(REMOVE);
        // The two cancel only when the extension is the same. With another extension the file is a
        // different one, so both the removal and the add have to stay listed.
        if (removal != list.end() && removal->entry.extension() == change.entry.extension()) {
            list.erase(removal);  // the add undoes the removal
            return;
        }
        // Listed already: a modification replayed before the entry's own
        // add records one. A second would have the commit add the file twice.
        if (plain(ADD) != list.end())
            return;
        break;
    }
    case REMOVE:
        if (plain(ADD) != list.end()) {
            // Removing an entry that was only added here leaves no trace of it.
            std::erase_if(list, [&](const LocalChange &c) { return same_entry(c.entry, change.entry); });
            return;
        }
        break;
    case MODIFY:
        if (plain(MODIFY) != list.end())
            return;
        break;
    case SET_METADATA:
    case CLEAR_METADATA: {
        // The value is left out of the comparison, so a newer value for the same key takes the
        // earlier change's place in the list instead of being appended.
        const auto earlier = std::find_if(list.begin(), list.end(), [&](const LocalChange &c) {
            return c.operation == change.operation && same_entry(c.entry, change.entry) && c.key == change.key;
        });
        if (earlier != list.end()) {
            *earlier = change;
            return;
        }
        break;
    }
    default:
        return;
    }
    list.push_back(change);
}

const std::vector<Database::LocalChange> &Database::local_changes() const { return _state->local_changes; }

// Gives null when nothing equal is listed. The pointer leads into the change list and is only good
// until that list changes.
const Database::LocalChange *Database::find_change(const LocalChange &change) const
{
    for (const LocalChange &listed : _state->local_changes) {
        if (same_change(listed, change))
            return &listed;
    }
    return nullptr;
}

// Copies the other database's indexed entries into this read-only one. An empty target first takes
// over the other's globals, declarations and property order; later merges must match its globals
// and order, because entries resolved under differing ones would not be comparable.
void Database::merge(const Database &other)
{
    State &r = *_state;
    const State &m = *other._state;
    if (!r.readonly)
        raise_assertion(SOURCE, MERGE_READONLY_LINE, "_readonly", "Merge only possible for read-only databases");
    if (r.globals.empty())
        r.globals = m.globals;
    // Merging a database with itself has nothing to take over. Otherwise each of these tables is
    // adopted whole when the target has none; they are not united with those of later databases.
    if (&other != this) {
        if (r.declared_properties.empty())
            r.declared_properties = m.declared_properties;
        if (r.default_uses.empty())
            r.default_uses = m.default_uses;
        if (r.type_uses.empty())
            r.type_uses = m.type_uses;
    }
    if (r.property_order.empty()) {
        r.property_order = m.property_order;
        // The index must be made anew for the adopted order before any key goes in.
        r.index = EntryIndex(r.property_order);
    }
    if (!r.globals.same_pairs(m.globals))
        raise_assertion(SOURCE, MERGE_GLOBALS_LINE, "_globals == db->_globals",
                        "Merge between databases with differing globals");
    if (r.property_order != m.property_order)
        raise_assertion(SOURCE, MERGE_ORDER_LINE, "_property_order == db->_property_order",
                        "Merge between databases with differing property orders");
    // The name shows the sequence of merges: "core" followed by "extra" becomes "core+extra".
    r.name = r.name == idstring() ? m.name : idstring(r.name.s() + "+" + m.name.s());

    // Both indexes order their keys under the same property order, so the
    // merged database's keys serve as they are.
    const idstring origin(m.directory);
    // Walking the index instead of the entry list leaves out entries that were removed but are
    // still stored.
    for (const auto &[key, position] : m.index.records()) {
        if (r.index.find(key) != EntryIndex::npos)
            continue;  // the database merged first wins
        DatabaseEntry copy(m.entries[position]);
        copy.set_origin(origin);
        r.entries.push_back(std::move(copy));
        // Inserted after the entry is in the list, so its position is the last one, size minus 1.
        r.index.insert(key, r.entries.size() - 1);
    }
    // Gives back the spare capacity left by growth. This may move the entries, so pointers taken
    // before a merge are stale.
    r.entries.shrink_to_fit();
}

// Reads a Lua table into property pairs; a value that is not a table, such as an absent optional
// argument, gives no properties. Strings and numbers are taken as text, and keys or values of
// other types become the empty name.
KeyValuePairs Database::properties_from_table(lua_State *L, int index)
{
    KeyValuePairs properties;
    if (!lua_istable(L, index))
        return properties;
    // A relative index would point elsewhere once the loop pushes values. With 5 values on the
    // stack, -1 becomes 5 + (-1) + 1 = 5. Pseudo-indices do not depend on the stack top and stay
    // as they are.
    const int table = index > 0 || index <= LUA_REGISTRYINDEX ? index : lua_gettop(L) + index + 1;
    // Three slots cover the key, the value and the temporary copy that text_at() pushes.
    luaL_checkstack(L, 3, "property table");
    // lua_next visits keys in no defined order, so the pairs are gathered in a map first and set
    // in its order. Keys that become the same text, such as 1 and "1", collapse into one, and the
    // pair met first stays.
    std::map<idstring, idstring> by_key;
    const auto text_at = [L](int slot) {
        const int type = lua_type(L, slot);
        if (type != LUA_TSTRING && type != LUA_TNUMBER)
            return idstring();
        // A copy: converting a number key in place would derail lua_next.
        lua_pushvalue(L, slot);
        const idstring text(lua_tostring(L, -1));
        lua_pop(L, 1);
        return text;
    };
    lua_pushnil(L);
    while (lua_next(L, table) != 0) {
        by_key.emplace(text_at(-2), text_at(-1));
        // Drops the value but leaves the key, which lua_next needs to find the following pair.
        lua_pop(L, 1);
    }
    for (const auto &[key, value] : by_key)
        properties.set(key, value);
    return properties;
}

MainDatabase::MainDatabase(bool use_metadata, FileSystem *file_system, const std::string &directory)
    : Database(use_metadata, file_system, directory)
{
    // Done in the constructor body, when the base database is complete, so lookups through the
    // instance never see one that is half built.
    publish_instance();
}

MainDatabase::~MainDatabase()
{
    // Lookups through the singleton stop before the database is torn down.
    withdraw_instance();
}

// Loads the compiled index and then merges the index of each piece of downloadable content into
// it. Entries of the main index win over all of those, since they are present first. The info and
// index files are mandatory, while a directory without matching names simply adds nothing.
void MainDatabase::load_compiled(idstring language)
{
    FileSystem &files = file_system();
    // merge() below accepts only a read-only target.
    set_readonly(true);
    Archive info = State::open_file(files, "db/info.xml", "r");
    const bool info_xml = Archive::valid(info);
    VKO_ASSERT_AT(SOURCE, LOAD_INFO_LINE, info_xml, "Unable to open info.xml for project db");
    // The data compiler merges the project's database and the core one into
    // this index at the top of the compiled folder.
    const std::string index_path = inplace::bdb_name("index.xml", PLATFORM_WIN32);
    Archive index = State::open_file(files, index_path, "r");
    const bool index_bdb = Archive::valid(index);
    VKO_ASSERT_AT(SOURCE, LOAD_INDEX_LINE, index_bdb, "Cannot open " << platform::shown_path(index_path));
    load_binary(info, index);
    set_global(PLATFORM_KEY, WIN32_VALUE);
    set_global(LOCALIZATION_KEY, language);

    // The listing order of a directory differs between systems; sorted,
    // the same downloadable content wins a conflict everywhere.
    const std::string dlc_directory = "compiled/win32/dlc";
    std::vector<std::string> names;
    files.list(names, dlc_directory, false);
    std::sort(names.begin(), names.end());
    std::vector<std::unique_ptr<Database>> loaded;
    for (const std::string &name : names) {
        // Searching backwards from position 0 can match only at the start, so this tests for the
        // prefix: "index_a" is taken, "old_index_a" is skipped.
        if (name.rfind("index_", 0) != 0)
            continue;
        const std::string path = dlc_directory + "/" + name;
        INF << "[Application] Merging compiled dlc database index " << platform::shown_path(path) << std::endl;
        // A plain Database, because a MainDatabase would publish itself as the instance. Its
        // directory "db" becomes the origin of the entries that merge() copies.
        auto dlc = std::make_unique<Database>(false, &files, "db");
        Archive dlc_info = State::open_file(files, "db/info.xml", "r");
        const bool info_xml = Archive::valid(dlc_info);
        VKO_ASSERT_AT(SOURCE, DLC_INFO_LINE, info_xml, "Unable to open info.xml for dlc db");
        Archive dlc_index = State::open_file(files, path, "r");
        const bool dlc_index_bdb = Archive::valid(dlc_index);
        VKO_ASSERT_AT(SOURCE, DLC_INDEX_LINE, dlc_index_bdb, "Cannot open " << platform::shown_path(path));
        dlc->load_binary(dlc_info, dlc_index);
        // The same globals as the main database received above; merge() raises an assertion if
        // they differ.
        dlc->set_global(PLATFORM_KEY, WIN32_VALUE);
        dlc->set_global(LOCALIZATION_KEY, language);
        loaded.push_back(std::move(dlc));
    }
    // Merging starts only after each index has loaded, so a missing or broken file raises its
    // error before the main index has taken in some of the others. Each source is freed right
    // after its merge, which limits how long entries are held twice.
    for (std::unique_ptr<Database> &dlc : loaded) {
        merge(*dlc);
        dlc.reset();
    }
}

const DatabaseEntry *MainDatabase::lookup(idstring type, idstring name)
{
    MainDatabase *main = instance();
    // Usable without a main database, in which case the result is the invalid entry and not null.
    // The call is qualified because this static function hides the member function of the base
    // class.
    return main != nullptr ? main->Database::lookup(type, name) : &invalid_entry();
}

MainDatabase::LookupResult MainDatabase::lookup_entry(idstring type, idstring name)
{
    return LookupResult{instance(), *lookup(type, name)};
}

Archive open_main_database_entry(const DatabaseEntry &entry, const std::string &mode)
{
    MainDatabase *main = MainDatabase::instance();
    // Without a main database the result is an invalid archive, the same as for an entry that
    // cannot be opened.
    return main != nullptr ? main->open_entry(entry, mode) : Archive();
}

// The script side of databases.
namespace {

// Slot 1 holds the database the method is called on, so script argument k sits in slot k + 1. The
// functions below index the stack accordingly.
int argument_count(lua_State *L) { return lua_gettop(L) - 1; }

// Types, names and extensions: a string or a number, interned; anything
// else is the empty name.
idstring text_arg(lua_State *L, int index) { return ScriptVar(L, index).to_idstring(); }

// has and lookup take a type, a name and an optional property table.
int type_name_arguments(lua_State *L, const char *function)
{
    const int count = argument_count(L);
    if (count != 2 && count != 3)
        throw ErrorWithCStack(std::string("Invalid number of arguments supplied to ") + function);
    return count;
}

std::string mode_arg(lua_State *L, int index)
{
    size_t length = 0;
    // Only a real string counts, and it is copied with its full length. A missing or numeric
    // argument gives an empty mode, which Database::open() does not treat as "r".
    const char *text = lua_type(L, index) == LUA_TSTRING ? lua_tolstring(L, index, &length) : nullptr;
    return text != nullptr ? std::string(text, length) : std::string();
}

const DatabaseEntry &entry_arg(lua_State *L, int index, const char *method)
{
    const DatabaseEntry *entry = script::resolve<DatabaseEntry>(L, index);
    // luaL_error does not return, so the dereference below is reached only with a live entry. The
    // message counts from the script's view, hence index - 1.
    if (entry == nullptr)
        luaL_error(L, "Database:%s: argument %d is not a live DatabaseEntry", method, index - 1);
    return *entry;
}

// Every entry a script receives is its own copy: it never points into the
// database's storage, which moves as entries are added.
void push_copy(lua_State *L, const DatabaseEntry &entry)
{
    // The unique_ptr keeps the copy until push() has succeeded; releasing it any earlier would
    // leak the copy if the push threw.
    std::unique_ptr<DatabaseEntry> copy = entry.script_copy();
    copy->push(L);
    copy.release();  // the handle owns it now
}

int push_entry(lua_State *L, const DatabaseEntry &entry)
{
    push_copy(L, entry);
    return 1;
}

int push_entries(lua_State *L, const std::vector<const DatabaseEntry *> &entries)
{
    // Room for the list and the one entry on top of it; lua_rawseti pops each entry, so the need
    // does not grow with the length.
    luaL_checkstack(L, 2, "entry list");
    lua_newtable(L);
    int position = 0;
    for (const DatabaseEntry *entry : entries) {
        push_copy(L, *entry);
        lua_rawseti(L, -2, ++position);
    }
    return 1;
}

int script_add(lua_State *L, Database &database)
{
    check_writeable(database.readonly(), SCRIPT_ADD_LINE, ADD_TEXT);
    // Slots 2 to 5 hold type, name, properties and extension. The returned reference is copied for
    // the script at once, before another add could move it.
    const KeyValuePairs properties = Database::properties_from_table(L, 4);
    return push_entry(L, *database.add(text_arg(L, 2), text_arg(L, 3), properties, text_arg(L, 5)));
}

int script_rename(lua_State *L, Database &database)
{
    check_writeable(database.readonly(), SCRIPT_RENAME_LINE, RENAME_TEXT);
    const DatabaseEntry &entry = entry_arg(L, 2, "rename");
    const KeyValuePairs properties = Database::properties_from_table(L, 5);
    return push_entry(L, *database.rename(entry, text_arg(L, 3), text_arg(L, 4), properties));
}

int script_remove(lua_State *L, Database &database)
{
    check_writeable(database.readonly(), SCRIPT_REMOVE_LINE, REMOVE_TEXT);
    database.remove(text_arg(L, 2), text_arg(L, 3), Database::properties_from_table(L, 4));
    return 0;
}

int script_has(lua_State *L, Database &database)
{
    const int count = type_name_arguments(L, "script_has()");
    const idstring type = text_arg(L, 2), name = text_arg(L, 3);
    // The number of arguments changes the question: two ask whether anything resolves under the
    // globals, three ask for that exact variant. An empty table as third argument therefore means
    // the variant without properties, which is not the same as leaving it out.
    const bool found = count == 2 ? database.lookup(type, name)->valid()
                                  : database.has(type, name, Database::properties_from_table(L, 4));
    lua_pushboolean(L, found);
    return 1;
}

int script_lookup(lua_State *L, Database &database)
{
    const int count = type_name_arguments(L, "script_lookup()");
    const idstring type = text_arg(L, 2), name = text_arg(L, 3);
    // With a table, the table is the whole context: the globals take no part.
    return push_entry(L, count == 2 ? *database.lookup(type, name)
                                    : *database.lookup_with_properties(type, name,
                                                                       Database::properties_from_table(L, 4)));
}

// Turns the optional arguments into an inclusive key range for collect_entries(): none gives all
// types, a type gives all its names, and a type with a name gives all variants of that name. With
// resolve set, a type and name yield one entry at most.
int script_all(lua_State *L, Database &database)
{
    const int count = argument_count(L);
    if (count < 1)
        throw ErrorWithCStack("Insufficient arguments supplied to all()");
    if (count > 3)
        throw ErrorWithCStack("Too many arguments supplied to all()");
    const bool resolve = lua_toboolean(L, 2) != 0;
    Database::EntryKey lower{idstring::lowest(), idstring(), {}};
    Database::EntryKey upper{idstring::highest(), idstring(), {}};
    if (count >= 2) {
        lower = {text_arg(L, 3), idstring::lowest(), {}};
        upper = {text_arg(L, 3), idstring::highest(), {}};
    }
    if (count == 3) {
        const std::vector<idstring> order = database.copy_property_names();
        // The bounds span the property values in resolution order, so variants of the name lie
        // between them whatever their values.
        lower = {text_arg(L, 3), text_arg(L, 4), KeyValuePairs::bounds(order, false)};
        upper = {text_arg(L, 3), text_arg(L, 4), KeyValuePairs::bounds(order, true)};
    }
    std::vector<const DatabaseEntry *> entries;
    database.collect_entries(lower, upper, resolve, entries);
    return push_entries(L, entries);
}

int script_open(lua_State *L, Database &database)
{
    std::unique_ptr<ScriptFile> file = database.open(entry_arg(L, 2, "open"), mode_arg(L, 3));
    file->push(L);
    file.release();  // the handle owns it now
    return 1;
}

int script_load_node(lua_State *L, Database &database)
{
    std::unique_ptr<Node> node = database.load_node(entry_arg(L, 2, "load_node"));
    node->push(L);
    node.release();  // the handle owns it now
    return 1;
}

int script_save_node(lua_State *L, Database &database)
{
    const Node *node = script::resolve<Node>(L, 2);
    if (node == nullptr)
        return luaL_error(L, "Database:save_node: argument 1 is not a live Node");
    database.save_node(*node, entry_arg(L, 3, "save_node"));
    return 0;
}

const DatabaseEntry *entry_or_null(lua_State *L, int index)
{
    // The handle test comes first, so values that are no handles, such as plain tables, give null
    // without being resolved.
    return script::is_handle(L, index) ? script::resolve<DatabaseEntry>(L, index) : nullptr;
}

// One entry, or every value of a table (keys ignored; an empty table is
// the empty set, which means every entry).
EntrySet entry_set_arg(lua_State *L, int index, const char *function)
{
    EntrySet entries;
    if (const DatabaseEntry *entry = entry_or_null(L, index)) {
        entries.insert(*entry);
        return entries;
    }
    if (!lua_istable(L, index))
        throw ErrorWithCStack(std::string("Insufficient parameters supplied to ") + function);
    luaL_checkstack(L, 2, "entry table");
    lua_pushnil(L);
    // The index is used as it is while values are pushed, so it has to be an absolute one; the
    // callers pass slots 2 and 3.
    while (lua_next(L, index) != 0) {
        const DatabaseEntry *entry = entry_or_null(L, -1);
        // A wrong value stops the call instead of being skipped. If it were skipped, a table
        // holding only stale entries would turn into the empty set, and the commit or revert would
        // apply to every change.
        if (entry == nullptr)
            luaL_error(L, "%s: a table value is not a live DatabaseEntry", function);
        entries.insert(*entry);
        lua_pop(L, 1);
    }
    return entries;
}

int script_save(lua_State *, Database &database)
{
    // The empty set stands for every entry, as it does for commits and reverts.
    database.save(false, EntrySet());
    return 0;
}

int script_load(lua_State *L, Database &database)
{
    lua_pushboolean(L, database.load(EntrySet()));
    return 1;
}

int script_commit_changes(lua_State *L, Database &database)
{
    check_writeable(database.readonly(), SCRIPT_COMMIT_LINE, "Committing not possible for read-only databases");
    // Raises a Lua error when the message is missing; a number is accepted and converted. The text
    // is copied before the entry argument is read.
    const std::string message = luaL_checkstring(L, 2);
    const std::string result = database.commit_local_changes(message, entry_set_arg(L, 3, "commit_local_changes()"));
    lua_pushlstring(L, result.data(), result.size());
    return 1;
}

int script_revert_changes(lua_State *L, Database &database)
{
    check_writeable(database.readonly(), SCRIPT_REVERT_LINE, "Reverting not possible for read-only databases");
    lua_pushboolean(L, database.revert_local_changes(entry_set_arg(L, 2, "revert_local_changes()")));
    return 1;
}

int script_local_changes(lua_State *L, Database &database)
{
    luaL_checkstack(L, 4, "local changes");
    lua_newtable(L);
    int position = 0;
    // Each row holds a copy of the entry and the operation's text. The key and value of metadata
    // changes are not passed on, so several rows can look alike to a script.
    for (const Database::LocalChange &change : database.local_changes()) {
        lua_newtable(L);
        push_copy(L, change.entry);
        lua_setfield(L, -2, "entry");
        lua_pushstring(L, Database::operation_text(change.operation));
        lua_setfield(L, -2, "change");
        lua_rawseti(L, -2, ++position);
    }
    return 1;
}

int script_property_names(lua_State *L, Database &database)
{
    luaL_checkstack(L, 2, "property names");
    lua_newtable(L);
    int position = 0;
    // Numbered from 1 in resolution order, so the first name is the property that outweighs the
    // others in a lookup.
    for (idstring name : database.copy_property_names()) {
        lua_pushstring(L, name.c_str());
        lua_rawseti(L, -2, ++position);
    }
    return 1;
}

int script_root(lua_State *L, Database &database)
{
    lua_pushlstring(L, database.directory().data(), database.directory().size());
    return 1;
}

} // namespace

void ScriptBinding<Database>::methods(ScriptMethods<Database> &m)
{
    // add(type, name, properties, extension) -> DatabaseEntry
    m.custom<&script_add>("add");
    // rename(entry, type, name, properties) -> DatabaseEntry
    m.custom<&script_rename>("rename");
    // remove(type, name, properties)
    m.custom<&script_remove>("remove");
    // has(type, name[, properties]) -> boolean: resolvable with the globals,
    // or exactly that key indexed
    m.custom<&script_has>("has");
    // lookup(type, name[, properties]) -> DatabaseEntry, invalid when nothing fits
    m.custom<&script_lookup>("lookup");
    // all(resolve[, type[, name]]) -> {DatabaseEntry, ...}
    m.custom<&script_all>("all");
    // open(entry, mode) -> ScriptFile
    m.custom<&script_open>("open");
    // load_node(entry) -> Node
    m.custom<&script_load_node>("load_node");
    // save_node(node, entry)
    m.custom<&script_save_node>("save_node");
    // save(): rewrites the local-changes file
    m.custom<&script_save>("save");
    // load() -> boolean: false when the info or index file is missing
    m.custom<&script_load>("load");
    // commit_changes(message, entry or {entry, ...}) -> "SUCCESS",
    // "LOCKED", "FATAL" or "UNKNOWN"; an empty table commits every change
    m.custom<&script_commit_changes>("commit_changes");
    // revert_changes(entry or {entry, ...}) -> boolean; an empty table
    // reverts every change
    m.custom<&script_revert_changes>("revert_changes");
    // local_changes() -> {{entry = DatabaseEntry, change = "ADD"}, ...}
    m.custom<&script_local_changes>("local_changes");
    // property_names() -> {name, ...} in resolution order
    m.custom<&script_property_names>("property_names");
    // root() -> the database directory
    m.custom<&script_root>("root");
}

} // namespace vko
