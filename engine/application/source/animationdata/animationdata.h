#pragma once

// The position and rotation channels of compiled animations: per bone, a
// list of keys in rising time order that answers the bone's local position
// or rotation at a time. The Hermite kinds interpolate with a uniform
// Catmull-Rom spline through the keys (the tangents ignore how the keys are
// spaced in time); the packed kinds are the same with keys compressed to
// three 16-bit numbers or one 32-bit word.
//
// Sampled channels hold exact keys and interpolate linearly (spherically
// for rotations); they are the kind the tools cut. Each channel record is a
// class word (meaningless in a file), a key count and the offset of its
// keys, so channels live inside the animation blob.

#include "veskox/math/quaternion.h"
#include "veskox/math/vector3.h"

#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>

namespace animation {

// Keys of the sampled kinds. A held key pair does not interpolate: for
// positions the later key's flag holds the earlier value, for rotations the
// earlier key's own.
struct SampledPositionKey {
    float time;
    vko::Vector3 value;
    uint8_t hold;
    uint8_t padding[3];
};
static_assert(sizeof(SampledPositionKey) == 20);

struct SampledRotationKey {
    float time;
    vko::GQuat value;
    uint8_t hold;
    uint8_t padding[3];
};
static_assert(sizeof(SampledRotationKey) == 24);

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

// The range a packed position covers, in centimetres.
inline constexpr float PACK_MIN = -1000.0f;
inline constexpr float PACK_MAX = 1000.0f;

vko::Vector3 unpack_position(const PackedHermitePositionKey &key);
vko::GQuat unpack_rotation(uint32_t word);
// The three numbers of a packed position key; a component outside
// [PACK_MIN, PACK_MAX] raises its check (x first, then y, then z).
void pack_position(const vko::Vector3 &v, uint16_t out[3]);
// The word of a packed rotation key; a stored number outside 0..1023 raises
// its check.
uint32_t pack_rotation(const vko::GQuat &q);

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
// Linear, or spherical for rotations, between the keys around t unless the
// pair is held; the same answers at and outside the keys.
vko::Vector3 sample_keys(std::span<const SampledPositionKey> keys, float t);
vko::GQuat sample_keys(std::span<const SampledRotationKey> keys, float t);

// The three words every channel record starts with: its class word, the
// key count and the offset of the keys in the blob. The class word is 0 in
// a file; a loaded blob holds the concrete class's type id there, which
// `sample`, `cut` and `prepare_for_write` dispatch on (an unknown one
// samples as zero or the identity and is never written).
struct ChannelHead {
    uint32_t class_word;
    int32_t count;
    uint32_t keys;

    bool is_constant() const { return count == 1; }
    uint32_t type_id() const { return class_word; }

    // The keys' offset becomes keys - base; with `swap`, every word of the
    // keys is byte-reversed first (not hold bytes and padding), then count
    // and offset. The class word becomes 0.
    template <class Space> void prepare_for_write(uint32_t base, bool swap, Space &space)
    {
        write_keys(swap, space.resolve(keys));
        finish_write(base, swap);
    }

protected:
    void write_keys(bool swap, void *first) const;
    void finish_write(uint32_t base, bool swap);
};

struct PositionData : ChannelHead {
    static constexpr uint32_t TYPE_ID = 0x29968716;

    template <class Space> vko::Vector3 sample(float t, Space &space) const
    {
        return sample_at(space.resolve(keys), t);
    }
    // Sampled channels only: keeps the keys from start to end, moved to time
    // 0; the outer keys take the values at start and end.
    template <class Space> void cut(float start, float end, Space &space) { cut_at(space.resolve(keys), start, end); }

    vko::Vector3 sample_at(const void *first, float t) const;
    void cut_at(void *first, float start, float end);
};

struct RotationData : ChannelHead {
    static constexpr uint32_t TYPE_ID = 0x538030DD;

    template <class Space> vko::GQuat sample(float t, Space &space) const { return sample_at(space.resolve(keys), t); }
    template <class Space> void cut(float start, float end, Space &space) { cut_at(space.resolve(keys), start, end); }

    vko::GQuat sample_at(const void *first, float t) const;
    void cut_at(void *first, float start, float end);
};

// A concrete channel: the head of its kind with keys of one layout.
template <class Kind, class Key, uint32_t ID> struct Channel : Kind {
    static constexpr uint32_t TYPE_ID = ID;
    using KeyType = Key;

    template <class Space> auto key_span(Space &space) const
    {
        using Element = std::conditional_t<std::is_const_v<std::remove_pointer_t<decltype(space.resolve(0u))>>,
                                           const Key, Key>;
        return std::span<Element>(static_cast<Element *>(space.resolve(this->keys)),
                                  static_cast<size_t>(this->count));
    }
    // A channel of this class with `count` cleared keys from the container.
    template <class Container> Key *allocate(int32_t key_count, Container &container)
    {
        void *p = container.allocate(sizeof(Key) * static_cast<size_t>(key_count), 4);
        std::memset(p, 0, sizeof(Key) * static_cast<size_t>(key_count));
        this->class_word = ID;
        this->count = key_count;
        this->keys = container.address_of(p);
        return static_cast<Key *>(p);
    }
};

struct SampledPositionData : Channel<PositionData, SampledPositionKey, 0x1196CFB2> {};
struct HermitePositionData : Channel<PositionData, HermitePositionKey, 0x9D3DE40D> {};
struct PackedHermitePositionData : Channel<PositionData, PackedHermitePositionKey, 0x1DC686E0> {};
struct SampledRotationData : Channel<RotationData, SampledRotationKey, 0xE91A69BA> {};
struct HermiteRotationData : Channel<RotationData, HermiteRotationKey, 0x9DFB92B6> {};
struct PackedHermiteRotationData : Channel<RotationData, PackedHermiteRotationKey, 0x96ECB85C> {};
static_assert(sizeof(HermitePositionData) == 12, "a channel record is three words");

// Byte-reverses that many 32-bit words in place, for files of the other
// byte order.
void reverse_words(void *at, size_t words);

// The key size of the concrete class of that kind with this type id, or 0
// when the id names none.
size_t position_key_size(uint32_t type_id);
size_t rotation_key_size(uint32_t type_id);

// Rebuilds a channel read from a file in place: installs the class of the
// type id and moves the keys' offset by new_base - old_base. An id of no
// class of that kind leaves the record untouched and answers false.
bool restore_position_data(ChannelHead &object, uint32_t type_id, uint32_t old_base, uint32_t new_base);
bool restore_rotation_data(ChannelHead &object, uint32_t type_id, uint32_t old_base, uint32_t new_base);

} // namespace animation
