#pragma once

// Animation blob fixtures for tests, benchmarks and fuzz seeds: the blob of
// tests/tools/animation_blob.py (three bones, a channel of each kind, beats
// and triggers) and plain blobs of a chosen size, in their file form.

#include "tests/support/referencetool.h"
#include "tests/support/tempdir.h"
#include "veskox/collections/inplacebuffer.h"
#include "veskox/streaming/blockcompression.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace vko::testing {

// The tool's plain blob ("walk.blob") or its file form ("walk.blb").
inline std::string walk_fixture(const char *file)
{
    TempDir dir;
    reference_tool_output("animation_blob.py", {"write", dir.path()});
    return dir.read(file);
}

// The file form of a plain blob: deflated, then its size.
inline std::string stored_form(const std::string &blob)
{
    std::string stored(2 * blob.size() + 100, '\0');
    const int n = compress_block(stored.data(), static_cast<unsigned>(stored.size()), blob.data(),
                                 static_cast<int>(blob.size()));
    stored.resize(static_cast<size_t>(n));
    return stored;
}

inline void put_word(std::string &bytes, size_t offset, uint32_t value)
{
    std::memcpy(bytes.data() + offset, &value, 4);
}

inline uint32_t word_at(const std::string &bytes, size_t offset)
{
    uint32_t value;
    std::memcpy(&value, bytes.data() + offset, 4);
    return value;
}

// A plain blob of exactly `size` bytes (at least 150): one bone whose
// sampled position channel has as many keys as fit, its name taking the
// rest; the rotation is one identity key.
inline std::string blob_of_size(uint32_t size)
{
    const uint32_t fixed = 60 + 4 + 8 + 8 + 12 + 12 + 24;
    const uint32_t keys = (size - fixed - 8) / 20;
    const uint32_t name = size - fixed - 20 * keys; // with its NUL, at least 2
    std::string b(size, '\0');
    put_word(b, 0, 0x0883CC85);
    put_word(b, 12, size);
    put_word(b, 20, 1);      // one bone
    put_word(b, 24, 60);     // its name offset lies at 60
    put_word(b, 44, 1);
    put_word(b, 48, 64);     // position table
    put_word(b, 52, 1);
    put_word(b, 56, 72);     // rotation table
    put_word(b, 60, fixed + 20 * keys);
    put_word(b, 64, 0x1196CFB2);
    put_word(b, 68, 80);
    put_word(b, 72, 0xE91A69BA);
    put_word(b, 76, 92);
    put_word(b, 84, keys);   // position record at 80: class 0, count, keys
    put_word(b, 88, fixed);
    put_word(b, 96, 1);      // rotation record at 92
    put_word(b, 100, 104);
    float w = 1.0f;
    std::memcpy(b.data() + 104 + 16, &w, 4); // identity key at 104
    for (uint32_t k = 0; k < keys; ++k) {
        const float t = static_cast<float>(k);
        const float x = static_cast<float>(k);
        std::memcpy(b.data() + fixed + 20 * k, &t, 4);
        std::memcpy(b.data() + fixed + 20 * k + 4, &x, 4);
    }
    for (uint32_t i = 0; i + 1 < name; ++i)
        b[fixed + 20 * keys + i] = static_cast<char>('a' + i % 26);
    return b;
}

} // namespace vko::testing
