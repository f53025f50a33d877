/*
 * Answers a channel's position or rotation at a time, and packs, cuts, writes out and restores the
 * keys behind it. A sample enters through sample_at, which picks the key layout from class_word;
 * find_keys then brackets the time, and a four-key spline or a two-key blend gives the value.
 * cut_at samples both ends first, then cut_keys shrinks the list in place and updates count. When
 * a channel is written, write_keys must run before finish_write, because it needs the count and
 * class word that finish_write swaps and clears. A restored record has its class word back, so
 * sampling can dispatch on it again.
 */
#include "animationdata/animationdata.h"

#include "veskox/utility/error.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace animation {

namespace {

// The packing checks report this source and these lines; the tools that
// read their texts rely on them.
constexpr char PACK_SOURCE[] = "animation/animationdata";
// These numbers are part of the message text, as in "animation/animationdata:208", and do not
// follow the checks when code here moves.
constexpr int PACK_X_LINE = 208;
constexpr int PACK_Y_LINE = 209;
constexpr int PACK_Z_LINE = 210;
constexpr int PACK_Q1_LINE = 279;
constexpr int PACK_Q2_LINE = 280;
constexpr int PACK_Q3_LINE = 281;

// 1 / 65534 as the float the packed positions were always decoded with.
const float POSITION_STEP = std::bit_cast<float>(0x37800100u);
// The float nearest 32.767, slightly below it: 1000 packs to 65533.
const float PACK_SCALE = std::bit_cast<float>(0x42031168u);
const float PACK_CLAMP = std::bit_cast<float>(0x477FFE00u); // 65534
constexpr float ROTATION_STEP = 0.00146484375f; // 1.5 / 1024
const float ROTATION_PACK_SCALE = std::bit_cast<float>(0x3F2AAAABu); // 0.6666667

// The two keys around t: lo and hi after bisection, then collapsed to one
// key at or outside the ends and at a key's own time.
struct Span {
    size_t k0;
    size_t k1;
};

// Needs at least one key, since size() - 1 would wrap on an empty list; the samplers return early
// for that case.
template <class Key> Span find_keys(std::span<const Key> keys, float t)
{
    const size_t last = keys.size() - 1;
    size_t lo = 0;
    size_t hi = last;
    if (last >= 1) {
        // The bisection between key 0 and the last key, as a search among
        // the inner keys: lo is the last key at or before t (key 0 at the
        // least). Branches, not conditional moves, so that times that creep
        // forward are predicted.
        const auto after = std::upper_bound(keys.begin() + 1, keys.begin() + static_cast<ptrdiff_t>(last), t,
                                            [](float v, const Key &k) { return v < k.time; });
        // With keys at 0, 1, 2 and 4 and t = 1.5, the first inner key after t is key 2, so hi = 2
        // and lo = 1. For t = 9 no inner key is later, so hi stays the last key and the test
        // against it below collapses the span to {3, 3}.
        hi = static_cast<size_t>(after - keys.begin());
        lo = hi - 1;
    }
    if (t <= keys[lo].time)
        return {lo, lo};
    if (t >= keys[hi].time)
        return {hi, hi};
    // Both comparisons failed, so a t that is a number lies strictly between the two times and the
    // callers divide by a positive gap.
    return {lo, hi};
}

struct HermiteWeights {
    float h00, h10, h11, h01;
};

HermiteWeights weights(float s)
{
    const float s2 = s * s;
    const float s3 = s2 * s;
    // Listed in the order of the fields, where h11 comes before h01. At s = 0.5 the weights are
    // 0.5, 0.125, -0.125 and 0.5.
    return {2.0f * s3 - 3.0f * s2 + 1.0f, s3 - 2.0f * s2 + s, s3 - s2, 3.0f * s2 - 2.0f * s3};
}

// P0, P1 the keys around t, Pprev and Pnext their outer neighbours; the
// tangents are half the differences across each key.
template <class V> V hermite(const V &prev, const V &p0, const V &p1, const V &next, float s)
{
    const HermiteWeights h = weights(s);
    // For values 0, 10, 10, 0 at s = 0.5 this is 5 + 0.625 + 0.625 + 5 = 11.25: the curve may pass
    // beyond the keys it joins.
    return p0 * h.h00 + (p1 - prev) * (0.5f * h.h10) + (next - p0) * (0.5f * h.h11) + p1 * h.h01;
}

// Packed and plain keys share this code: key_value decodes a packed key when it is read, so a
// sample unpacks at most the four keys it uses.
template <class Key> vko::Vector3 sample_position(std::span<const Key> keys, float t)
{
    if (keys.empty())
        return {0.0f, 0.0f, 0.0f};
    const Span k = find_keys(keys, t);
    // Covers the collapsed span, where the division below would be 0 / 0, and returns the key's
    // value untouched by the spline.
    if (keys[k.k0].time == keys[k.k1].time)
        return key_value(keys[k.k0]);
    const size_t last = keys.size() - 1;
    const float s = (t - keys[k.k0].time) / (keys[k.k1].time - keys[k.k0].time);
    // An end key stands in for its own missing outer neighbour, so the tangent there is half the
    // one difference that remains.
    return hermite(key_value(keys[k.k0 > 0 ? k.k0 - 1 : 0]), key_value(keys[k.k0]), key_value(keys[k.k1]),
                   key_value(keys[std::min(k.k1 + 1, last)]), s);
}

template <class Key> vko::GQuat sample_rotation(std::span<const Key> keys, float t)
{
    if (keys.empty())
        return vko::GQuat::identity();
    const Span k = find_keys(keys, t);
    // A key hit exactly is returned as stored; only blended results go through the normalisation
    // below.
    if (keys[k.k0].time == keys[k.k1].time)
        return key_value(keys[k.k0]);
    const size_t last = keys.size() - 1;
    const float s = (t - keys[k.k0].time) / (keys[k.k1].time - keys[k.k0].time);
    const vko::GQuat prev = key_value(keys[k.k0 > 0 ? k.k0 - 1 : 0]);
    vko::GQuat p0 = key_value(keys[k.k0]);
    vko::GQuat p1 = key_value(keys[k.k1]);
    vko::GQuat next = key_value(keys[std::min(k.k1 + 1, last)]);
    // q and -q are one rotation: walk the chain the short way.
    if (p0.dot(prev) < 0.0f)
        p0 = -p0;
    // Each test compares with the neighbour after its possible flip, so the order prev, p0, p1,
    // next matters. Stored signs -a, b, -c of nearby rotations become -a, -b, -c, whose spline is
    // the negative of the one through a, b, c and thus the same rotation.
    if (p1.dot(p0) < 0.0f)
        p1 = -p1;
    if (next.dot(p1) < 0.0f)
        next = -next;
    const vko::GQuat q = hermite(prev, p0, p1, next, s);
    const float length = q.length();
    return length == 0.0f ? vko::GQuat::identity() : q * (1.0f / length);
}

template <class Key> vko::Vector3 sample_sampled(std::span<const Key> keys, float t)
{
    if (keys.empty())
        return {0.0f, 0.0f, 0.0f};
    const Span k = find_keys(keys, t);
    if (k.k0 == k.k1 || keys[k.k1].hold)
        return keys[k.k0].value;
    const float s = (keys[k.k0].time == keys[k.k1].time) ? 0.0f
                                                        : (t - keys[k.k0].time) / (keys[k.k1].time - keys[k.k0].time);
    return keys[k.k0].value * (1.0f - s) + keys[k.k1].value * s;
}

// Truncated toward zero; anything that would not land in 0..1023 answers
// 1024, which fails the check as a negative number would.
uint32_t stored_component(float c)
{
    const float f = (c + 0.75f) * ROTATION_PACK_SCALE * 1024.0f;
    // The range is tested before the cast because converting an out-of-range float to int is
    // undefined. NaN fails both comparisons and gives 1024; values between -1 and 0 truncate to 0
    // and are accepted. For example 0 gives 512 and 0.5 gives 853.
    return f > -1.0f && f < 1024.0f ? static_cast<uint32_t>(static_cast<int>(f)) : 1024u;
}

uint16_t pack_component(float c)
{
    const float u = std::clamp((c + 1000.0f) * PACK_SCALE, 0.0f, PACK_CLAMP);
    // The cast truncates, so 0 cm lands just below 32767, is stored as 32766 and decodes to about
    // -0.03 cm.
    return static_cast<uint16_t>(u);
}

template <class Key> std::span<const Key> keys_at(const void *first, int32_t count)
{
    // A negative count gives an empty span; cast directly to size_t it would become a huge length.
    return {static_cast<const Key *>(first), static_cast<size_t>(std::max(count, 0))};
}

template <class Key> std::span<Key> keys_at(void *first, int32_t count)
{
    return {static_cast<Key *>(first), static_cast<size_t>(std::max(count, 0))};
}

// Removes the keys the cut does not need, keeping one at or before start
// and one at or after end, then moves the rest to time 0 and pins the ends
// to the values sampled before anything changed.
template <class Key, class Value> void cut_keys(std::span<Key> keys, int32_t &count, float start, float end,
                                                const Value &at_start, const Value &at_end)
{
    size_t n = keys.size();
    size_t k = 0;
    while (k < n) {
        // A key goes only if its neighbour also lies at or beyond the same end of the cut. For
        // keys at 0 to 4 cut from 1.5 to 2.5, keys 0 and 4 go while 1, 2 and 3 stay, so both ends
        // are still bracketed.
        const bool before = start > keys[k].time && k + 1 < n && start >= keys[k + 1].time;
        const bool after = end < keys[k].time && k > 0 && end <= keys[k - 1].time;
        if (before || after) {
            // The next key slides into slot k, so k does not advance after a removal, and keys[k -
            // 1] is always the last key kept.
            std::copy(keys.begin() + static_cast<ptrdiff_t>(k) + 1, keys.begin() + static_cast<ptrdiff_t>(n),
                      keys.begin() + static_cast<ptrdiff_t>(k));
            --n;
        } else {
            ++k;
        }
    }
    // Writes the channel's own count; the freed slots stay in the blob behind the remaining keys.
    count = static_cast<int32_t>(n);
    const float span = end - start;
    for (size_t i = 0; i < n; ++i) {
        keys[i].time -= start;
        // In the same example times 1, 2 and 3 become -0.5, 0.5 and 1.5, and are pinned to 0, 0.5
        // and 1. A key exactly on an end keeps its own value, and hold flags are left as they
        // were.
        if (keys[i].time < 0.0f) {
            keys[i].time = 0.0f;
            keys[i].value = at_start;
        } else if (keys[i].time > span) {
            keys[i].time = span;
            keys[i].value = at_end;
        }
    }
}

} // namespace

