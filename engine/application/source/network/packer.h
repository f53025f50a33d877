#pragma once

// Bit packing of network and saved state. Values of n bits go least
// significant bit first into the lowest free bit of the current byte; raw
// byte runs start on the next byte boundary. The reader checks every read
// against the bytes it has before touching them: its input comes from
// files and peers.

#include "veskox/math/quaternion.h"
#include "veskox/utility/error.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace vko {

// The packed data ended before the reader had what it asked for.
class UnpackError : public ErrorWithCStack {
public:
    using ErrorWithCStack::ErrorWithCStack;
};

class Packer {
public:
    explicit Packer(size_t buffer_size);

    // The low `bits` bits of value, 1 to 32.
    void write_bits(uint32_t value, unsigned bits)
    {
        if (bits - 1 >= 32 || (_bit_size + bits + 7) / 8 > _buffer_size)
            refuse(bits);
        // The open bits live in a register and are stored as one
        // little-endian word each time, never read back: reading a word
        // that overlaps the last store stalls the processor.
        _open |= uint64_t{value & (~uint32_t{0} >> (32 - bits))} << _open_bits;
        _open_bits += bits;
        std::memcpy(_buffer.data() + _open_byte, &_open, sizeof _open);
        if (_open_bits >= 32) {
            _open >>= 32;
            _open_bits -= 32;
            _open_byte += 4;
        }
        _bit_size += bits;
    }
    void write_bytes(const void *data, size_t count);

    // Bytes holding a used bit; unused high bits of the last are zero.
    size_t size() const { return _bit_size / 8 + (_bit_size % 8 != 0); }
    size_t bit_size() const { return _bit_size; }
    const uint8_t *data() const { return _buffer.data(); }
    void clear();

private:
    void grow_to(size_t bit_size);
    void start_bits_at(size_t byte);
    [[noreturn]] void refuse(unsigned bits) const;

    std::vector<uint8_t> _buffer; // a word of slack past _buffer_size
    size_t _buffer_size;
    size_t _bit_size = 0;
    // The bits from byte _open_byte on, fewer than 32 between writes.
    uint64_t _open = 0;
    unsigned _open_bits = 0;
    size_t _open_byte = 0;
};

struct BitReader {
    const uint8_t *start = nullptr;
    const uint8_t *cursor = nullptr;
    unsigned bit_offset = 0; // bits already read of *cursor
    size_t size = 0;

    BitReader(const uint8_t *data, size_t size_) : start(data), cursor(data), size(size_) {}

    // `bits` bits, 1 to 32, assembled least significant first.
    uint32_t read_bits(unsigned bits)
    {
        const size_t bytes_left = size - static_cast<size_t>(cursor - start);
        if (bits - 1 >= 32 || bytes_left < 8)
            return read_bits_near_end(bits);
        uint64_t word;
        std::memcpy(&word, cursor, sizeof word);
        const uint32_t value = static_cast<uint32_t>((word >> bit_offset) & (~uint64_t{0} >> (64 - bits)));
        cursor += (bit_offset + bits) / 8;
        bit_offset = (bit_offset + bits) % 8;
        return value;
    }
    // From the next whole byte on.
    void read_bytes(void *destination, size_t count);
    void read_bytes16(void *destination) { read_bytes(destination, 16); }
    // Bytes touched so far, the partly read one included.
    size_t bytes_used() const { return static_cast<size_t>(cursor - start) + (bit_offset != 0); }

private:
    // Byte by byte, checked: the last word of the data, and refusals.
    uint32_t read_bits_near_end(unsigned bits);
};

// A float range cut into levels of one step: clamp to [minimum, maximum],
// (value - minimum) / step + 0.5 truncated, clamped to [0, levels].
struct FloatQuantiser {
    float minimum;
    float maximum;
    float step;
    uint32_t levels;
    unsigned bits;

    uint32_t quantise(float value) const
    {
        const float clamped = value >= minimum ? std::min(value, maximum) : minimum; // NaN takes the minimum
        const float level = (clamped - minimum) / step + 0.5f; // at least 0.5
        return level < static_cast<float>(levels) ? static_cast<uint32_t>(level) : levels;
    }
    float dequantise(uint32_t level) const { return static_cast<float>(level) * step + minimum; }
    void write(Packer &packer, float value) const { packer.write_bits(quantise(value), bits); }
    float read(BitReader &reader) const { return dequantise(reader.read_bits(bits)); }
};

// The ranges of saved and sent body states: centimetres, centimetres per
// second, radians per second, and one component of a rotation.
constexpr FloatQuantiser POSITION_QUANTISER{-100000.0f, 100000.0f, 1.0f, 200000, 18};
constexpr FloatQuantiser VELOCITY_QUANTISER{-10000.0f, 10000.0f, 10.0f, 2000, 11};
constexpr FloatQuantiser ANGULAR_VELOCITY_QUANTISER{-40.0f, 40.0f, 0.1f, 800, 10};
constexpr FloatQuantiser ROTATION_COMPONENT_QUANTISER{-0.72f, 0.72f, 1.44f / 255.0f, 255, 8};

// A unit rotation in 26 bits: the index of its largest component (2 bits),
// then the other three in x, y, z, w order, 8 bits each.
constexpr unsigned ROTATION_BITS = 26;
uint32_t quantise_rotation(const GQuat &rotation);
GQuat dequantise_rotation(uint32_t packed);

} // namespace vko
