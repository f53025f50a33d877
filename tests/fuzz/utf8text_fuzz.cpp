// Text scripts hand to the utf8 library and to Color: any bytes must decode
// or fail with the engine's error, decoded text must encode back to the
// same characters, a cut never leaves a partial character behind, and a
// colour text always gives channels in [0, 1].

#include "veskox/math/dicolor.h"
#include "veskox/utility/error.h"
#include "veskox/utility/text.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

bool decodes(const std::string &text, std::u32string &out)
{
    try {
        out = vko::utf8_to_code_points(text);
        return true;
    } catch (const vko::ErrorWithCStack &) {
        return false;
    }
}

bool unit(float channel) { return channel >= 0.0f && channel <= 1.0f; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);

    std::u32string characters;
    const bool valid = decodes(text, characters);
    if (valid) {
        // Encoding stops at a zero character, as decoding stops at a zero byte.
        const std::u32string kept = characters.substr(0, characters.find(U'\0'));
        std::u32string again;
        if (!decodes(vko::code_points_to_utf8(characters), again) || again != kept)
            std::abort();
    }

    const int budget = size > 0 ? static_cast<int>(data[0]) - 64 : 0;
    const std::string cut = vko::utf8_truncate(text, budget);
    if (cut.size() > 127 || (budget >= 0 && cut.size() > static_cast<size_t>(budget)) ||
        text.compare(0, cut.size(), cut) != 0)
        std::abort();
    std::u32string cut_characters;
    if (valid && !decodes(cut, cut_characters))
        std::abort();

    const vko::DIColor color = vko::color_from_hex(text);
    if (!unit(color.r) || !unit(color.g) || !unit(color.b) || !unit(color.a))
        std::abort();
    return 0;
}
