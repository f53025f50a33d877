// The files of a writeable database: the index of committed entries
// ("/index.xml") and the local changes made since the last commit
// ("/local.xml"), read on load and written on save, and the revert that
// throws local changes away. Both files live in a version-controlled working
// copy and are edited by other tools and by hand: the readers check every
// element and name the file and line of one they refuse.

#include "veskox/config/database.h"

#include "veskox/config/databasestate.h"
#include "veskox/config/node.h"
#include "veskox/config/versioncontrolsystem.h"
#include "veskox/config/xmlparse.h"
#include "veskox/files/filesystem.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"
#include "veskox/files/compiledpath.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace vko {

namespace {

// The locations the checks report: tools and scripts match on them.
constexpr const char SOURCE[] = "config/database";
constexpr int SAVE_LINE = 783;
constexpr int LOAD_LINE = 1139;
constexpr const char READONLY_CHECK[] = "!_readonly";

constexpr const char *INFO_FILE = Database::State::INFO_FILE;
constexpr const char *INDEX_FILE = Database::State::INDEX_FILE;
constexpr const char *LOCAL_FILE = Database::State::LOCAL_FILE;

const idstring DATABASE_ELEMENT = idstring::keep("database");
const idstring ENTRY_ELEMENT = idstring::keep("entry");
const idstring LOCAL_ELEMENT = idstring::keep("local");
const idstring OP_ELEMENT = idstring::keep("op");
const idstring PROPERTY_ELEMENT = idstring::keep("property");
const idstring OPERATION_KEY = idstring::keep("operation");
const idstring KEY_KEY = idstring::keep("key");
const idstring VALUE_KEY = idstring::keep("value");

// A parsed file with the line of each element, root first, in document
// order.
struct ParsedFile {
    std::string path;
    Node root;
    std::vector<uint32_t> lines;
};

// Elements in the subtree, the node itself included.
size_t element_count(const Node &node)
{
    size_t count = 1;
    for (const Node &child : node.children())
        count += element_count(child);
    return count;
}

std::string located(const std::string &message, const std::string &path, uint32_t line)
{
    return message + " at " + path + ":" + std::to_string(line);
}

// Filled in place: a node tree has no cheap move.
void parse_file(FileSystem &files, const std::string &path, ParsedFile &file)
{
    Archive in = Database::State::open_file(files, path, "r");
    if (!Archive::valid(in))
        throw ErrorWithCStack("Cannot open " + path);
    file.path = path;
    const std::string text = Database::State::read_all(in);
    try {
        xml_parse_with_lines(file.root, text, file.lines);
    } catch (const ErrorWithCStack &error) {
        throw ErrorWithCStack(std::string(error.what()) + " in " + path);
    }
}

// Runs the reading of one element of a file; an engine error or a bad
// operation text raised inside names the element's file and line. Errors of
// the file system itself (DiskError) already name their path and pass as
// they are.
template <class F> void at_element(const ParsedFile &file, size_t element, F &&read)
{
    const uint32_t line = element < file.lines.size() ? file.lines[element] : 0;
    try {
        read();
    } catch (const OOMException &) {
        throw;
    } catch (const ErrorWithCStack &error) {
        throw ErrorWithCStack(located(error.what(), file.path, line));
    } catch (const DiskError &) {
        throw;
    } catch (const std::runtime_error &error) {
        throw std::runtime_error(located(error.what(), file.path, line));
    }
}

// Visits the root's children with the index of each in the file's element
// order.
template <class F> void for_each_child(const ParsedFile &file, F &&visit)
{
    size_t element = 1;
    for (const Node &child : file.root.children()) {
        visit(child, element);
        element += element_count(child);
    }
}

// An entry element of either file. A property needs both its key and its
// value: the entry reader would otherwise take a half-written one for
// another property than the one meant.
DatabaseEntry read_entry(const Node &element)
{
    for (const Node &child : element.children()) {
        if (child.name() == PROPERTY_ELEMENT && (!child.has_parameter(KEY_KEY) || !child.has_parameter(VALUE_KEY)))
            throw ErrorWithCStack("Property element without key or value");
    }
    DatabaseEntry entry;
    entry.read_index_node(element);
    return entry;
}

// Writes the node's text beside the file and moves it over the file.
void write_xml_file(FileSystem &files, const std::string &path, const Node &root)
{
    const std::string text = root.to_xml();
    if (text.size() > UINT32_MAX)
        throw ErrorWithCStack("File too large to write: " + path);
    const bool written = write_compiled_file(files, path, "[Database]", [&](Archive &out) {
        out.checked_write(text.data(), static_cast<uint32_t>(text.size()));
    });
    if (!written)
        throw ErrorWithCStack("Cannot write " + path);
}

// The index file's order: type text, name text, then the values of the
// property order, every text compared byte by byte (upper case first).
struct IndexRecord {
    const IndexKey *key;
    size_t position;
};

bool text_before(idstring a, idstring b) { return std::strcmp(a.c_str(), b.c_str()) < 0; }

bool record_before(const IndexRecord &a, const IndexRecord &b)
{
    if (a.key->type != b.key->type)
        return text_before(a.key->type, b.key->type);
    if (a.key->name != b.key->name)
        return text_before(a.key->name, b.key->name);
    for (size_t i = 0; i < a.key->values.size(); ++i) {
        if (a.key->values[i] != b.key->values[i])
            return text_before(a.key->values[i], b.key->values[i]);
    }
    return false;
}

bool outside(const EntrySet &set, const DatabaseEntry &entry) { return !set.empty() && set.count(entry) == 0; }

Database::LocalChange plain_change(Database::Operation operation, const DatabaseEntry &entry)
{
    return Database::LocalChange{operation, entry, idstring(), std::string()};
}

// An "op" element: the operation, the metadata key and value where the
// operation has them (as they are written: a stray one elsewhere would make
// a change that the next save and load cannot tell from another), and the
// entry of its first child.
Database::LocalChange read_change(const Database &database, const Node &element)
{
    if (element.num_children() == 0)
        throw ErrorWithCStack("Error in local changes");
    Database::LocalChange change =
        plain_change(Database::operation_from_text(element.parameter_ref(OPERATION_KEY)), read_entry(element.child(0)));
    if (change.operation == Database::SET_METADATA || change.operation == Database::CLEAR_METADATA)
        change.key = element.parameter_idstring(KEY_KEY);
    if (change.operation == Database::SET_METADATA)
        change.value = element.parameter_ref(VALUE_KEY);
    // No change is recorded for a file outside the directory, whether or not
    // it is applied here: the revert and the commit hand the paths of
    // recorded changes to version control.
    database.file_path(change.entry);
    return change;
}

// Replays a change on the index; to record merges it into the list.
void apply_change(Database &database, const Database::LocalChange &change, const EntrySet &only)
{
    const DatabaseEntry &entry = change.entry;
    const bool indexed = database.has(entry.type(), entry.name(), entry.properties());
    switch (change.operation) {
    case Database::ADD:
        if (indexed)
            database.record_local_change(plain_change(Database::MODIFY, entry));
        else if (outside(only, entry))
            database.record_local_change(change);
        else
            database.add_entry(entry, true, true);
        break;
    case Database::REMOVE:
        if (!indexed)
            break;  // nothing left to remove
        if (outside(only, entry))
            database.record_local_change(change);
        else
            database.remove_entry(entry.type(), entry.name(), entry.properties(), true, true);
        break;
    case Database::MODIFY:
        // A modified file that neither the index nor an earlier add knows
        // is a new entry.
        if (!indexed && database.find_change(plain_change(Database::ADD, entry)) == nullptr)
            database.record_local_change(plain_change(Database::ADD, entry));
        database.record_local_change(change);
        break;
    case Database::SET_METADATA:
    case Database::CLEAR_METADATA:
        database.record_local_change(change);  // kept as listed, so that a save does not lose them
        break;
    }
}

} // namespace

