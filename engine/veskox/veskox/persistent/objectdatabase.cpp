#include "veskox/persistent/objectdatabase.h"

#include "veskox/files/archive.h"
#include "veskox/persistent/objectfactory.h"
#include "veskox/persistent/persistentobject.h"
#include "veskox/persistent/referencemap.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/deleteall.h"
#include "veskox/utility/error.h"

#include <algorithm>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

namespace vko {

namespace {

// Type id, reference id and body size: the least a record takes.
constexpr uint64_t RECORD_HEAD_BYTES = 12;

uint32_t read_word(Archive &archive)
{
    uint32_t word = 0;
    archive.checked_read(&word, sizeof(word));
    return word;
}

uint64_t bytes_left(Archive &archive)
{
    const uint64_t size = archive.size();
    return size > archive.position() ? size - archive.position() : 0;
}

// A count the file cannot hold fails before anything is made for it.
void check_count(Archive &archive, uint32_t count)
{
    const uint64_t left = bytes_left(archive);
    if (count > left / RECORD_HEAD_BYTES)
        throw std::range_error("[ObjectDatabase] " + std::to_string(count) + " objects do not fit in the " +
                               std::to_string(left) + " bytes left of '" + archive.shown_name() + "'");
}

// Where the body that starts at the current position ends. Checked here as
// well as by the archive, so that archives that may grow are held to the
// bytes they have.
uint64_t body_end(Archive &archive, uint32_t body_size)
{
    if (body_size > bytes_left(archive))
        throw std::range_error("Attempt to grow archive " + archive.shown_name() + " beyond limits");
    return archive.position() + body_size;
}

std::string hex(uint32_t value)
{
    std::ostringstream text;
    text << std::hex << value;
    return text.str();
}

} // namespace

ObjectDatabase::~ObjectDatabase()
{
    delete_all(_objects);
}

bool ObjectDatabase::replace(PersistentObject *object, PersistentObject *replacement)
{
    const auto found = std::find(_objects.begin(), _objects.end(), object);
    if (found == _objects.end())
        return false;
    *found = replacement;
    return true;
}

void ObjectDatabase::load_content(Archive &archive)
{
    uint32_t count = read_word(archive);
    if (count == MARKER) {
        read_word(archive); // format word, not used
        count = read_word(archive);
    }
    const size_t kept = _objects.size();
    try {
        read_records(archive, static_cast<int32_t>(count));
    } catch (...) {
        // Half-linked objects must not outlive the file that made them.
        while (_objects.size() > kept) {
            delete _objects.back();
            _objects.pop_back();
        }
        throw;
    }
}

void ObjectDatabase::read_records(Archive &archive, int32_t count)
{
    const ObjectFactory *factory = ObjectFactory::instance();
    VKO_ASSERT(factory != nullptr, "objects are read before the engine root exists");
    const uint32_t records = count > 0 ? static_cast<uint32_t>(count) : 0;
    // The count is checked against the bytes left before anything is
    // reserved: a broken count must not ask for gigabytes.
    check_count(archive, records);
    _objects.reserve(_objects.size() + records);

    const size_t first = _objects.size();
    ReferenceMap references(archive.name());
    for (uint32_t i = 0; i < records; ++i) {
        const uint32_t type_id = read_word(archive);
        const uint32_t reference_id = read_word(archive);
        std::unique_ptr<PersistentObject> object(factory->create(type_id));
        if (object && object->type_id() != type_id)
            WRN << "[vko:ObjectDataBase:load_content]Object created" << " of different type id then trying to load"
                << std::endl;
        const uint32_t body_size = read_word(archive);
        const uint64_t start = archive.position();
        if (object) {
            const uint64_t end = body_end(archive, body_size);
            object->set_database(this);
            // The object reads through a window of its own record: a class
            // that reads too much fails inside it instead of eating the next.
            Archive body(archive, start, body_size, false);
            object->load(body, references);
            references.register_ref(reference_id, object.get());
            _objects.push_back(object.release());
            archive.set_position(end, 0);
        } else {
            ERR << "[ObjectDatabase::load_content()] Unknown object type, type_id: " << hex(type_id)
                << " in file: " << archive.name() << " skipping object." << std::endl;
            // The size word lets the rest of the file load without it.
            archive.set_position(body_end(archive, body_size), 0);
        }
    }
    if (references.check_unresolved() != 0)
        throw ErrorWithCStack("ReferenceMap::check_unresolved() The reference map contains unresolved references");
    // Only this file's objects: post_load links children to parents and
    // names render atoms, which must happen once per object, not again for
    // every later file appended to the same database.
    for (size_t i = first; i < _objects.size(); ++i)
        _objects[i]->post_load();
}

} // namespace vko
