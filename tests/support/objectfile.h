#pragma once

// A small writer of persistent-object files for tests and fuzz seeds: raw
// records with hand-made bodies, or the records of objects' own save.

#include "tests/support/memoryarchive.h"
#include "veskox/persistent/persistentobject.h"
#include "veskox/persistent/referencemap.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vko::testing {

// A record body, field by field, little-endian and packed.
class RecordBody {
public:
    RecordBody &text(const std::string &value)
    {
        _bytes += value;
        _bytes += '\0';
        return *this;
    }
    RecordBody &u32(uint32_t value) { return raw(&value, sizeof(value)); }
    RecordBody &f32(float value) { return raw(&value, sizeof(value)); }
    RecordBody &bytes(const std::string &value)
    {
        _bytes += value;
        return *this;
    }
    const std::string &str() const { return _bytes; }

private:
    RecordBody &raw(const void *data, size_t size)
    {
        _bytes.append(static_cast<const char *>(data), size);
        return *this;
    }
    std::string _bytes;
};

struct ObjectRecord {
    uint32_t type_id;
    uint32_t reference_id;
    std::string body;
    // The size written before the body, when it is to differ from the body's.
    std::optional<uint32_t> declared_size = std::nullopt;
};

struct ObjectFileLayout {
    bool marker = false;           // 0xFFFFFFFF and a format word before the count
    std::optional<uint32_t> count; // the number of records unless given

    static ObjectFileLayout with_marker() { return {true, std::nullopt}; }
    static ObjectFileLayout counting(uint32_t count) { return {false, count}; }
};

inline std::string object_file(const std::vector<ObjectRecord> &records, const ObjectFileLayout &layout = {})
{
    RecordBody file;
    if (layout.marker)
        file.u32(0xFFFFFFFF).u32(0x00010002);
    file.u32(layout.count.value_or(static_cast<uint32_t>(records.size())));
    for (const ObjectRecord &record : records) {
        file.u32(record.type_id).u32(record.reference_id);
        file.u32(record.declared_size.value_or(static_cast<uint32_t>(record.body.size())));
        file.bytes(record.body);
    }
    return file.str();
}

// What a whole-file writer makes of the objects: each is entered first, so
// that references in any direction have ids, then saved in list order.
inline std::string saved_object_file(const std::vector<const PersistentObject *> &objects)
{
    ReferenceMap references;
    for (const PersistentObject *object : objects)
        references.map_reference(object, true);
    std::vector<ObjectRecord> records;
    for (const PersistentObject *object : objects) {
        Archive body = writable_archive();
        object->save(body, references);
        records.push_back({object->type_id(), references.map_reference(object, false), archive_bytes(body)});
    }
    return object_file(records);
}

} // namespace vko::testing