vko::Vector3 unpack_position(const PackedHermitePositionKey &key)
{
    // The factors are applied in this order in float arithmetic; folding them into one constant
    // could change the last bits, and the tests compare exactly.
    auto component = [](uint16_t u) { return static_cast<float>(u) * POSITION_STEP * 2000.0f - 1000.0f; };
    return {component(key.x), component(key.y), component(key.z)};
}

vko::GQuat unpack_rotation(uint32_t word)
{
    const unsigned largest = word & 3u;
    float c[3];
    for (unsigned k = 0; k < 3; ++k)
        c[k] = static_cast<float>((word >> (2 + 10 * k)) & 0x3FFu) * ROTATION_STEP - 0.75f;
    float q[4];
    // Damaged words could ask for the root of a negative number.
    q[largest] = std::sqrt(std::max(0.0f, 1.0f - c[0] * c[0] - c[1] * c[1] - c[2] * c[2]));
    // The stored components follow the largest one cyclically: with index 1 the fields are z, w
    // and x. Fields 512, 512 and 102 give z = w = 0 and x of about -0.6006, so y is rebuilt as
    // about 0.7996.
    for (unsigned k = 0; k < 3; ++k)
        q[(largest + 1 + k) % 4] = c[k];
    return {q[0], q[1], q[2], q[3]};
}

