#pragma once

// Objects filed by key, some owned by the map and some only listed in it:
// a scene model or level keeps what it loaded this way and, when unloaded,
// destroys what it made while leaving shared objects to their owners.

#include "veskox/persistent/persistentobject.h"

#include <map>
#include <utility>
#include <vector>

namespace vko {

template <class Key> class OwnedObjectMap {
public:
    struct Entry {
        PersistentObject *object;
        bool owned;
    };
    using Entries = std::vector<Entry>;

    OwnedObjectMap() = default;
    OwnedObjectMap(const OwnedObjectMap &) = delete;
    OwnedObjectMap &operator=(const OwnedObjectMap &) = delete;
    ~OwnedObjectMap() { clear(); }

    void add(const Key &key, PersistentObject *object, bool owned) { _entries[key].push_back({object, owned}); }
    // Null for a key without objects.
    const Entries *find(const Key &key) const
    {
        const auto found = _entries.find(key);
        return found != _entries.end() ? &found->second : nullptr;
    }
    bool empty() const { return _entries.empty(); }

    // Destroys the owned objects in key order, each key's in list order,
    // and forgets every entry.
    void clear()
    {
        std::map<Key, Entries> entries = std::exchange(_entries, {}); // a destructor may reach back into the map
        for (auto &[key, list] : entries)
            for (const Entry &entry : list)
                if (entry.owned)
                    delete entry.object;
    }

private:
    std::map<Key, Entries> _entries;
};

} // namespace vko
