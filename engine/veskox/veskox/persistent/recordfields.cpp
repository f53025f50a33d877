/*
 * Checks counts against the bytes a record has left, and adds the object's name and type id to
 * record errors. read_count passes what it read through check_count before returning it.
 */
#include "veskox/persistent/recordfields.h"

#include "veskox/persistent/persistentobject.h"
#include "veskox/utility/error.h"

#include <sstream>
#include <stdexcept>
#include <string>

namespace vko {

void check_count(Archive &archive, uint64_t count, size_t element_bytes, const char *component, const char *what)
{
    const uint64_t size = archive.size();
    // A position past the end gives 0 here; the plain subtraction would wrap to a huge number.
    const uint64_t left = size > archive.position() ? size - archive.position() : 0;
    // Divides because count * element_bytes could overflow. With 10 bytes left and 4-byte
    // elements, 10 / 4 = 2: a count of 2 passes and 3 throws.
    if (element_bytes != 0 && count > left / element_bytes)
        throw std::range_error(std::string("[") + component + "] " + std::to_string(count) + " " + what +
                               " do not fit in the " + std::to_string(left) + " bytes left of '" + archive.name() +
                               "'");
}

uint32_t read_count(Archive &archive, size_t element_bytes, const char *component, const char *what)
{
    const uint32_t count = read_field<uint32_t>(archive);
    check_count(archive, count, element_bytes, component, what);
    return count;
}

void write_count(Archive &archive, size_t count)
{
    VKO_ASSERT(count <= UINT32_MAX, "a list longer than a record can count");
    write_field(archive, static_cast<uint32_t>(count));
}

void raise_record_error(const PersistentObject &object, const std::range_error &error)
{
    std::ostringstream text;
    text << error.what() << " in the record of '" << object.name().s() << "' (type id " << std::hex
         << object.type_id() << ")";
    throw std::range_error(text.str());
}

} // namespace vko
