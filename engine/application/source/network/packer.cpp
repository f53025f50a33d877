#include "network/packer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace vko {

namespace {

// Tools that read engine errors match on the packer's source and line.
constexpr const char SOURCE[] = "packer";
constexpr int BUFFER_SIZE_LINE = 24;

[[noreturn]] void raise_ended(const char *what)
{
    throw UnpackError(std::string("[BitReader] The packed data ends before ") + what);
}

} // namespace

Packer::Packer(size_t buffer_size) : _buffer(buffer_size, 0), _buffer_size(buffer_size) {}

void Packer::clear()
{
    std::fill(_buffer.begin(), _buffer.end(), 0);
    _bit_size = 0;
}

// Grows the packed size, or leaves it as it was when the buffer is full.
void Packer::grow_to(size_t bit_size)
{
    if (!((bit_size + 7) / 8 <= _buffer_size))
        raise_assertion(SOURCE, BUFFER_SIZE_LINE, "size() <= _buffer_size", "");
    _bit_size = bit_size;
}

void Packer::write_bits(uint32_t value, unsigned bits)
{
    VKO_ASSERT(bits >= 1 && bits <= 32, "bit count " << bits);
    const size_t at = _bit_size;
    grow_to(at + bits);
    // At most 39 bits from the byte that holds the first one.
    uint64_t v = (bits == 32 ? value : value & ((uint64_t{1} << bits) - 1)) << (at % 8);
    const size_t end = (at + bits + 7) / 8;
    for (size_t byte = at / 8; byte < end; ++byte, v >>= 8)
        _buffer[byte] |= static_cast<uint8_t>(v & 0xFF);
}

void Packer::write_bytes(const void *data, size_t count)
{
    const size_t at = size();
    grow_to((at + count) * 8);
    if (count > 0)
        std::memcpy(_buffer.data() + at, data, count);
}

uint32_t BitReader::read_bits(unsigned bits)
{
    VKO_ASSERT(bits >= 1 && bits <= 32, "bit count " << bits);
    const size_t left = (size - static_cast<size_t>(cursor - start)) * 8 - bit_offset;
    if (bits > left)
        raise_ended("a field of bits");
    uint64_t value = 0;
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

uint32_t FloatQuantiser::quantise(float value) const
{
    const float clamped = value >= minimum ? std::min(value, maximum) : minimum; // NaN takes the minimum
    const double level = std::trunc((static_cast<double>(clamped) - minimum) / step + 0.5);
    return static_cast<uint32_t>(std::clamp(level, 0.0, static_cast<double>(levels)));
}

uint32_t quantise_rotation(const GQuat &rotation)
{
    const float c[4] = {rotation.x, rotation.y, rotation.z, rotation.w};
    unsigned largest = 0;
    for (unsigned i = 1; i < 4; ++i)
        if (std::fabs(c[i]) > std::fabs(c[largest]))
            largest = i;
    const float sign = c[largest] < 0.0f ? -1.0f : 1.0f; // q and -q are one rotation
    uint32_t packed = largest;
    unsigned shift = 2;
    for (unsigned i = 0; i < 4; ++i) {
        if (i == largest)
            continue;
        packed |= ROTATION_COMPONENT_QUANTISER.quantise(sign * c[i]) << shift;
        shift += ROTATION_COMPONENT_QUANTISER.bits;
    }
    return packed;
}

GQuat dequantise_rotation(uint32_t packed)
{
    const unsigned largest = packed & 3;
    float c[4];
    float sum = 0.0f;
    unsigned shift = 2;
    for (unsigned i = 0; i < 4; ++i) {
        if (i == largest)
            continue;
        c[i] = ROTATION_COMPONENT_QUANTISER.dequantise((packed >> shift) & 0xFF);
        sum += c[i] * c[i];
        shift += ROTATION_COMPONENT_QUANTISER.bits;
    }
    c[largest] = std::sqrt(std::clamp(1.0f - sum, 0.0f, 1.0f));
    return {c[0], c[1], c[2], c[3]};
}

} // namespace vko
