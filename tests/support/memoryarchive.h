#pragma once

// Archives over bytes in memory, for tests of binary readers and writers.

#include "veskox/files/archive.h"
#include "veskox/files/datastore.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <string>

namespace vko::testing {

// Growable, for writing.
inline Archive writable_archive(const std::string &name = "memory")
{
    return Archive(name, new MemoryDataStore(), 0, 0, true);
}

// Everything the archive holds; its position goes back to the start.
inline std::string archive_bytes(Archive &archive)
{
    std::string out(archive.size(), '\0');
    archive.set_position(0, 0);
    archive.checked_read(out.data(), static_cast<uint32_t>(out.size()));
    archive.set_position(0, 0);
    return out;
}

// A copy of the bytes, read-only and bounded as a file is: reading past its
// end is an error.
inline Archive file_archive(const std::string &bytes, const std::string &name)
{
    void *copy = ::operator new(bytes.size() + 1);
    std::memcpy(copy, bytes.data(), bytes.size());
    return Archive(name, new ConstMemoryDataStore(copy, static_cast<uint32_t>(bytes.size()), true), 0, bytes.size(),
                   false);
}

} // namespace vko::testing
