#pragma once

// Bit packing of network and saved state. Values of n bits go least
// significant bit first into the lowest free bit of the current byte; raw
// byte runs start on the next byte boundary. The reader checks every read
// against the bytes it has before touching them: its input comes from
// files and peers.

#include "veskox/math/quaternion.h"
#include "veskox/utility/error.h"

#include <cstddef>
#include <cstdint>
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
    void write_bits(uint32_t value, unsigned bits);
    void write_bytes(const void *data, size_t count);

    // Bytes holding a used bit; unused high bits of the last are zero.
    size_t size() const { return _bit_size / 8 + (_bit_size % 8 != 0); }
    size_t bit_size() const { return _bit_size; }
    const uint8_t *data() const { return _buffer.data(); }
    void clear();

private:
    void grow_to(size_t bit_size);

    std::vector<uint8_t> _buffer;
    size_t _buffer_size;
    size_t _bit_size = 0;
};

struct BitReader {
    const uint8_t *start = nullptr;
    const uint8_t *cursor = nullptr;
    unsigned bit_offset = 0; // bits already read of *cursor
    size_t size = 0;

    BitReader(const uint8_t *data, size_t size_) : start(data), cursor(data), size(size_) {}

    // `bits` bits, 1 to 32, assembled least significant first.
    uint32_t read_bits(unsigned bits);
    // From the next whole byte on.
    void read_bytes(void *destination, size_t count);
    void read_bytes16(void *destination) { read_bytes(destination, 16); }
    // Bytes touched so far, the partly read one included.
    size_t bytes_used() const { return static_cast<size_t>(cursor - start) + (bit_offset != 0); }
};

// A float range cut into levels of one step: clamp to [minimum, maximum],
// (value - minimum) / step + 0.5 truncated, clamped to [0, levels].
struct FloatQuantiser {
    float minimum;
    float maximum;
    float step;
    uint32_t levels;
    unsigned bits;

    uint32_t quantise(float value) const;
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
