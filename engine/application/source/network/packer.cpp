#include "network/packer.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace vko {

namespace {

// Tools that read engine errors match on the packer's source and line.
constexpr const char SOURCE[] = "packer";
constexpr int BUFFER_SIZE_LINE = 24;

// Fields are moved as little-endian words (the header's fast paths): the
// first bit of a field is the lowest free bit of its byte.
static_assert(std::endian::native == std::endian::little);
constexpr size_t WORD = 8;

[[noreturn]] void raise_ended(const char *what)
{
    throw UnpackError(std::string("[BitReader] The packed data ends before ") + what);
}

} // namespace

// The buffer has a word of slack past its size, so that the open bits
// near the end are stored as a whole word too.
Packer::Packer(size_t buffer_size) : _buffer(buffer_size + WORD, 0), _buffer_size(buffer_size) {}

void Packer::clear()
{
    // Only what was used: writes OR bits into zeroed bytes.
    std::fill(_buffer.begin(), _buffer.begin() + static_cast<std::ptrdiff_t>(size()), 0);
    _bit_size = 0;
    start_bits_at(0);
}

void Packer::start_bits_at(size_t byte)
{
    _open = 0;
    _open_bits = 0;
    _open_byte = byte;
}

// Grows the packed size, or leaves it as it was when the buffer is full.
void Packer::grow_to(size_t bit_size)
{
    if (!((bit_size + 7) / 8 <= _buffer_size))
        raise_assertion(SOURCE, BUFFER_SIZE_LINE, "size() <= _buffer_size", "");
    _bit_size = bit_size;
}

void Packer::refuse(unsigned bits) const
{
    VKO_ASSERT(bits >= 1 && bits <= 32, "bit count " << bits);
    raise_assertion(SOURCE, BUFFER_SIZE_LINE, "size() <= _buffer_size", "");
}

void Packer::write_bytes(const void *data, size_t count)
{
    const size_t at = size();
    grow_to((at + count) * 8);
    if (count > 0)
        std::memcpy(_buffer.data() + at, data, count);
    start_bits_at(at + count); // bit fields after bytes start on the next byte
}

uint32_t BitReader::read_bits_near_end(unsigned bits)
{
    VKO_ASSERT(bits >= 1 && bits <= 32, "bit count " << bits);
    const size_t bytes_left = size - static_cast<size_t>(cursor - start);
    if (bits > bytes_left * 8 - bit_offset)
        raise_ended("a field of bits");
    uint64_t value = 0; // the last bytes, one at a time
    unsigned have = 0;
    while (have < bits) {
        const unsigned take = std::min(bits - have, 8 - bit_offset);
        const uint64_t piece = (*cursor >> bit_offset) & ((1u << take) - 1);
        value |= piece << have;
        have += take;
        bit_offset += take;
        if (bit_offset == 8) {
            bit_offset = 0;
            ++cursor;
        }
    }
    return static_cast<uint32_t>(value);
}

void BitReader::read_bytes(void *destination, size_t count)
{
    if (bit_offset != 0) {
        bit_offset = 0;
        ++cursor;
    }
    if (count > size - static_cast<size_t>(cursor - start))
        raise_ended("a run of bytes");
    if (count > 0)
        std::memcpy(destination, cursor, count);
    cursor += count;
}

// Both directions place the three kept components without a branch on which
// one was left out: rotations arrive in no order a predictor could learn.
uint32_t quantise_rotation(const GQuat &rotation)
{
    const float c[4] = {rotation.x, rotation.y, rotation.z, rotation.w};
    unsigned largest = 0;
    for (unsigned i = 1; i < 4; ++i)
        largest = std::fabs(c[i]) > std::fabs(c[largest]) ? i : largest;
    const float sign = c[largest] < 0.0f ? -1.0f : 1.0f; // q and -q are one rotation
    uint32_t packed = largest;
    for (unsigned i = 0; i < 4; ++i) {
        const uint32_t level = i == largest ? 0 : ROTATION_COMPONENT_QUANTISER.quantise(sign * c[i]);
        packed |= level << (2 + ROTATION_COMPONENT_QUANTISER.bits * (i - (i > largest)));
    }
    return packed;
}

GQuat dequantise_rotation(uint32_t packed)
{
    const unsigned largest = packed & 3;
    float kept[3];
    for (unsigned k = 0; k < 3; ++k)
        kept[k] = ROTATION_COMPONENT_QUANTISER.dequantise((packed >> (2 + ROTATION_COMPONENT_QUANTISER.bits * k)) & 0xFF);
    const float rest = 1.0f - kept[0] * kept[0] - kept[1] * kept[1] - kept[2] * kept[2];
    const float w = std::sqrt(std::clamp(rest, 0.0f, 1.0f));
    float c[4];
    for (unsigned i = 0; i < 4; ++i)
        c[i] = i == largest ? w : kept[i - (i > largest)];
    return {c[0], c[1], c[2], c[3]};
}

} // namespace vko
