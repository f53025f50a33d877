#pragma once

// The byte stream of the physics layer: cooking writes meshes into one and
// mesh creation reads them back. Values travel as their bytes in memory
// order (little-endian). A stream that cannot take a call raises; a reader
// that runs out of data raises rather than answer made-up bytes.

#include <cstddef>
#include <cstdint>

namespace vko::px {

class Stream {
public:
    virtual ~Stream() = default;

    virtual uint8_t read_byte() = 0;
    virtual uint16_t read_word() = 0;
    virtual uint32_t read_dword() = 0;
    virtual float read_float() = 0;
    virtual double read_double() = 0;
    virtual void read_buffer(void *destination, size_t size) = 0;

    virtual Stream &store_byte(uint8_t value) = 0;
    virtual Stream &store_word(uint16_t value) = 0;
    virtual Stream &store_dword(uint32_t value) = 0;
    virtual Stream &store_float(float value) = 0;
    virtual Stream &store_double(double value) = 0;
    virtual Stream &store_buffer(const void *source, size_t size) = 0;
};

} // namespace vko::px
