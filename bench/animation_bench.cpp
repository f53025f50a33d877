// Animation blobs: loading a 200 KB blob file (inflate, settle, checks,
// channel classes) against zlib's uncompress of the same bytes, and
// sampling 60 bones' channels of each kind at 1,000 times against a plain
// loop over the same keys (std::upper_bound, then lerp, slerp or the
// Hermite weights).

#include "animationdata/animationblob.h"
#include "animationdata/animationdata.h"
#include "veskox/collections/inplacebuffer.h"
#include "veskox/streaming/blockcompression.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

using namespace animation;
using vko::GQuat;
using vko::Vector3;

// Shared by the blob that is loaded and by every channel set that is sampled, so changing it
// alters both groups of measurements.
constexpr int BONES = 60;
// Position keys in the walk blob, and also the key count of every Bones set, rotation kinds
// included. In the walk blob the last position key falls at 84 / 30 = 2.8 seconds and the last
// rotation key at 69 / 25 = 2.76, both inside the blob's length of 3.
constexpr int POSITION_KEYS = 85;
constexpr int ROTATION_KEYS = 70;
constexpr int TIMES = 1000;

// The axis can be normalized for any input: sine and cosine squared add up to 1, so the length
// before normalizing is the square root of 1.09 and never zero.
GQuat turn(float angle, float axis)
{
    const Vector3 a = Vector3(std::sin(axis), std::cos(axis), 0.3f).normalized();
    GQuat q;
    q.set_axis_angle(a, angle);
    return q;
}

// A walk-like blob: 60 bones with sampled channels, about 200 KB.
std::string walk_blob()
{
    vko::InplaceBuffer b(AnimationBlob::TYPE_TAG, 0, 256 * 1024);
    auto *root = new (b.allocate(sizeof(AnimationBlob), 4)) AnimationBlob{};
    root->length = 3.0f;
    // The three arrays run in parallel: entry i of each belongs to bone i. They are filled while
    // more is allocated from the same buffer, so the code relies on earlier allocations staying
    // where they are.
    auto *names = root->bones.allocate(BONES, b);
    auto *positions = root->positions.allocate(BONES, b);
    auto *rotations = root->rotations.allocate(BONES, b);
    for (int i = 0; i < BONES; ++i) {
        names[i].assign("bone_" + std::to_string(i), b);
        auto *p = new (b.allocate(sizeof(SampledPositionData), 4)) SampledPositionData{};
        auto *pk = p->allocate(POSITION_KEYS, b);
        for (int k = 0; k < POSITION_KEYS; ++k)
            pk[k] = {k / 30.0f, Vector3(std::sin(k * 0.1f + i), std::cos(k * 0.07f) * i, 0.5f * k), 0, {}};
        p->class_word = 0;
        // The type id tells a reader which channel class lies at the address. The address comes
        // from the buffer and is not a raw pointer, because the bytes are copied out and used
        // elsewhere.
        positions[i] = {SampledPositionData::TYPE_ID, b.address_of(p)};
        auto *r = new (b.allocate(sizeof(SampledRotationData), 4)) SampledRotationData{};
        auto *rk = r->allocate(ROTATION_KEYS, b);
        for (int k = 0; k < ROTATION_KEYS; ++k)
            rk[k] = {k / 25.0f, turn(0.05f * k + i, 0.1f * i), 0, {}};
        r->class_word = 0;
        rotations[i] = {SampledRotationData::TYPE_ID, b.address_of(r)};
    }
    // The length is passed explicitly because the blob contains zero bytes, at which a plain C
    // string would end.
    return std::string(b.begin(), b.used());
}

// Built on the first call and kept, so both loading benchmarks read identical compressed bytes and
// neither times the compression.
const std::string &stored_walk()
{
    static const std::string stored = [] {
        const std::string blob = walk_blob();
        // Compression needs room before its result size is known, so the string starts at twice
        // the blob plus 100 bytes and is then cut to the count compress_block returns.
        std::string s(2 * blob.size() + 100, '\0');
        s.resize(static_cast<size_t>(vko::compress_block(s.data(), static_cast<unsigned>(s.size()), blob.data(),
                                                         static_cast<int>(blob.size()))));
        return s;
    }();
    return stored;
}

void BM_LoadBlob(benchmark::State &state)
{
    const std::string &stored = stored_walk();
    for (auto _ : state) {
        vko::InplaceBlob blob = read_blob(stored.data(), stored.size(), "walk.blb");
        benchmark::DoNotOptimize(blob.begin());
    }
    // Counts compressed bytes, as the zlib benchmark below does, so the two rates can be compared
    // directly.
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(stored.size()));
}
BENCHMARK(BM_LoadBlob);

