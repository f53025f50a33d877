#pragma once

// Cut-scene chunks for tests: plain animation blobs laid out byte by byte
// (so that the end-to-end tests, which link no animation code, can write
// them too). Each bone moves linearly from one position at time 0 to
// another at the chunk's end and turns about z by an angle over it, in two
// sampled keys per channel.

#include "tests/support/animationblobs.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace vko::testing {

struct ChunkBone {
    std::string name;
    float from[3];
    float to[3];
    float turn = 0.0f; // radians about z at the end
};

namespace chunk_detail {
constexpr uint32_t ROOT_END = 60;      // header and root record
constexpr uint32_t POSITION_SIZE = 52; // record and two 20-byte keys
constexpr uint32_t ROTATION_SIZE = 60; // record and two 24-byte keys

inline void put_float(std::string &bytes, size_t offset, float value) { std::memcpy(bytes.data() + offset, &value, 4); }

inline void put_position_keys(std::string &b, uint32_t at, float length, const ChunkBone &bone)
{
    put_word(b, at + 4, 2);
    put_word(b, at + 8, at + 12);
    for (int k = 0; k < 2; ++k) {
        const uint32_t key = at + 12 + 20 * uint32_t(k);
        put_float(b, key, k == 0 ? 0.0f : length);
        for (int c = 0; c < 3; ++c)
            put_float(b, key + 4 + 4 * uint32_t(c), k == 0 ? bone.from[c] : bone.to[c]);
    }
}

inline void put_rotation_keys(std::string &b, uint32_t at, float length, const ChunkBone &bone)
{
    put_word(b, at + 4, 2);
    put_word(b, at + 8, at + 12);
    for (int k = 0; k < 2; ++k) {
        const uint32_t key = at + 12 + 24 * uint32_t(k);
        const float half = k == 0 ? 0.0f : bone.turn / 2;
        put_float(b, key, k == 0 ? 0.0f : length);
        put_float(b, key + 12, std::sin(half));
        put_float(b, key + 16, std::cos(half));
    }
}
} // namespace chunk_detail

// The plain blob of a chunk of that length and those bones.
inline std::string chunk_blob(float length, const std::vector<ChunkBone> &bones)
{
    using namespace chunk_detail;
    const auto n = static_cast<uint32_t>(bones.size());
    const uint32_t names_table = ROOT_END;
    const uint32_t position_table = names_table + 4 * n;
    const uint32_t rotation_table = position_table + 8 * n;
    const uint32_t channels = rotation_table + 8 * n;
    uint32_t size = channels + n * (POSITION_SIZE + ROTATION_SIZE);
    for (const ChunkBone &bone : bones)
        size += static_cast<uint32_t>(bone.name.size()) + 1;
    size = (size + 3) & ~3u;
    std::string b(size, '\0');
    put_word(b, 0, 0x0883CC85);
    put_word(b, 12, size);
    put_float(b, 16, length);
    const uint32_t tables[][2] = {{20, names_table}, {44, position_table}, {52, rotation_table}};
    for (const auto &[field, offset] : tables) {
        put_word(b, field, n);
        put_word(b, field + 4, n ? offset : 0);
    }
    uint32_t name_at = channels + n * (POSITION_SIZE + ROTATION_SIZE);
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t position = channels + i * (POSITION_SIZE + ROTATION_SIZE);
        const uint32_t rotation = position + POSITION_SIZE;
        put_word(b, position_table + 8 * i, 0x1196CFB2);
        put_word(b, position_table + 8 * i + 4, position);
        put_word(b, rotation_table + 8 * i, 0xE91A69BA);
        put_word(b, rotation_table + 8 * i + 4, rotation);
        put_position_keys(b, position, length, bones[i]);
        put_rotation_keys(b, rotation, length, bones[i]);
        put_word(b, names_table + 4 * i, name_at);
        std::memcpy(b.data() + name_at, bones[i].name.data(), bones[i].name.size());
        name_at += static_cast<uint32_t>(bones[i].name.size()) + 1;
    }
    return b;
}

// How fast the soldier's bones move, in centimetres a second: fast enough
// that even the shortest frame moves them past the scene objects' smallest
// step.
inline constexpr float SOLDIER_SPEED = 100.0f;

// The three chunks (2, 3 and 1 s) of actor "soldier" on the test character:
// the hand, arm and spine (the "upper" bones of the tests) and the thigh move,
// each chunk from where the one before ended.
inline std::vector<std::string> soldier_chunks()
{
    const float lengths[] = {2.0f, 3.0f, 1.0f};
    std::vector<std::string> blobs;
    float at = 0.0f;
    for (float length : lengths) {
        const float from = SOLDIER_SPEED * at;
        const float to = SOLDIER_SPEED * (at + length);
        blobs.push_back(chunk_blob(length, {{"soldierhand", {from, 1, 2}, {to, 1, 2}, 0.1f * length},
                                            {"soldierarm", {0, from, 3}, {0, to, 3}, 0.0f},
                                            {"soldierspine", {0, 0, from}, {0, 0, to}, 0.2f * length},
                                            {"soldierthigh", {2 * from, 0, 0}, {2 * to, 0, 0}, 0.0f}}));
        at += length;
    }
    return blobs;
}

} // namespace vko::testing
