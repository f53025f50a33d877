#pragma once

// The members of a database, shared by the sources of the database class
// (config/database.cpp and the file forms beside it); no other code
// includes this.

#include "veskox/config/database.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vko {

// An index key keeps, instead of the whole property list, the entry's value
// of each property of the index's order at that property's position, so
// that keys compare without searching lists. It orders exactly as
// Database::EntryKeyLess orders the keys it was made from.
struct IndexKey {
    idstring type;
    idstring name;
    std::vector<idstring> values;
};

// A probe for every variant of one type and name: all of them are
// equivalent to it.
struct TypeAndName {
    idstring type;
    idstring name;
};

struct IndexKeyLess {
    using is_transparent = void;

    bool operator()(const IndexKey &a, const IndexKey &b) const
    {
        if (a.type != b.type)
            return a.type < b.type;
        if (a.name != b.name)
            return a.name < b.name;
        return std::lexicographical_compare(a.values.begin(), a.values.end(), b.values.begin(), b.values.end());
    }
    bool operator()(const IndexKey &a, const TypeAndName &b) const
    {
        return a.type != b.type ? a.type < b.type : a.name < b.name;
    }
    bool operator()(const TypeAndName &a, const IndexKey &b) const
    {
        return a.type != b.type ? a.type < b.type : a.name < b.name;
    }
};

struct TypeAndNameHash {
    size_t operator()(const TypeAndName &key) const noexcept
    {
        const size_t type = std::hash<idstring>()(key.type), name = std::hash<idstring>()(key.name);
        return name ^ (type * 0x9E3779B97F4A7C15ull + (name << 6) + (name >> 2));
    }
};
struct TypeAndNameEqual {
    bool operator()(const TypeAndName &a, const TypeAndName &b) const { return a.type == b.type && a.name == b.name; }
};

// The indexed entries: key to position in the entry storage, ordered under
// the index's own copy of the property order. Beside the ordered records,
// the variants of each type and name sit together in one table, so that a
// lookup costs one hash probe and a pass over a few packed values instead
// of a walk down a tree of 100,000 nodes.
class EntryIndex {
public:
    using Records = std::map<IndexKey, size_t, IndexKeyLess>;
    // Positions of the variants and their values, order.size() per variant.
    struct Variants {
        std::vector<size_t> positions;
        std::vector<idstring> values;
    };

    EntryIndex() = default;
    explicit EntryIndex(std::vector<idstring> property_order) : _order(std::move(property_order)) {}

    const std::vector<idstring> &order() const { return _order; }
    const Records &records() const { return _records; }
    size_t size() const { return _records.size(); }

    IndexKey key_of(idstring type, idstring name, const KeyValuePairs &properties) const
    {
        IndexKey key{type, name, {}};
        key.values.reserve(_order.size());
        for (idstring property : _order)
            key.values.push_back(properties.lookup(property));
        return key;
    }
    IndexKey key_of(const DatabaseEntry &entry) const
    {
        return key_of(entry.type(), entry.name(), entry.properties());
    }

    // False when the key is indexed already; it keeps its position.
    bool insert(const IndexKey &key, size_t position)
    {
        if (!_records.emplace(key, position).second)
            return false;
        Variants &variants = _variants[TypeAndName{key.type, key.name}];
        try {
            variants.positions.push_back(position);
            variants.values.insert(variants.values.end(), key.values.begin(), key.values.end());
        } catch (...) {
            erase(key);
            throw;
        }
        return true;
    }
    // The position of the key, or npos.
    size_t find(const IndexKey &key) const
    {
        const auto it = _records.find(key);
        return it != _records.end() ? it->second : npos;
    }
    void erase(const IndexKey &key)
    {
        const auto record = _records.find(key);
        if (record == _records.end())
            return;
        const auto it = _variants.find(TypeAndName{key.type, key.name});
        if (it != _variants.end()) {
            Variants &variants = it->second;
            const auto at = std::find(variants.positions.begin(), variants.positions.end(), record->second);
            if (at != variants.positions.end()) {
                const size_t i = static_cast<size_t>(at - variants.positions.begin());
                variants.positions.erase(at);
                const auto first = variants.values.begin() + static_cast<std::ptrdiff_t>(i * _order.size());
                variants.values.erase(first, first + static_cast<std::ptrdiff_t>(_order.size()));
            }
            if (variants.positions.empty())
                _variants.erase(it);
        }
        _records.erase(record);
    }
    const Variants *variants(idstring type, idstring name) const
    {
        const auto it = _variants.find(TypeAndName{type, name});
        return it != _variants.end() ? &it->second : nullptr;
    }

    static constexpr size_t npos = ~size_t(0);

private:
    std::vector<idstring> _order;
    Records _records;
    std::unordered_map<TypeAndName, Variants, TypeAndNameHash, TypeAndNameEqual> _variants;
};

struct Database::State {
    // The files of a writeable database, below its directory.
    static constexpr const char INFO_FILE[] = "/info.xml";
    static constexpr const char INDEX_FILE[] = "/index.xml";
    static constexpr const char LOCAL_FILE[] = "/local.xml";

    bool use_metadata = false;
    std::vector<LocalChange> local_changes;
    std::vector<idstring> property_order;
    // Every entry ever added, in insertion order; removal only unindexes.
    std::vector<DatabaseEntry> entries;
    EntryIndex index;
    FileSystem *file_system = nullptr;
    std::string directory;
    KeyValuePairs globals;
    uint64_t local_changes_time = 0;
    idstring name;
    std::map<idstring, std::set<idstring>> declared_properties;
    std::set<idstring> default_uses;
    std::map<idstring, std::set<idstring>> type_uses;
    bool readonly = false;
    std::set<Listener *> listeners;

    // The rest of a file as text; files over 4 GB are refused.
    static std::string read_all(Archive &archive);
    // What the file system opens, or a not-open archive where it refuses:
    // the database reports a file it cannot open in its own words.
    static Archive open_file(FileSystem &files, const std::string &path, const std::string &mode);
    // The non-empty components of the path's directory part (up to its
    // last separator of either kind), in order.
    static std::vector<std::string> directory_components(const std::string &path);
};

} // namespace vko
