#pragma once

// Reads persistent-object files (".vesko"): a flat list of records, each
// naming its class by type id and carrying the reference id by which other
// records point at it, in any order. Objects come from the object factory,
// read their own records through a window on the file, and are linked once
// the whole file is read. The database owns what it loaded, so clone sets
// that share its objects are cleared before it goes. One thread at a time
// uses a database.
//
// Files are untrusted: counts and sizes are checked against the file, and a
// file that fails leaves nothing of itself behind.

#include <cstdint>
#include <vector>

namespace vko {

class Archive;
class PersistentObject;

class ObjectDatabase {
public:
    // Written before the count by some files; the word after it is ignored.
    static constexpr uint32_t MARKER = 0xFFFFFFFF;

    ObjectDatabase() = default;
    ~ObjectDatabase();
    ObjectDatabase(const ObjectDatabase &) = delete;
    ObjectDatabase &operator=(const ObjectDatabase &) = delete;

    // Reads one file from the archive's position and appends its objects.
    // Errors leave as exceptions, with the objects of this file discarded.
    void load_content(Archive &archive);

    // In the order of their records; skipped records leave no entry.
    const std::vector<PersistentObject *> &objects() const { return _objects; }
    // The replacement takes the place of the object, which becomes the
    // caller's; false (nothing changed) when the object is not here.
    bool replace(PersistentObject *object, PersistentObject *replacement);

private:
    void read_records(Archive &archive, int32_t count);

    std::vector<PersistentObject *> _objects;
};

} // namespace vko
