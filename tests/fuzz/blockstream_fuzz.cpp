// A linear-file data file of any bytes read through its block table and the
// compressed block stream: each read either raises or fills exactly the
// bytes asked for. The first byte picks the read size and the chunk count.

#include "veskox/files/archive.h"
#include "veskox/streaming/compressedstream.h"
#include "veskox/utility/criticalsection.h"
#include "veskox/files/datastore.h"
#include "veskox/streaming/linearfile.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    int32_t piece = 1 + data[0] * 997;
    const int32_t chunks = 1 + (data[0] & 3);
    const std::string bytes(reinterpret_cast<const char *>(data + 1), size - 1);
    vko::Archive archive("fuzz.fcl",
                         new vko::ConstMemoryDataStore(bytes.data(), static_cast<uint32_t>(bytes.size()), false), 0,
                         bytes.size(), false);
    std::vector<int32_t> offsets, sizes;
    try {
        vko::linearfile::LinearFile::read_block_table(archive, offsets, sizes);
    } catch (const std::exception &) {
        return 0;
    }
    vko::SharedPointer<vko::CriticalSection> lock(new vko::CriticalSection());
    vko::linearfile::CompressedStream stream(lock, &archive, chunks, false, offsets, sizes);
    const int64_t length = int64_t(offsets.size()) * vko::linearfile::BlockSize;
    // A few hundred reads a pass at the most, so each input stays quick.
    piece = static_cast<int32_t>(std::max<int64_t>(piece, length / 256 + 1));
    std::vector<uint8_t> out(static_cast<size_t>(piece));
    // Forward, then once more from the start to find what the cache kept.
    for (int pass = 0; pass < 2; ++pass) {
        for (int64_t at = 0; at < length; at += piece) {
            try {
                stream.read(static_cast<int32_t>(at), out.data(),
                            static_cast<int32_t>(std::min<int64_t>(piece, length - at)));
            } catch (const std::exception &) {
            }
        }
    }
    return 0;
}
