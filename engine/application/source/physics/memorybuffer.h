#pragma once

// The in-memory streams between the physics core and mesh cooking: cooking
// writes into a MemoryWriteBuffer, mesh creation reads a MemoryReadBuffer
// over cooked bytes. Each goes one way only; the other way raises.

#include "platform/physx/stream.h"

#include <cstdint>
#include <vector>

namespace vko {

// The refusals both buffers share: every call raises (the read and store of
// a whole buffer do nothing) until a buffer overrides its own direction.
class OneWayStream : public px::Stream {
public:
    uint8_t read_byte() override;
    uint16_t read_word() override;
    uint32_t read_dword() override;
    float read_float() override;
    double read_double() override;
    void read_buffer(void *destination, size_t size) override;

    px::Stream &store_byte(uint8_t value) override;
    px::Stream &store_word(uint16_t value) override;
    px::Stream &store_dword(uint32_t value) override;
    px::Stream &store_float(float value) override;
    px::Stream &store_double(double value) override;
    px::Stream &store_buffer(const void *source, size_t size) override;
};

class MemoryWriteBuffer : public OneWayStream {
public:
    const uint8_t *data() const { return _data.data(); }
    size_t length() const { return _data.size(); }

    px::Stream &store_byte(uint8_t value) override;
    px::Stream &store_word(uint16_t value) override;
    px::Stream &store_dword(uint32_t value) override;
    px::Stream &store_float(float value) override;
    px::Stream &store_double(double value) override;
    px::Stream &store_buffer(const void *source, size_t size) override;

private:
    std::vector<uint8_t> _data;
};

// Reads a block the caller owns and keeps alive while it is read; a read
// past the block's end raises.
class MemoryReadBuffer : public OneWayStream {
public:
    MemoryReadBuffer(const void *block, size_t size);

    size_t remaining() const { return _size - _position; }

    uint8_t read_byte() override;
    uint16_t read_word() override;
    uint32_t read_dword() override;
    float read_float() override;
    double read_double() override;
    void read_buffer(void *destination, size_t size) override;

private:
    template <class T> T read();

    const uint8_t *_block;
    size_t _size;
    size_t _position = 0;
};

} // namespace vko
