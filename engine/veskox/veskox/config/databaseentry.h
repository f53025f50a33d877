#pragma once

// One resource of a resource database: a file named by its type, its name
// and a list of properties, with its extension and the rule by which its
// path on disk is formed. Entries are plain values: a database keeps one
// stored copy of each, callers get pointers or copies, and scripts get heap
// copies of their own (script class DatabaseEntry).

#include "veskox/collections/symboltable.h"
#include "veskox/config/keyvaluepairs.h"
#include "veskox/script/scriptclass.h"
#include "veskox/script/scriptreference.h"

#include <cstdint>
#include <memory>
#include <set>
#include <string>

namespace vko {

class Archive;
class DatabaseEntry;
class Node;
class StringPool;
VKO_SCRIPT_CLASS(DatabaseEntry, "DatabaseEntry", NoScriptBase);

class DatabaseEntry : public ScriptReferenceBase, public ScriptReference<DatabaseEntry> {
public:
    static constexpr uint32_t TYPE_ID = 0xBA51A21F;
    VKO_SCRIPT_OBJECT(DatabaseEntry, push_new_handle)

    // How path() forms the file path. Files and binary indexes store the
    // numbers.
    enum PathKind : uint8_t { PATH_FLAT = 0, PATH_LETTER = 1, PATH_EXPLICIT = 2, PATH_NONE = 3 };

    // Extra data of entries of one type, owned by the entry; the subsystem
    // of that type registers its creator.
    class CustomData {
    public:
        virtual ~CustomData() = default;
        virtual std::unique_ptr<CustomData> clone() const = 0;
        // Each child element of the entry's index element that is not a
        // "property", in document order.
        virtual void read_child(const Node &child) = 0;
        // Every text write_binary will refer to goes into the pool here.
        virtual void collect_strings(StringPool &pool) const = 0;
        virtual void write_binary(Archive &archive, StringPool &pool) const = 0;
        // Pool indices come from an untrusted file: read them with
        // DatabaseEntry::read_string.
        virtual void read_binary(Archive &archive, StringPool &pool) = 0;
    };
    using CustomDataCreator = std::unique_ptr<CustomData> (*)();
    // Replaces the creator of a listed type. Registered at start-up, before
    // databases load.
    static void register_custom_data(idstring type, CustomDataCreator creator);
    static CustomDataCreator custom_data_creator(idstring type);

    DatabaseEntry() = default;
    // A new entry whose path is classified by set_path.
    DatabaseEntry(idstring type, idstring name, KeyValuePairs properties, idstring extension,
                  const std::string &path_text);
    // A copy has a script identity of its own and is never script-owned.
    DatabaseEntry(const DatabaseEntry &source);
    DatabaseEntry(DatabaseEntry &&source) noexcept;
    // Takes the content; the target's identity and ownership stay.
    DatabaseEntry &operator=(const DatabaseEntry &source);
    DatabaseEntry &operator=(DatabaseEntry &&source) noexcept;
    ~DatabaseEntry() override;

    // Every entry a script receives is such a copy; it goes with its last
    // handle.
    std::unique_ptr<DatabaseEntry> script_copy() const;
    void on_last_reference() override;
    bool script_owned() const { return _script_owned; }

    idstring type() const { return _type; }
    idstring name() const { return _name; }
    idstring extension() const { return _extension; }
    // The directory of the database a merge took the entry from.
    idstring origin() const { return _origin; }
    void set_origin(idstring origin) { _origin = origin; }
    const KeyValuePairs &properties() const { return _properties; }
    CustomData *custom_data() const { return _custom_data.get(); }
    void set_custom_data(std::unique_ptr<CustomData> data) { _custom_data = std::move(data); }
    PathKind path_kind() const { return _path_kind; }

    // An entry without a name is what failed lookups answer.
    bool valid() const { return _name != idstring(); }

    idstring property(idstring key) const { return _properties.lookup(key); }
    bool has_property(idstring key) const { return _properties.find(key) < _properties.size(); }
    // The key's text, or the fallback when the entry lacks the key or its
    // value holds no text.
    std::string property_text(idstring key, const std::string &fallback) const;
    void set_property(idstring key, idstring value) { _properties.set(key, value); }
    size_t num_properties() const { return _properties.size(); }
    // Positions outside the list fail the internal check.
    idstring property_key(size_t i) const { return _properties.key(i); }
    idstring property_value(size_t i) const { return _properties.value(i); }

    // Relative to the database directory, after the origin when there is
    // one. Raises "unhandled enum" for an entry that was never given a path.
    std::string path() const;
    std::string describe() const { return path(); }
    // The standard forms are kept as a kind; any other text literally.
    void set_path(const std::string &text);

    // "_value" per property, ordered by key text: keys give order only.
    static std::string property_suffix(const KeyValuePairs &properties);
    // type/name_suffix.ext
    static std::string flat_path(idstring type, idstring name, const KeyValuePairs &properties, idstring extension);
    // type/n/name_suffix.ext; raises for an empty name.
    static std::string letter_path(idstring type, idstring name, const KeyValuePairs &properties,
                                   idstring extension);

    // The index element: attributes type, name, extension, path; children
    // "property" (key, value) and the custom data's own.
    void read_index_node(const Node &element);
    void write_index_node(Node &node) const;

    // The binary record (database index form).
    void collect_strings(StringPool &pool) const;
    void write_binary(Archive &archive, StringPool &pool) const;
    // Every count, length and pool index is checked against the data; a
    // corrupt record raises the engine error.
    void read_binary(Archive &archive, StringPool &pool);
    // A pool index from the archive, refused when beyond the pool.
    static idstring read_string(Archive &archive, StringPool &pool);

    // By type handle, name handle, then properties. A writeable database
    // holds variants of one name with different property keys (one for a
    // platform, one for a language), so the properties compare by
    // KeyValuePairs::ordered_before: a set of such entries must not fail
    // the key check of the list order.
    bool operator<(const DatabaseEntry &rhs) const;

private:
    idstring _type;
    idstring _name;
    idstring _extension;
    KeyValuePairs _properties;
    std::unique_ptr<CustomData> _custom_data;
    idstring _origin;
    std::string _path_text;  // only for PATH_EXPLICIT
    PathKind _path_kind = PATH_NONE;
    bool _script_owned = false;
};

// The entries a save, a commit or a revert works on; empty means every
// entry. Members are the same when type, name and property pairs are.
using EntrySet = std::set<DatabaseEntry>;

} // namespace vko
