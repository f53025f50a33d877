// Any bytes as a ".abc" font file: reading ends in a font or in the initial
// contents with a line on ERR, never in a crash, a hang or a huge
// allocation; every character a font maps names one of its glyphs, in
// ascending order.

#include "fonts/fontmakerfont.h"
#include "tests/support/memoryarchive.h"
#include "veskox/utility/debugstream.h"
#include "tests/fuzz/quietlog.h"

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    vko::fuzz::quiet_log({&vko::ERR}); // the ERR lines of broken files
    vko::Archive in = vko::testing::file_archive(std::string(reinterpret_cast<const char *>(data), size), "fuzz.abc");
    const vko::FontMakerFont::Contents font = vko::FontMakerFont::read(in, "fuzz.abc");
    if (font.glyphs.empty() && !font.characters.empty())
        std::abort();
    for (size_t k = 0; k < font.characters.size(); ++k) {
        if (font.characters[k].second >= font.glyphs.size())
            std::abort();
        if (k > 0 && font.characters[k - 1].first >= font.characters[k].first)
            std::abort();
    }
    return 0;
}
