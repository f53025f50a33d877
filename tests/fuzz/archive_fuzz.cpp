// The archive's text readers over any bytes, in a window of them: every line
// and string must come from inside the window, each call must move forward
// until the end, and no read may leave the bytes given.

#include "veskox/files/archive.h"

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3)
        return 0;
    // Two bytes choose the window, the rest is the store.
    const uint64_t offset = data[0];
    const uint64_t length = data[1];
    const uint8_t mode = data[2];
    const std::string bytes(reinterpret_cast<const char *>(data + 3), size - 3);
    vko::Archive whole("fuzz", new vko::ConstMemoryDataStore(bytes.data(), static_cast<uint32_t>(bytes.size()), false),
                       0, bytes.size(), false);
    try {
        vko::Archive window(whole, offset, length, false);
        const uint64_t end = window.size();
        for (uint64_t calls = 0; calls <= end + 1; ++calls) {
            const uint64_t before = window.position();
            std::string text;
            if (mode & 1)
                window.read_line(text);
            else
                window.read_cstring(text);
            if (text.size() > end || window.position() > end)
                std::abort();
            if (before < end && window.position() == before)
                std::abort();
            if (before == end)
                break;
        }
        window.set_position(0, 0);
        char buffer[64];
        while (window.position() < end)
            window.checked_read(buffer, static_cast<uint32_t>(std::min<uint64_t>(1 + (mode >> 2), end - window.position())));
        window.checked_read(buffer, 1);  // one past the end must raise
        std::abort();
    } catch (const std::range_error &) {
    }
    return 0;
}
