// Any bytes as a bitmap-font description for the data compiler's font pass:
// it ends in a blob or in the engine's error, never in a crash or a hang;
// a blob for this byte order passes the loaded font blob's checks, and the
// blob for the other byte order is the same size with its tag swapped.

#include "datacompiler/filepasses.h"
#include "tests/fuzz/quietlog.h"
#include "tests/support/memoryarchive.h"
#include "veskox/collections/inplaceblob.h"
#include "veskox/fonts/angelcodefont.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    vko::fuzz::quiet_log({&vko::ERR});
    const std::string bytes(reinterpret_cast<const char *>(data), size);
    std::string native, swapped;
    try {
        vko::Archive in = vko::testing::file_archive(bytes, "data\\fonts\\fuzz.fnt");
        native = compile_font(in, false);
    } catch (const std::runtime_error &) {  // the reader's errors and the engine's
        return 0;
    }
    const vko::InplaceBlob blob(native.data(), native.size());
    if (!blob.validate<vko::AngelCodeFont::Record>())
        std::abort();
    vko::Archive again = vko::testing::file_archive(bytes, "data\\fonts\\fuzz.fnt");
    swapped = compile_font(again, true);  // what compiled once compiles again
    uint32_t tag;
    std::memcpy(&tag, swapped.data(), sizeof tag);
    if (swapped.size() != native.size() || tag != __builtin_bswap32(vko::AngelCodeFont::TYPE_TAG))
        std::abort();
    return 0;
}
