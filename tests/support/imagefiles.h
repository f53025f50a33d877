#pragma once

// Image fixtures of tests/data/image and pixel buffers of the sizes the
// image code writes, with guard bytes behind them that must stay untouched.

#include "tests/support/memoryarchive.h"
#include "veskox/image/pixelformat.h"

#include <cstdint>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

namespace vko::testing {

inline std::string image_fixture(const std::string &name)
{
    std::ifstream in(std::string(VKO_TEST_DATA_DIR) + "/image/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline Archive image_archive(const std::string &name)
{
    return file_archive(image_fixture(name), name);
}

// Pixel values written as the format lays them out, little-endian.
inline std::vector<uint8_t> pixel_bytes(uint32_t format, std::initializer_list<uint32_t> values)
{
    std::vector<uint8_t> out;
    for (uint32_t v : values) {
        for (uint32_t k = 0; k < bytes_per_pixel(format); ++k)
            out.push_back(uint8_t(v >> (8 * k)));
    }
    return out;
}

constexpr uint8_t GUARD = 0xCD;
constexpr size_t GUARD_BYTES = 64;

// A destination of `size` bytes filled with GUARD, and the guard behind it.
class GuardedBuffer {
public:
    explicit GuardedBuffer(uint64_t size) : _size(size), _bytes(size + GUARD_BYTES, GUARD) {}

    uint8_t *data() { return _bytes.data(); }
    std::vector<uint8_t> contents() const { return {_bytes.begin(), _bytes.begin() + _size}; }
    bool guard_intact() const
    {
        for (size_t k = _size; k < _bytes.size(); ++k)
            if (_bytes[k] != GUARD)
                return false;
        return true;
    }
    // 32-bit pixel i, for format 10 and 11 images.
    uint32_t pixel(size_t i) const
    {
        return uint32_t(_bytes[4 * i]) | uint32_t(_bytes[4 * i + 1]) << 8 | uint32_t(_bytes[4 * i + 2]) << 16 |
               uint32_t(_bytes[4 * i + 3]) << 24;
    }

private:
    uint64_t _size;
    std::vector<uint8_t> _bytes;
};

} // namespace vko::testing
