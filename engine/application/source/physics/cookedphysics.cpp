/*
 * Walks the archive record by record from its current position, seeking over the data of other
 * names, and gives the bytes of the first match to the cooking library through a memory buffer.
 * The loop has no end condition of its own: a search that finds nothing ends when read_name
 * raises.
 */
#include "physics/cookedphysics.h"

#include "physics/memorybuffer.h"
#include "platform/physx/cooking.h"
#include "veskox/files/archive.h"
#include "veskox/utility/error.h"

#include <cstdint>
#include <memory>

namespace vko {

namespace {

// The file's check reports from here, with this condition.
constexpr const char *CHECK_SOURCE = "physics";
constexpr int CHECK_LINE = 0;

void read_name(Archive &archive, std::string &name)
{
    const uint64_t start = archive.position();
    archive.read_cstring(name);
    // With its zero, "a" moves the position by 2 for a size of 1; equal numbers mean the data ran
    // out first.
    if (archive.position() - start == name.size()) // no zero before the end
        archive.raise_past_end("read_cstring", "read");
}

uint32_t read_size(Archive &archive)
{
    uint8_t bytes[4];
    archive.checked_read(bytes, 4);
    const uint32_t size = uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 |
                          uint32_t(bytes[3]) << 24;
    if (size > archive.size() - archive.position())
        archive.raise_past_end("checked_read", "read");
    return size;
}

} // namespace

px::TriangleMesh *load_cooked_triangle_mesh(Archive &archive, const std::string &name)
{
    if (!Archive::valid(archive))
        raise_assertion(CHECK_SOURCE, CHECK_LINE, "cooked", "Could not open cooked physics file " + archive.shown_name());
    std::string record;
    for (read_name(archive, record); record != name; read_name(archive, record)) {
        const uint32_t size = read_size(archive);
        // Origin 1 counts from the current position, which is just behind the size field.
        archive.set_position(size, 1);
    }
    const uint32_t size = read_size(archive);
    std::unique_ptr<uint8_t[]> data(new uint8_t[size]);
    archive.checked_read(data.get(), size);
    MemoryReadBuffer buffer(data.get(), size);
    return px::create_triangle_mesh(buffer);
}

} // namespace vko
