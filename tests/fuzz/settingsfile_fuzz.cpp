// The settings file's text: any bytes must read without harm, into one-word
// lower-case keys and values.

#include "veskox/utility/configfile.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

bool one_lower_word(const std::string &text)
{
    if (text.empty())
        return false;
    for (char c : text)
        if ((c >= 'A' && c <= 'Z') || c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\0')
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    for (const char *section : {"win32", "editor"}) {
        const vko::ConfigFile table(text, section);
        for (const auto &[key, value] : table.entries())
            if (!one_lower_word(key) || !one_lower_word(value))
                std::abort();
    }
    return 0;
}