vko::Vector3 sample_hermite(std::span<const HermitePositionKey> keys, float t)
{
    return sample_position(keys, t);
}

vko::Vector3 sample_hermite(std::span<const PackedHermitePositionKey> keys, float t)
{
    return sample_position(keys, t);
}

vko::GQuat sample_hermite(std::span<const HermiteRotationKey> keys, float t)
{
    return sample_rotation(keys, t);
}

vko::GQuat sample_hermite(std::span<const PackedHermiteRotationKey> keys, float t)
{
    return sample_rotation(keys, t);
}

vko::Vector3 sample_keys(std::span<const SampledPositionKey> keys, float t)
{
    return sample_sampled(keys, t);
}

vko::GQuat sample_keys(std::span<const SampledRotationKey> keys, float t)
{
    if (keys.empty())
        return vko::GQuat::identity();
    const Span k = find_keys(keys, t);
    if (k.k0 == k.k1 || keys[k.k0].hold) // rotations hold on the earlier key's flag
        return keys[k.k0].value;
    const float s = (t - keys[k.k0].time) / (keys[k.k1].time - keys[k.k0].time);
    vko::GQuat q;
    q.slerp(keys[k.k0].value, keys[k.k1].value, s);
    return q;
}

void pack_position(const vko::Vector3 &v, uint16_t out[3])
{
    // Written as what must hold, so NaN fails too. The condition's text appears in the message, so
    // rewording it changes what readers see. All three checks precede the first write to out.
    VKO_ASSERT_AT(PACK_SOURCE, PACK_X_LINE, v.x >= PACK_MIN && v.x <= PACK_MAX, "");
    VKO_ASSERT_AT(PACK_SOURCE, PACK_Y_LINE, v.y >= PACK_MIN && v.y <= PACK_MAX, "");
    VKO_ASSERT_AT(PACK_SOURCE, PACK_Z_LINE, v.z >= PACK_MIN && v.z <= PACK_MAX, "");
    out[0] = pack_component(v.x);
    out[1] = pack_component(v.y);
    out[2] = pack_component(v.z);
}

