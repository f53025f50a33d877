#pragma once

// The members of a database, shared by the sources of the database class
// (config/database.cpp and the file forms beside it); no other code
// includes this.

#include "veskox/config/database.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace vko {

// An index key keeps, instead of the whole property list, the entry's value
// of each property of the index's order at that property's position, so
// that keys compare without searching lists. It orders exactly as type,
// name and then the values of the order, property by property.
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

// The indexed entries: key to position in the entry storage, ordered under
// the index's own copy of the property order.
struct EntryIndex {
    std::vector<idstring> order;
    std::map<IndexKey, size_t, IndexKeyLess> records;

    IndexKey key_of(idstring type, idstring name, const KeyValuePairs &properties) const
    {
        IndexKey key{type, name, {}};
        key.values.reserve(order.size());
        for (idstring property : order)
            key.values.push_back(properties.lookup(property));
        return key;
    }
    IndexKey key_of(const DatabaseEntry &entry) const
    {
        return key_of(entry.type(), entry.name(), entry.properties());
    }
};

struct Database::State {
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
};

} // namespace vko
