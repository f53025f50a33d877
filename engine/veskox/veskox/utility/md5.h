#pragma once

// MD5 message digest (RFC 1321): content checksums and a mixing function.

#include <cstdint>
#include <string>

namespace vko {

class MD5 {
public:
    MD5();
    explicit MD5(const std::string &text);

    // Feeding after the digest is finished is a programming error.
    void update(const void *data, uint32_t length);
    void update(const std::string &text);

    // Pads, appends the bit length and keeps the digest. Finishing again
    // changes nothing, so asking for both digest forms gives the same bytes.
    void finish();

    // The 16 digest bytes; finishes first.
    std::string raw_digest();
    // 32 lower-case hexadecimal digits, high nibble first; finishes first.
    std::string hex_digest();

private:
    void transform(const uint8_t block[64]);

    uint32_t _bits[2];   // message length in bits: low word, high word
    uint32_t _state[4];  // chaining words A, B, C, D
    uint8_t _buffer[64];
    uint8_t _digest[16];
    bool _finished = false;
};

} // namespace vko
