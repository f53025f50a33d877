#pragma once

// The position and rotation channels of compiled animations: per bone, a
// list of keys in rising time order that answers the bone's local position
// or rotation at a time. The Hermite kinds interpolate with a uniform
// Catmull-Rom spline through the keys (the tangents ignore how the keys are
// spaced in time); the packed kinds are the same with keys compressed to
// three 16-bit numbers or one 32-bit word.
//
// Each channel record is a class word (meaningless in a file) and an
// in-place array of its keys, so channels live inside the animation blob.

#include "veskox/collections/inplacearray.h"
#include "veskox/math/quaternion.h"
#include "veskox/math/vector3.h"

#include <cstdint>
#include <span>

namespace animation {

struct HermitePositionKey {
    float time;
    vko::Vector3 value;
};
static_assert(sizeof(HermitePositionKey) == 16);

struct HermiteRotationKey {
    float time;
    vko::GQuat value;
};
static_assert(sizeof(HermiteRotationKey) == 20);

// Each component u stands for u / 65534 × 2000 - 1000 centimetres.
struct PackedHermitePositionKey {
    float time;
    uint16_t x;
    uint16_t y;
    uint16_t z;
    uint16_t padding;
};
static_assert(sizeof(PackedHermitePositionKey) == 12);

// Bits 0-1: the index of the largest component, rebuilt from the others;
// then three 10-bit numbers q for the next components in turn, each
// q × 1.5 / 1024 - 0.75.
struct PackedHermiteRotationKey {
    float time;
    uint32_t rotation;
};
static_assert(sizeof(PackedHermiteRotationKey) == 8);

vko::Vector3 unpack_position(const PackedHermitePositionKey &key);
vko::GQuat unpack_rotation(uint32_t word);

inline vko::Vector3 key_value(const HermitePositionKey &key) { return key.value; }
inline vko::Vector3 key_value(const PackedHermitePositionKey &key) { return unpack_position(key); }
inline vko::GQuat key_value(const HermiteRotationKey &key) { return key.value; }
inline vko::GQuat key_value(const PackedHermiteRotationKey &key) { return unpack_rotation(key.rotation); }

// The value at a time. At or outside the first and last key, and exactly at
// a key, the key's own value; rotations are normalised, a zero result being
// the identity. No keys: the zero vector, or the identity.
vko::Vector3 sample_hermite(std::span<const HermitePositionKey> keys, float t);
vko::Vector3 sample_hermite(std::span<const PackedHermitePositionKey> keys, float t);
vko::GQuat sample_hermite(std::span<const HermiteRotationKey> keys, float t);
vko::GQuat sample_hermite(std::span<const PackedHermiteRotationKey> keys, float t);

template <class Key, class Value, uint32_t ID> struct HermiteChannel {
    static constexpr uint32_t TYPE_ID = ID;

    uint32_t class_word;
    vko::InplaceArray<Key> keys;

    template <class Space> Value sample(float t, Space &space) const
    {
        const auto span = keys.span(space);
        return sample_hermite(std::span<const Key>(span.data(), span.size()), t);
    }
    bool is_constant() const { return keys.size() == 1; }
};

struct HermitePositionData : HermiteChannel<HermitePositionKey, vko::Vector3, 0x9D3DE40D> {};
struct PackedHermitePositionData : HermiteChannel<PackedHermitePositionKey, vko::Vector3, 0x1DC686E0> {};
struct HermiteRotationData : HermiteChannel<HermiteRotationKey, vko::GQuat, 0x9DFB92B6> {};
struct PackedHermiteRotationData : HermiteChannel<PackedHermiteRotationKey, vko::GQuat, 0x96ECB85C> {};
static_assert(sizeof(HermitePositionData) == 12, "a channel record is three words");

} // namespace animation
