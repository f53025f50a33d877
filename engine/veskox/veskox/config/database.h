#pragma once

// The resource database: a directory holding an info file, an index of
// entries and one file per entry. Loaders ask it for the entry of a type
// and a name; among the variants that differ in their properties (platform,
// language, ...) it picks the one that fits a property context best.
// Writeable databases add, remove and rename entries and record those
// changes; read-only ones (the running game's main database) refuse them.
// Scripts see it as the class Database. Main thread only: no lock.

#include "veskox/config/databaseentry.h"
#include "veskox/config/keyvaluepairs.h"
#include "veskox/files/archive.h"
#include "veskox/script/scriptclass.h"
#include "veskox/script/scriptreference.h"
#include "veskox/utility/singleton.h"

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

struct lua_State;

namespace vko {

class Database;
class FileSystem;
class Node;
class ScriptFile;
VKO_SCRIPT_CLASS(Database, "Database", NoScriptBase);

class Database : public ScriptReferenceBase, public ScriptReference<Database> {
public:
    static constexpr uint32_t TYPE_ID = 0xE307DB07;
    VKO_SCRIPT_OBJECT(Database, push_cached_handle)

    // What a local change did; files and scripts use the texts
    // ("ADD", "REMOVE", "MODIFY", "SET_METADATA", "CLEAR_METADATA").
    enum Operation : int32_t { ADD = 0, REMOVE = 1, MODIFY = 2, SET_METADATA = 3, CLEAR_METADATA = 4 };
    // Raise ErrorWithCStack for a text or value outside the table.
    static Operation operation_from_text(const std::string &text);
    static const char *operation_text(Operation operation);
    // Builds the tables of both directions; once, on first use.
    static void register_operation_names();

    struct LocalChange {
        Operation operation = ADD;
        DatabaseEntry entry;
        idstring key;  // metadata key, SET_METADATA and CLEAR_METADATA only
        std::string value;  // metadata value, SET_METADATA only

        // Fills an "op" element of the local-changes file: the operation
        // text, the metadata key and value where the operation has them, and
        // the entry as a child "entry".
        void to_node(Node &node) const;
    };

    // The identity of an entry: its type, its name and its values of the
    // properties in the resolution order (other properties take no part).
    struct EntryKey {
        idstring type;
        idstring name;
        KeyValuePairs properties;
    };
    // The order of the index over a property order: type handle, name
    // handle, then each property's value handle (empty when absent).
    struct EntryKeyLess {
        std::vector<idstring> property_order;
        bool operator()(const EntryKey &a, const EntryKey &b) const;
    };

    class Listener {
    public:
        virtual ~Listener() = default;
        virtual void database_changed(Database &database) = 0;
    };

    // An empty writeable database over the file system; every file path is
    // the directory, "/" and a path below it.
    Database(bool use_metadata, FileSystem *file_system, const std::string &directory);
    // A read-only database with an empty directory holding the merge of
    // first and then second.
    Database(bool use_metadata, FileSystem *file_system, const Database &first, const Database &second);
    Database(const Database &) = delete;
    Database &operator=(const Database &) = delete;
    ~Database() override;

    bool use_metadata() const;
    bool readonly() const;
    void set_readonly(bool readonly);
    FileSystem &file_system() const;
    const std::string &directory() const;
    idstring name() const;

    // The database's own property values, the context of lookup.
    const KeyValuePairs &globals() const;
    void set_global(idstring key, idstring value);

    // The info file: name, declared properties, resolution order, uses.
    void read_info(Archive &archive);
    std::vector<idstring> copy_property_names() const;
    const std::map<idstring, std::set<idstring>> &declared_properties() const;
    const std::set<idstring> &default_uses() const;
    const std::map<idstring, std::set<idstring>> &type_uses() const;
    // Empties entries, index, property order, declarations, uses, local
    // changes and the name; globals, flags, directory and listeners stay.
    void clear();

    void add_listener(Listener *listener);
    void remove_listener(Listener *listener);
    void notify_listeners();

    // Lookups answer stored entries, or invalid_entry() when nothing fits.
    // Pointers to stored entries last until the next entry is added.
    static const DatabaseEntry &invalid_entry();
    const DatabaseEntry *lookup_with_properties(idstring type, idstring name, const KeyValuePairs &context) const;
    const DatabaseEntry *lookup(idstring type, idstring name) const;
    // Exactly this key is indexed.
    bool has(idstring type, idstring name, const KeyValuePairs &properties) const;
    // Every indexed entry from lower to upper; with resolve one per (type,
    // name), chosen with the globals.
    void collect_entries(const EntryKey &lower, const EntryKey &upper, bool resolve,
                         std::vector<const DatabaseEntry *> &out) const;
    void find_entries(idstring type, std::vector<const DatabaseEntry *> &out, bool resolve) const;
    size_t num_stored_entries() const;

