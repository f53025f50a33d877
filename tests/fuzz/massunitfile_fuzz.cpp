// A mass-unit file as loading and listing read it: any bytes must give the
// blocks, or a data error naming the file, never a read
// past the data, a huge allocation or a crash. What is read is checked
// against the bytes it came from.

#include "scene/massunitfile.h"
#include "veskox/files/archive.h"
#include "veskox/files/datastore.h"
#include "veskox/utility/error.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > UINT32_MAX)
        return 0;
    vko::Archive archive("fuzz.mu", new vko::ConstMemoryDataStore(data, uint32_t(size), false), 0, size);
    try {
        const vko::MassUnitFile file = vko::MassUnitFile::read(archive);
        const bool header = size >= 8 && data[0] == 0x00 && data[1] == 0xEF && data[2] == 0xCD && data[3] == 0xAB;
        uint64_t bytes = header ? 8 : 0;
        for (const vko::MassUnitFile::Block &block : file.blocks)
            bytes += block.name.size() + 1 + (file.version >= 3 ? 4 : 0) + 4 +
                     uint64_t(block.records.size()) * vko::MassUnitFile::RECORD_SIZE;
        if (bytes != size)
            abort(); // every byte belongs to exactly one field
    } catch (const vko::DataError &error) {
        if (std::string(error.what()).find("fuzz.mu") == std::string::npos)
            abort();
    }
    return 0;
}