void Database::LocalChange::to_node(Node &node) const
{
    node.set_parameter(OPERATION_KEY, std::string(operation_text(operation)));
    if (operation == SET_METADATA || operation == CLEAR_METADATA)
        node.set_parameter(KEY_KEY, key);
    if (operation == SET_METADATA)
        node.set_parameter(VALUE_KEY, value);
    entry.write_index_node(node.make_child(ENTRY_ELEMENT));
}

bool Database::load(const EntrySet &only)
{
    State &s = *_state;
    if (s.readonly)
        raise_assertion(SOURCE, LOAD_LINE, READONLY_CHECK, "Load only possible for writeable databases");
    clear();
    if (!s.file_system->exists(s.directory + INDEX_FILE) || !s.file_system->exists(s.directory + INFO_FILE))
        return false;
    Archive info = State::open_file(*s.file_system, s.directory + INFO_FILE, "r");
    read_info(info);
    read_index();
    read_local_changes(only);
    notify_listeners();
    return true;
}

void Database::read_index()
{
    State &s = *_state;
    ParsedFile file;
    parse_file(*s.file_system, s.directory + INDEX_FILE, file);
    for_each_child(file, [&](const Node &element, size_t at) {
        at_element(file, at, [&] { add_entry(read_entry(element), false, true); });
    });
    s.entries.shrink_to_fit();
}