    // Editing (writeable databases). record: keep a local change; quiet:
    // leave the listeners untold.
    const DatabaseEntry *add_entry(const DatabaseEntry &entry, bool record, bool quiet);
    const DatabaseEntry *add(const DatabaseEntry &entry);
    // A new entry at the letter path, its file name shortened to 42 bytes
    // with a free counter when longer.
    const DatabaseEntry *add(idstring type, idstring name, const KeyValuePairs &properties, idstring extension);
    void remove_entry(idstring type, idstring name, const KeyValuePairs &properties, bool record, bool quiet);
    void remove(idstring type, idstring name, const KeyValuePairs &properties);
    // Copies the file to the new entry's path; the old file stays.
    const DatabaseEntry *rename(const DatabaseEntry &entry, idstring type, idstring name,
                                const KeyValuePairs &properties);

    // Entry files. Paths that would leave the database directory ("..",
    // absolute) are refused with an engine error.
    std::string file_path(const DatabaseEntry &entry) const;
    // Not open for an invalid entry or a file that cannot be opened.
    Archive open_entry(const DatabaseEntry &entry, const std::string &mode);
    // The script file of Database:open; raises when the file cannot be opened.
    std::unique_ptr<ScriptFile> open(const DatabaseEntry &entry, const std::string &mode);
    bool has_file(const DatabaseEntry &entry);
    // A node owned by scripts.
    std::unique_ptr<Node> load_node(const DatabaseEntry &entry);
    void read_node(const DatabaseEntry &entry, Node &node);
    void save_node(const Node &node, const DatabaseEntry &entry);
    // Fills the node from the main database's entry of that type and name.
    static void get_entry(idstring type, idstring name, Node &node);

    // Local changes, coalesced per entry as they are recorded.
    void record_local_change(const LocalChange &change);
    const std::vector<LocalChange> &local_changes() const;
    // The first change of the list equal to the given one.
    const LocalChange *find_change(const LocalChange &change) const;

    // The files of a writeable database: "/info.xml", "/index.xml" (every
    // committed entry) and "/local.xml" (the changes since the last commit).
    // Both are untrusted: a malformed element or an unknown operation raises
    // an error naming the file and the line, and what was read before it
    // stays. False when the info or the index file is missing; the database
    // is then cleared.
    bool load(const EntrySet &only);
    void read_index();
    // Replays the changes on the index and records them again, coalesced.
    // Changes of entries outside a non-empty `only` are recorded without
    // being applied.
    void read_local_changes(const EntrySet &only);
    // Rewrites "/local.xml", and with write_index "/index.xml" first (entries
    // in byte order of their texts), after which the changes of the
    // committed entries (all of them for an empty set) are dropped. Each
    // file is written beside its place and moved over it: a killed process
    // leaves the old file or the new one.
    void save(bool write_index, const EntrySet &committed);
    // The last-modified time of "/local.xml" when it was last read or
    // written, in file-time units.
    uint64_t local_changes_time() const;

    // Commits the local changes of the committed entries (every change for
    // an empty set) as one version-control commit of the files they concern
    // and the new index, holding the repository's lock on the index file
    // meanwhile. Answers "SUCCESS"; "LOCKED" when another working copy kept
    // the lock; "FATAL" when the commit failed and both database files were
    // put back as they were; "UNKNOWN" when the preparation failed (written
    // on ERR; what was done stays done, the lock stays held). No
    // std::runtime_error leaves it.
    std::string commit_local_changes(const std::string &message, const EntrySet &committed);

    // Drops the changes of the reverted entries (every change for an empty
    // set), has version control revert the files they modified, rewrites
    // "/local.xml" and loads again. A failure is written on ERR and answered
    // false.
    bool revert_local_changes(const EntrySet &reverted);

    // The compiled index: a string pool and one record per indexed entry.
    void save_binary(Archive &archive) const;
    // Info file first, then the index; for freshly made databases.
    void load_binary(Archive &info, Archive &index);
    // Every count, index and length is checked: a corrupt index raises the
    // engine error (the entries read before it stay).
    void read_binary_index(Archive &archive);

    // Takes every entry of other whose key this read-only database lacks;
    // the first database merged wins.
    void merge(const Database &other);

    // A script table of key = value pairs, ordered by key handle.
    static KeyValuePairs properties_from_table(lua_State *L, int index);

    struct State;

private:
    std::unique_ptr<State> _state;
};

class MainDatabase : public Singleton<MainDatabase>, public Database {
public:
    // What lookup_entry answers: a copy, so that it outlives later adds.
    struct LookupResult {
        MainDatabase *database = nullptr;
        DatabaseEntry entry;
    };

    // Publishes itself as the main database.
    MainDatabase(bool use_metadata, FileSystem *file_system, const std::string &directory);
    ~MainDatabase() override;

    // The start-up sequence: read-only, the merged compiled index
    // "compiled/win32/index.bdb" with "db/info.xml", the globals platform
    // "win32" and localization, then
    // every downloadable-content index of "compiled/win32/dlc" ("index_*")
    // merged in sorted name order, so the same one wins on every machine.
    void load_compiled(idstring language);

    // lookup on the main database; the invalid entry when there is none.
    static const DatabaseEntry *lookup(idstring type, idstring name);
    static LookupResult lookup_entry(idstring type, idstring name);
};

// open_entry on the main database; not open when there is none.
Archive open_main_database_entry(const DatabaseEntry &entry, const std::string &mode);

} // namespace vko