uint32_t pack_rotation(const vko::GQuat &q)
{
    const float c[4] = {q.x, q.y, q.z, q.w};
    unsigned i = 0;
    for (unsigned k = 1; k < 4; ++k) {
        if (c[k] * c[k] > c[i] * c[i]) // a tie keeps the earlier component
            i = k;
    }
    // Negating all four components keeps the rotation, and unpack_rotation takes the positive
    // root. For (0.6, 0, 0, -0.8) w is largest and negative, so x is stored as -0.6, which gives
    // 102.
    const float sign = c[i] < 0.0f ? -1.0f : 1.0f; // the rebuilt component is never negative
    const uint32_t q1 = stored_component(sign * c[(i + 1) % 4]);
    const uint32_t q2 = stored_component(sign * c[(i + 2) % 4]);
    const uint32_t q3 = stored_component(sign * c[(i + 3) % 4]);
    // In a unit quaternion the components other than the largest are at most about 0.7071 in size,
    // inside the 0.75 the fields cover, so these checks catch quaternions that are not normalised.
    // The names q1 to q3 are part of the messages.
    VKO_ASSERT_AT(PACK_SOURCE, PACK_Q1_LINE, q1 < (1 << 10), "");
    VKO_ASSERT_AT(PACK_SOURCE, PACK_Q2_LINE, q2 < (1 << 10), "");
    VKO_ASSERT_AT(PACK_SOURCE, PACK_Q3_LINE, q3 < (1 << 10), "");
    return i | q1 << 2 | q2 << 12 | q3 << 22;
}

vko::Vector3 PositionData::sample_at(const void *first, float t) const
{
    // A rotation id in a position record matches no case and samples as zero. A new key layout
    // needs a case here, in write_keys and in the key size function of its kind.
    switch (class_word) {
    case SampledPositionData::TYPE_ID: return sample_keys(keys_at<SampledPositionKey>(first, count), t);
    case HermitePositionData::TYPE_ID: return sample_hermite(keys_at<HermitePositionKey>(first, count), t);
    case PackedHermitePositionData::TYPE_ID:
        return sample_hermite(keys_at<PackedHermitePositionKey>(first, count), t);
    default: return {0.0f, 0.0f, 0.0f};
    }
}

vko::GQuat RotationData::sample_at(const void *first, float t) const
{
    switch (class_word) {
    case SampledRotationData::TYPE_ID: return sample_keys(keys_at<SampledRotationKey>(first, count), t);
    case HermiteRotationData::TYPE_ID: return sample_hermite(keys_at<HermiteRotationKey>(first, count), t);
    case PackedHermiteRotationData::TYPE_ID:
        return sample_hermite(keys_at<PackedHermiteRotationKey>(first, count), t);
    default: return vko::GQuat::identity();
    }
}

void PositionData::cut_at(void *first, float start, float end)
{
    VKO_ASSERT(class_word == SampledPositionData::TYPE_ID, "[AnimationData] Only sampled channels can be cut");
    // Both ends must be read while times and count are still the old ones; cut_keys changes them
    // in place.
    const vko::Vector3 a = sample_at(first, start);
    const vko::Vector3 b = sample_at(first, end);
    cut_keys(keys_at<SampledPositionKey>(first, count), count, start, end, a, b);
}

void RotationData::cut_at(void *first, float start, float end)
{
    VKO_ASSERT(class_word == SampledRotationData::TYPE_ID, "[AnimationData] Only sampled channels can be cut");
    const vko::GQuat a = sample_at(first, start);
    const vko::GQuat b = sample_at(first, end);
    cut_keys(keys_at<SampledRotationKey>(first, count), count, start, end, a, b);
}