void BM_LoadBlobZlibUncompress(benchmark::State &state)
{
    const std::string &stored = stored_walk();
    uint32_t size;
    // The last four bytes of the stored data hold the inflated size. They are copied with memcpy
    // because their position need not be aligned for a uint32_t.
    std::memcpy(&size, stored.data() + stored.size() - 4, 4);
    for (auto _ : state) {
        std::unique_ptr<char[]> out(new char[size]);
        // Set again on every pass, because uncompress takes the capacity of the output in this
        // variable and overwrites it with the number of bytes written.
        uLongf length = size;
        uncompress(reinterpret_cast<Bytef *>(out.get()), &length, reinterpret_cast<const Bytef *>(stored.data()),
                   static_cast<uLong>(stored.size() - 4));
        benchmark::DoNotOptimize(out.get());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(stored.size()));
}
BENCHMARK(BM_LoadBlobZlibUncompress);

// Channels of one kind for 60 bones, in a loaded blob, and the same keys
// in plain vectors.
template <class Channel> struct Bones {
    using Key = typename Channel::KeyType;
    // Owns the memory that the channel pointers below point into, so it must live as long as they
    // are used. It is also handed to each sample call.
    vko::InplaceBlob space;
    std::vector<const Channel *> channels;
    std::vector<std::vector<Key>> plain;
    std::vector<float> times;

    // Builds the keys in a temporary buffer, copies that into the blob, and only then turns
    // offsets into pointers. The maker is a plain function pointer, so the lambdas passed in
    // cannot capture anything.
    explicit Bones(Key (*make)(int bone, int k))
    {
        vko::InplaceBuffer buffer(AnimationBlob::TYPE_TAG, 0, 1 << 20);
        std::vector<uint32_t> offsets;
        for (int i = 0; i < BONES; ++i) {
            auto *c = new (buffer.allocate(sizeof(Channel), 4)) Channel{};
            Key *keys = c->allocate(POSITION_KEYS, buffer);
            plain.emplace_back();
            // Each key is made once and written to both places, so the channel and the plain loop
            // search exactly the same values.
            for (int k = 0; k < POSITION_KEYS; ++k)
                plain.back().push_back(keys[k] = make(i, k));
            // Offsets are kept rather than pointers, since the channel will be read from the blob
            // and not from this buffer.
            offsets.push_back(buffer.address_of(c));
        }
        space = vko::InplaceBlob(buffer.begin(), buffer.used());
        for (uint32_t offset : offsets)
            channels.push_back(static_cast<const Channel *>(space.resolve(offset)));
        // The times run from 0 to 2.997, while keys spaced 1/28 apart run from 0 to 84 / 28 = 3.
        // Every time therefore falls between two keys, and the branches for times outside the keys
        // are not taken in these runs.
        for (int t = 0; t < TIMES; ++t)
            times.push_back(3.0f * t / TIMES);
    }
};

template <class Key> size_t upper(const std::vector<Key> &keys, float t)
{
    return static_cast<size_t>(std::upper_bound(keys.begin(), keys.end(), t,
                                                [](float v, const Key &k) { return v < k.time; }) -
                               keys.begin());
}

// Needs hi between 1 and size - 1. The search then guarantees that the earlier key is at or before
// t and the later one after it, so the divisor is positive. For t = 0.05 and hi = 2 this gives
// 0.05 * 28 - 1 = 0.4.
template <class Key> float fraction(const std::vector<Key> &keys, size_t hi, float t)
{
    return (t - keys[hi - 1].time) / (keys[hi].time - keys[hi - 1].time);
}

Vector3 plain_sample(const std::vector<SampledPositionKey> &keys, float t)
{
    const size_t hi = upper(keys, t);
    // Outside the keys the nearest end key is held. The vector must not be empty, since key 0 is
    // read when the search returns 0.
    if (hi == 0 || hi == keys.size())
        return keys[hi == 0 ? 0 : hi - 1].value;
    const float s = fraction(keys, hi, t);
    return keys[hi - 1].value * (1 - s) + keys[hi].value * s;
}

GQuat plain_sample(const std::vector<SampledRotationKey> &keys, float t)
{
    const size_t hi = upper(keys, t);
    if (hi == 0 || hi == keys.size())
        return keys[hi == 0 ? 0 : hi - 1].value;
    GQuat q;
    q.slerp(keys[hi - 1].value, keys[hi].value, fraction(keys, hi, t));
    return q;
}

template <class V> V hermite(const V &a, const V &b, const V &c, const V &d, float s)
{
    const float s2 = s * s, s3 = s2 * s;
    return b * (2 * s3 - 3 * s2 + 1) + (c - a) * (0.5f * (s3 - 2 * s2 + s)) + (d - b) * (0.5f * (s3 - s2)) +
           c * (3 * s2 - 2 * s3);
}

