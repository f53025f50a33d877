// A linear-file set of any bytes, read as a load reads it: the descriptor
// through the manager, each linear file's data file through its block
// table, and every entry both whole (the fallback's read) and streamed
// through the block stream. Each read either raises the engine's error or
// gives the entry's bytes, and where an entry's name is unique in its
// linear file both reads give the same bytes.
//
// Input: one byte of options (bits 0-1: decompress blocks - 1, bit 2: read
// the entries backwards), a 32-bit little-endian length, the descriptor of
// that length, then the data file that every linear file of the set gets.

#include "tests/support/memoryfilesystem.h"
#include "veskox/files/priorityfilesystem.h"
#include "veskox/files/virtualfilesystem.h"
#include "veskox/streaming/compressedstream.h"
#include "veskox/streaming/linearfile.h"
#include "veskox/streaming/linearfilemanager.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace lf = vko::linearfile;

// Entries read per linear file, so that each input stays quick.
constexpr size_t MAX_ENTRIES = 64;

bool whole(lf::LinearFile &file, const lf::FileEntry &entry, std::string &out)
{
    try {
        std::unique_ptr<vko::ConstMemoryDataStore> store(file.read_entry(entry.dir, entry.name));
        out.assign(static_cast<size_t>(store->size()), '\0');
        if (store->read(0, out.data(), static_cast<uint32_t>(out.size())) != out.size())
            std::abort();
        return true;
    } catch (const std::runtime_error &) {
        return false;
    }
}

// The entry read in pieces; what its size claims is only believed as far
// as the reads get.
bool streamed(lf::LinearFile &file, const lf::FileEntry &entry, size_t piece, std::string &out)
{
    try {
        std::unique_ptr<lf::CompressedFileDataStore> store(file.open(entry.dir, entry.name));
        if (!store)
            return false;
        const size_t size = static_cast<size_t>(store->size());
        piece = std::min<size_t>(std::max(piece, size / 256 + 1), 1 << 20);  // a few hundred reads at the most
        std::string bytes(piece, '\0');
        for (size_t at = 0; at < size; at += piece) {
            const uint32_t n = static_cast<uint32_t>(std::min(piece, size - at));
            if (store->read(at, bytes.data(), n) != n)
                std::abort();
            out.append(bytes, 0, n);
        }
        char past = 0;
        if (store->read(size, &past, 1) != 0)
            std::abort();
        return true;
    } catch (const std::runtime_error &) {
        return false;
    }
}

bool unique_in(const lf::LinearFileInfo &info, const lf::FileEntry &entry)
{
    size_t same = 0;
    for (const lf::FileEntry *e : info.entries)
        same += std::strcmp(e->dir, entry.dir) == 0 && std::strcmp(e->name, entry.name) == 0;
    return same == 1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 5)
        return 0;
    const uint8_t options = data[0];
    uint32_t length = 0;
    std::memcpy(&length, data + 1, 4);
    length = static_cast<uint32_t>(std::min<size_t>(length, size - 5));
    const std::string descriptor(reinterpret_cast<const char *>(data + 5), length);
    const std::string data_file(reinterpret_cast<const char *>(data + 5 + length), size - 5 - length);

    auto *files = new vko::testing::MemoryFileSystem();
    files->add("bundles/game.lhd", descriptor);
    vko::PriorityFileSystem root;
    root.mount("/", files, 400, vko::PriorityFileSystem::SEARCH_LIST, true);
    vko::VirtualFileSystem vfs;
    vfs.set_root(&root, false);
    vko::LinearFileManager manager(&root, 500, 100, false);
    try {
        manager.read_descriptor("game", "bundles/game.lhd");
    } catch (const std::runtime_error &) {
        return 0;
    }
    auto &set = const_cast<lf::Descriptor &>(manager.descriptors().front());
    for (const lf::LinearFileInfo &info : set.linear_files)
        files->add(set.directory + info.name + ".fcl", data_file);

    vko::LinearFileOptions load;
    load.decompress_blocks = 1 + (options & 3);
    load.preload = true;
    const size_t piece = 1 + size_t(options >> 3) * 4099;
    for (size_t k = 0; k < set.linear_files.size(); ++k) {
        vko::SharedPointer<lf::LinearFile> file;
        try {
            file = manager.get_linear_file(&set, static_cast<int32_t>(k), load, false);
        } catch (const std::runtime_error &) {
            continue;
        }
        const lf::LinearFileInfo &info = set.linear_files[k];
        const size_t count = std::min(info.entries.size(), MAX_ENTRIES);
        for (size_t n = 0; n < count; ++n) {
            const lf::FileEntry &entry = *info.entries[options & 4 ? count - 1 - n : n];
            std::string a, b;
            const bool read_whole = whole(*file, entry, a);
            const bool read_streamed = streamed(*file, entry, piece, b);
            // Of two entries with one name, each read may take another.
            if (unique_in(info, entry) && ((read_whole && a.size() != entry._size) ||
                                           (read_whole && read_streamed && a != b)))
                std::abort();
        }
    }
    return 0;
}