// Const for the record only: the keys at first are reversed in place, so they no longer sample
// correctly on this machine afterwards. count must still be in native order here.
void ChannelHead::write_keys(bool swap, void *first) const
{
    if (!swap)
        return;
    auto *p = static_cast<unsigned char *>(first);
    const size_t n = static_cast<size_t>(std::max(count, 0));
    switch (class_word) {
    case SampledPositionData::TYPE_ID:
        for (size_t i = 0; i < n; ++i)
            reverse_words(p + i * sizeof(SampledPositionKey), 4); // not the hold byte and padding
        break;
    case SampledRotationData::TYPE_ID:
        for (size_t i = 0; i < n; ++i)
            reverse_words(p + i * sizeof(SampledRotationKey), 5);
        break;
    // These keys consist of whole words without gaps, so the list is reversed as one run.
    case HermitePositionData::TYPE_ID: reverse_words(p, n * 4); break;
    case HermiteRotationData::TYPE_ID: reverse_words(p, n * 5); break;
    case PackedHermiteRotationData::TYPE_ID: reverse_words(p, n * 2); break;
    case PackedHermitePositionData::TYPE_ID:
        for (auto &key : keys_at<PackedHermitePositionKey>(first, count)) {
            reverse_words(&key.time, 1);
            // The 16-bit numbers are reversed one by one; reversing the word that holds x and y
            // would also exchange the two.
            key.x = __builtin_bswap16(key.x);
            key.y = __builtin_bswap16(key.y);
            key.z = __builtin_bswap16(key.z);
        }
        break;
    default: break;
    }
}

void ChannelHead::finish_write(uint32_t base, bool swap)
{
    // The base is subtracted while the offset is in native order, as arithmetic on the reversed
    // number would be meaningless.
    keys -= base;
    if (swap) {
        count = static_cast<int32_t>(__builtin_bswap32(static_cast<uint32_t>(count)));
        keys = __builtin_bswap32(keys);
    }
    class_word = 0;
}

void reverse_words(void *at, size_t words)
{
    auto *p = static_cast<unsigned char *>(at);
    for (size_t i = 0; i < words; ++i, p += 4) {
        uint32_t w;
        // Copying through memcpy lets this work on float fields and on addresses that are not
        // aligned to four bytes.
        std::memcpy(&w, p, 4);
        w = __builtin_bswap32(w);
        std::memcpy(p, &w, 4);
    }
}

size_t position_key_size(uint32_t type_id)
{
    switch (type_id) {
    case SampledPositionData::TYPE_ID: return sizeof(SampledPositionKey);
    case HermitePositionData::TYPE_ID: return sizeof(HermitePositionKey);
    case PackedHermitePositionData::TYPE_ID: return sizeof(PackedHermitePositionKey);
    // Zero doubles as the mark of an unknown id, which restore relies on to refuse it.
    default: return 0;
    }
}

size_t rotation_key_size(uint32_t type_id)
{
    switch (type_id) {
    case SampledRotationData::TYPE_ID: return sizeof(SampledRotationKey);
    case HermiteRotationData::TYPE_ID: return sizeof(HermiteRotationKey);
    case PackedHermiteRotationData::TYPE_ID: return sizeof(PackedHermiteRotationKey);
    default: return 0;
    }
}

namespace {
bool restore(ChannelHead &object, uint32_t type_id, size_t key_size, uint32_t old_base, uint32_t new_base)
{
    // Tested before anything is written, so a refused record keeps its class word and offset.
    if (key_size == 0)
        return false;
    object.class_word = type_id;
    // Unsigned wraparound makes moves in either direction work: offset 100 with bases 0 and 40
    // becomes 140, and 140 with bases 40 and 0 returns to 100. No bytes are swapped, so the offset
    // must already be in native order.
    object.keys += new_base - old_base;
    return true;
}
} // namespace

bool restore_position_data(ChannelHead &object, uint32_t type_id, uint32_t old_base, uint32_t new_base)
{
    return restore(object, type_id, position_key_size(type_id), old_base, new_base);
}

bool restore_rotation_data(ChannelHead &object, uint32_t type_id, uint32_t old_base, uint32_t new_base)
{
    return restore(object, type_id, rotation_key_size(type_id), old_base, new_base);
}

} // namespace animation
