#include "animation/animationdata.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace animation {

namespace {

// 1 / 65534 as the float the packed positions were always decoded with.
const float POSITION_STEP = std::bit_cast<float>(0x37800100u);
constexpr float ROTATION_STEP = 0.00146484375f; // 1.5 / 1024

// The two keys around t: lo and hi after bisection, then collapsed to one
// key at or outside the ends and at a key's own time.
struct Span {
    size_t k0;
    size_t k1;
};

template <class Key> Span find_keys(std::span<const Key> keys, float t)
{
    const size_t last = keys.size() - 1;
    size_t lo = 0;
    size_t hi = last;
    if (last >= 2) {
        while (hi - lo > 1) {
            const size_t m = (lo + hi) / 2;
            if (t >= keys[m].time)
                lo = m;
            else
                hi = m;
        }
    }
    if (t <= keys[lo].time)
        return {lo, lo};
    if (t >= keys[hi].time)
        return {hi, hi};
    return {lo, hi};
}

struct HermiteWeights {
    float h00, h10, h11, h01;
};

HermiteWeights weights(float s)
{
    const float s2 = s * s;
    const float s3 = s2 * s;
    return {2.0f * s3 - 3.0f * s2 + 1.0f, s3 - 2.0f * s2 + s, s3 - s2, 3.0f * s2 - 2.0f * s3};
}

// P0, P1 the keys around t, Pprev and Pnext their outer neighbours; the
// tangents are half the differences across each key.
template <class V> V hermite(const V &prev, const V &p0, const V &p1, const V &next, float s)
{
    const HermiteWeights h = weights(s);
    return p0 * h.h00 + (p1 - prev) * (0.5f * h.h10) + (next - p0) * (0.5f * h.h11) + p1 * h.h01;
}

template <class Key> vko::Vector3 sample_position(std::span<const Key> keys, float t)
{
    if (keys.empty())
        return {0.0f, 0.0f, 0.0f};
    const Span k = find_keys(keys, t);
    if (keys[k.k0].time == keys[k.k1].time)
        return key_value(keys[k.k0]);
    const size_t last = keys.size() - 1;
    const float s = (t - keys[k.k0].time) / (keys[k.k1].time - keys[k.k0].time);
    return hermite(key_value(keys[k.k0 > 0 ? k.k0 - 1 : 0]), key_value(keys[k.k0]), key_value(keys[k.k1]),
                   key_value(keys[std::min(k.k1 + 1, last)]), s);
}

template <class Key> vko::GQuat sample_rotation(std::span<const Key> keys, float t)
{
    if (keys.empty())
        return vko::GQuat::identity();
    const Span k = find_keys(keys, t);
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
    if (p1.dot(p0) < 0.0f)
        p1 = -p1;
    if (next.dot(p1) < 0.0f)
        next = -next;
    const vko::GQuat q = hermite(prev, p0, p1, next, s);
    const float length = q.length();
    return length == 0.0f ? vko::GQuat::identity() : q * (1.0f / length);
}

} // namespace

vko::Vector3 unpack_position(const PackedHermitePositionKey &key)
{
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

} // namespace animation
