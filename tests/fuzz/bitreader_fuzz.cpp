// Random bit layouts over random bytes: the first byte gives the layout's
// length, the layout's bytes say what to read (a field of 1 to 32 bits, or a
// run of 0 to 31 bytes), the rest is the packed data. Every read either
// answers from inside the data or raises the reader's error.

#include "network/packer.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const size_t layout_size = data[0] < size - 1 ? data[0] : size - 1;
    const uint8_t *layout = data + 1;
    vko::BitReader reader(layout + layout_size, size - 1 - layout_size);
    uint8_t run[32];
    try {
        for (size_t i = 0; i < layout_size; ++i) {
            if (layout[i] & 0x80)
                reader.read_bytes(run, layout[i] & 0x1F);
            else
                reader.read_bits(1 + layout[i] % 32);
            if (reader.bytes_used() > reader.size)
                std::abort();
        }
    } catch (const vko::UnpackError &) {
    }
    return 0;
}
