// The console chunk reader over any bytes a client might send, delivered in
// pieces whose sizes the first byte chooses: every outcome must consume only
// what it was given, a command must lie inside the bytes, and the reader must
// never keep more than one chunk's worth.

#include "veskox/console/consolechunk.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const size_t piece = size_t(data[0] % 32) + 1;
    const char *bytes = reinterpret_cast<const char *>(data + 1);
    const size_t total = size - 1;
    constexpr uint32_t MAX_LENGTH = 256;

    vko::ConsoleChunkReader reader(MAX_LENGTH);
    std::string input;
    size_t delivered = 0;
    while (delivered < total) {
        const size_t count = total - delivered < piece ? total - delivered : piece;
        input.append(bytes + delivered, count);
        delivered += count;
        size_t position = 0;
        for (;;) {
            size_t consumed = 0;
            std::string command;
            const auto outcome = reader.next(input.data() + position, input.size() - position, consumed, command);
            if (consumed > input.size() - position)
                std::abort();
            position += consumed;
            if (outcome == vko::ConsoleChunkReader::COMMAND && command.size() + 4 > MAX_LENGTH)
                std::abort();
            if (outcome == vko::ConsoleChunkReader::BROKEN)
                return 0;
            if (outcome == vko::ConsoleChunkReader::NEED_MORE)
                break;
        }
        input.erase(0, position);
        if (input.size() > MAX_LENGTH + 8)
            std::abort();
    }
    return 0;
}