template <class Key> auto plain_hermite(const std::vector<Key> &keys, float t)
{
    const size_t hi = upper(keys, t);
    const size_t last = keys.size() - 1;
    if (hi == 0 || hi == keys.size())
        return key_value(keys[hi == 0 ? 0 : last]);
    const size_t lo = hi - 1;
    // In the first and last segments the missing outer neighbour is replaced by the end key
    // itself, so the slope there is half the difference across that one segment.
    auto v = hermite(key_value(keys[lo ? lo - 1 : 0]), key_value(keys[lo]), key_value(keys[hi]),
                     key_value(keys[std::min(hi + 1, last)]), fraction(keys, hi, t));
    // A weighted sum of unit quaternions is not of unit length, so rotations are scaled back. For
    // positions this branch is discarded at compile time.
    if constexpr (std::is_same_v<decltype(v), GQuat>)
        v = v * (1.0f / v.length()); // keys of one sign: no chain to align
    return v;
}

// These overloads give the Hermite keys the same name as the sampled ones, so the benchmark
// template picks the right loop from the key type alone.
Vector3 plain_sample(const std::vector<HermitePositionKey> &k, float t) { return plain_hermite(k, t); }
Vector3 plain_sample(const std::vector<PackedHermitePositionKey> &k, float t) { return plain_hermite(k, t); }
GQuat plain_sample(const std::vector<HermiteRotationKey> &k, float t) { return plain_hermite(k, t); }
GQuat plain_sample(const std::vector<PackedHermiteRotationKey> &k, float t) { return plain_hermite(k, t); }

// Declared without a general body: each channel kind needs its own specialization that says how
// its keys are made.
template <class Channel> Bones<Channel> &bones();

template <> Bones<SampledPositionData> &bones()
{
    // Static, so the set is built once and shared by both benchmarks of the kind, outside their
    // timed loops.
    static Bones<SampledPositionData> b(
        [](int i, int k) -> SampledPositionKey { return {k / 28.0f, Vector3(k * 0.5f, i, std::sin(k * 0.1f)), 0, {}}; });
    return b;
}
template <> Bones<SampledRotationData> &bones()
{
    static Bones<SampledRotationData> b(
        [](int i, int k) -> SampledRotationKey { return {k / 28.0f, turn(0.05f * k, 0.1f * i), 0, {}}; });
    return b;
}
template <> Bones<HermitePositionData> &bones()
{
    static Bones<HermitePositionData> b(
        [](int i, int k) -> HermitePositionKey { return {k / 28.0f, Vector3(k * 0.5f, i, std::sin(k * 0.1f))}; });
    return b;
}
template <> Bones<HermiteRotationData> &bones()
{
    static Bones<HermiteRotationData> b(
        [](int i, int k) -> HermiteRotationKey { return {k / 28.0f, turn(0.05f * k, 0.1f * i)}; });
    return b;
}
template <> Bones<PackedHermitePositionData> &bones()
{
    // The plain vectors hold packed keys too, so the plain loop also pays for unpacking them
    // through key_value.
    static Bones<PackedHermitePositionData> b([](int i, int k) -> PackedHermitePositionKey {
        PackedHermitePositionKey key{k / 28.0f, 0, 0, 0, 0};
        uint16_t u[3];
        pack_position(Vector3(k * 0.5f, static_cast<float>(i), std::sin(k * 0.1f)), u);
        key.x = u[0];
        key.y = u[1];
        key.z = u[2];
        return key;
    });
    return b;
}
template <> Bones<PackedHermiteRotationData> &bones()
{
    static Bones<PackedHermiteRotationData> b([](int i, int k) -> PackedHermiteRotationKey {
        return {k / 28.0f, pack_rotation(turn(0.05f * k, 0.1f * i))};
    });
    return b;
}

template <class Channel> void BM_Sample(benchmark::State &state)
{
    Bones<Channel> &b = bones<Channel>();
    for (auto _ : state) {
        for (float t : b.times) {
            for (const Channel *c : b.channels)
                benchmark::DoNotOptimize(c->sample(t, b.space));
        }
    }
    // One item is one bone sampled at one time, so each pass counts 60 * 1,000 = 60,000 items.
    state.SetItemsProcessed(state.iterations() * BONES * TIMES);
}

template <class Channel> void BM_SamplePlainLoop(benchmark::State &state)
{
    Bones<Channel> &b = bones<Channel>();
    for (auto _ : state) {
        for (float t : b.times) {
            for (const auto &keys : b.plain)
                benchmark::DoNotOptimize(plain_sample(keys, t));
        }
    }
    state.SetItemsProcessed(state.iterations() * BONES * TIMES);
}

// Registers the channel and its plain loop next to each other. The second line has no semicolon
// because the use of the macro supplies it.
#define VKO_SAMPLE_PAIR(Channel)                                                                                   \
    BENCHMARK_TEMPLATE(BM_Sample, Channel);                                                                        \
    BENCHMARK_TEMPLATE(BM_SamplePlainLoop, Channel)

VKO_SAMPLE_PAIR(SampledPositionData);
VKO_SAMPLE_PAIR(SampledRotationData);
VKO_SAMPLE_PAIR(HermitePositionData);
VKO_SAMPLE_PAIR(HermiteRotationData);
VKO_SAMPLE_PAIR(PackedHermitePositionData);
VKO_SAMPLE_PAIR(PackedHermiteRotationData);

} // namespace

// Defines main, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
