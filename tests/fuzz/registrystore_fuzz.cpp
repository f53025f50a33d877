// The registry store file: any bytes must parse without harm, and whatever
// parses must come back unchanged through the writer.

#include "platform/registrystore.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string_view text(reinterpret_cast<const char *>(data), size);
    std::vector<vko::platform::RegistryRecord> records = vko::platform::parse_registry_text(text);
    std::string written = vko::platform::format_registry_text(records);
    if (vko::platform::parse_registry_text(written) != records)
        std::abort();
    return 0;
}
