#include "veskox/persistent/referencemap.h"

#include "veskox/files/archive.h"
#include "veskox/persistent/persistentobject.h"
#include "veskox/persistent/recordfields.h"
#include "veskox/utility/debugstream.h"

#include <sstream>
#include <string>
#include <utility>

namespace vko {

ReferenceMap::ReferenceMap(std::string file) : _file(std::move(file)) {}
ReferenceMap::~ReferenceMap() = default;

void ReferenceMap::apply(ReferencePatcher &patcher, uint32_t reference_id, PersistentObject *object) const
{
    // Files name objects of another class now and then, and load with the
    // field null; every class copes with a null reference, as id 0 gives.
    if (patcher.patch(object))
        return;
    std::ostringstream text;
    text << "[ReferenceMap] " << _file << ": reference id " << reference_id << " names an object of type id "
         << std::hex << object->type_id() << ", not of the class its field holds; the field stays null";
    WRN << text.str() << std::endl;
}

void ReferenceMap::add_patcher(uint32_t reference_id, std::unique_ptr<ReferencePatcher> patcher)
{
    // Objects may be read after the fields that refer to them: such a
    // field waits in the entry until its object registers.
    Entry &entry = _entries[reference_id];
    if (entry.object)
        apply(*patcher, reference_id, entry.object);
    else
        entry.pending.push_back(std::move(patcher));
}

void ReferenceMap::register_ref(uint32_t reference_id, PersistentObject *object)
{
    Entry &entry = _entries[reference_id];
    if (entry.object) {
        if (entry.object != object)
            throw ErrorWithCStack(
                "ReferenceMap::register_ref() a reference is already registered with a different object");
        return;
    }
    entry.object = object;
    std::vector<std::unique_ptr<ReferencePatcher>> pending;
    pending.swap(entry.pending);
    for (auto &patcher : pending)
        apply(*patcher, reference_id, object);
}

PersistentObject *ReferenceMap::registered(uint32_t reference_id) const
{
    const auto found = _entries.find(reference_id);
    return found == _entries.end() ? nullptr : found->second.object;
}

size_t ReferenceMap::check_unresolved()
{
    size_t count = 0;
    for (auto &[id, entry] : _entries) {
        count += entry.pending.size();
        entry.pending.clear();
    }
    return count;
}

uint32_t ReferenceMap::map_reference(const PersistentObject *object, bool allow_add)
{
    if (!object)
        return 0;
    const auto found = _ids.find(object);
    if (found != _ids.end())
        return found->second;
    if (!allow_add)
        throw UnkownReferenceError("Unkown reference target!");
    // Numbered in the order the writer enters them, never from addresses:
    // the same objects give the same file on every run.
    VKO_ASSERT(_next_id != 0, "more objects than reference ids");
    const uint32_t id = _next_id++;
    _ids.emplace(object, id);
    return id;
}

uint32_t read_reference_id(Archive &archive)
{
    return read_field<uint32_t>(archive);
}

void write_reference(Archive &archive, ReferenceMap &references, const PersistentObject *object)
{
    write_field(archive, references.map_reference(object, false));
}

uint32_t read_reference_count(Archive &archive)
{
    return read_count(archive, sizeof(uint32_t), "ReferenceMap", "references");
}

void write_reference_count(Archive &archive, size_t count)
{
    write_count(archive, count);
}

} // namespace vko
