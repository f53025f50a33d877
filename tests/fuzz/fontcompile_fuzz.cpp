// Any bytes as a bitmap-font description: the compile step ends in a font
// blob or in the engine's error, never in a crash or a hang, and every blob
// it builds passes the checks a loaded font blob must pass.

#include "tests/support/memoryarchive.h"
#include "veskox/fonts/angelcodefont.h"
#include "veskox/utility/error.h"

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    vko::Archive in =
        vko::testing::file_archive(std::string(reinterpret_cast<const char *>(data), size), "fuzz.fnt");
    try {
        const vko::InplaceBuffer buffer = vko::AngelCodeFont::compile(in);
        const vko::InplaceBlob blob(buffer.begin(), buffer.used());
        if (!blob.validate<vko::AngelCodeFont::Record>())
            std::abort();
        const vko::AngelCodeFont::Record &r = blob.root<vko::AngelCodeFont::Record>();
        const auto ids = r.ids.span(blob);
        for (size_t k = 1; k < ids.size(); ++k) {
            if (ids[k - 1] > ids[k])
                std::abort();
        }
    } catch (const std::runtime_error &) {  // the XML reader's errors and the engine's
    }
    return 0;
}