void Database::read_local_changes(const EntrySet &only)
{
    State &s = *_state;
    const std::string path = s.directory + LOCAL_FILE;
    if (!s.file_system->exists(path))
        return;
    s.local_changes_time = s.file_system->last_modified(path);
    ParsedFile file;
    parse_file(*s.file_system, path, file);
    for_each_child(file, [&](const Node &element, size_t at) {
        at_element(file, at, [&] { apply_change(*this, read_change(*this, element), only); });
    });
    s.entries.shrink_to_fit();
}

void Database::save(bool write_index, const EntrySet &committed)
{
    State &s = *_state;
    if (s.readonly)
        raise_assertion(SOURCE, SAVE_LINE, READONLY_CHECK, "Saving not possible for read-only databases");
    if (write_index) {
        std::vector<IndexRecord> records;
        records.reserve(s.index.size());
        for (const auto &[key, position] : s.index.records())
            records.push_back(IndexRecord{&key, position});
        std::sort(records.begin(), records.end(), record_before);
        Node root(DATABASE_ELEMENT, false);
        for (const IndexRecord &record : records)
            s.entries[record.position].write_index_node(root.make_child(ENTRY_ELEMENT));
        write_xml_file(*s.file_system, s.directory + INDEX_FILE, root);
        if (committed.empty())
            s.local_changes.clear();
        else
            std::erase_if(s.local_changes, [&](const LocalChange &change) { return committed.count(change.entry) != 0; });
    }
    Node root(LOCAL_ELEMENT, false);
    for (const LocalChange &change : s.local_changes)
        change.to_node(root.make_child(OP_ELEMENT));
    write_xml_file(*s.file_system, s.directory + LOCAL_FILE, root);
    s.local_changes_time = s.file_system->last_modified(s.directory + LOCAL_FILE);
}

uint64_t Database::local_changes_time() const { return _state->local_changes_time; }

bool Database::revert_local_changes(const EntrySet &reverted)
{
    State &s = *_state;
    try {
        std::vector<LocalChange> &list = s.local_changes;
        for (size_t i = 0; i < list.size();) {
            const LocalChange &change = list[i];
            if (outside(reverted, change.entry)) {
                ++i;
                continue;
            }
            // Only a modified file differs from the working copy's base: an
            // added one was never handed to version control, and a removed
            // one comes back with the index.
            if (change.operation == MODIFY)
                VersionControlSystem::current().revert(PathList{s.file_system->system_path(file_path(change.entry))});
            list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
        }
        save(false, EntrySet());
        load(EntrySet());
    } catch (const std::runtime_error &error) {
        ERR << "Failure reverting local changes: " << error.what() << std::endl;
        return false;
    }
    notify_listeners();
    return true;
}

} // namespace vko
