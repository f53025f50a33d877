// The linear-file descriptor reader over any bytes: it either raises or
// gives tables whose every pointer leads into the descriptor, and look-ups
// of every listed name find an entry.

#include "veskox/collections/inplaceallocator.h"
#include "veskox/files/archive.h"
#include "veskox/files/datastore.h"
#include "veskox/streaming/linearfile.h"
#include "veskox/streaming/lineardescriptor.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Declared before the archive, whose store points into these bytes, so it is destroyed after
    // it. The arena likewise outlives the descriptor read with it.
    const std::string bytes(reinterpret_cast<const char *>(data), size);
    vko::Archive archive("fuzz.lhd",
                         new vko::ConstMemoryDataStore(bytes.data(), static_cast<uint32_t>(bytes.size()), false), 0,
                         bytes.size(), false);
    vko::InplaceAllocator arena(16384);
    vko::linearfile::Descriptor d;
    try {
        d.read(archive, arena);
    } catch (const std::exception &) {
        return 0;
    }
    const vko::linearfile::FileEntry *first = d.entries.data();
    const vko::linearfile::FileEntry *end = first + d.entries.size();
    // With no entries first equals end, so no pointer counts as inside.
    auto inside = [&](const vko::linearfile::FileEntry *e) { return e >= first && e < end; };
    for (const auto &info : d.linear_files) {
        // The loop below uses one index for both lists, so their sizes must agree first.
        if (info.entries.size() != info.positions.size() || !info.name)
            std::abort();
        // The pointer is checked before _size is read through it. The sum is made in 64 bits so
        // that it cannot wrap to a small value: position 0x7FFFFFF0 with size 0x0F just passes,
        // with 0x10 it aborts.
        for (size_t i = 0; i < info.entries.size(); ++i)
            if (!inside(info.entries[i]) || uint64_t(info.positions[i]) + info.entries[i]->_size > 0x7FFFFFFFu)
                std::abort();
    }
    // An entry of size 0 may carry any linear_file index; only one with data must name a listed
    // file.
    for (const auto &e : d.entries)
        if (!e.dir || !e.name || (e._size != 0 && e.linear_file >= d.linear_files.size()))
            std::abort();
    for (size_t k = 0; k < d.directories.size(); ++k) {
        // Names are compared instead of indices, so a look-up that lands on another directory of
        // the same name still passes.
        const int found = d.find_directory(d.directory_names[k]);
        if (found < 0 || std::strcmp(d.directory_names[size_t(found)], d.directory_names[k]) != 0)
            std::abort();
        for (const char *name : d.directories[k].names) {
            // Here too any entry with the right name will do; it must be inside the table before
            // its name is read.
            const vko::linearfile::FileEntry *e = d.find_entry(static_cast<int>(k), name);
            if (!e || !inside(e) || std::strcmp(e->name, name) != 0)
                std::abort();
        }
    }
    return 0;
}
