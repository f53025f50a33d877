// Saved body states (147 bits each: flags, quantised position, rotation and
// velocities) packed and read back, against a plain byte-aligned writer and
// reader of the same fields.

#include "network/packer.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

// Two benchmarks share one set of random body states, built once. The bit-packed one sends each
// state through pack, then takes it back through unpack. The plain one does the same with
// write_plain and read_plain on a byte buffer. Neither format stores tags or lengths, so each
// reader must take the fields in exactly the order and widths its writer used.
constexpr size_t STATES = 1000000;

struct BodyState {
    vko::Vector3 position, linear, angular;
    vko::GQuat rotation;
    bool enabled = true, awake = true;
    uint8_t motion = 1;
};

const std::vector<BodyState> &states()
{
    // Built on the first call, which both benchmarks make before their timing loops. The fixed
    // seed makes both work on the same values.
    static const std::vector<BodyState> all = [] {
        std::mt19937 random(5);
        std::uniform_real_distribution<float> any(-1000.0f, 1000.0f);
        std::vector<BodyState> v(STATES);
        for (BodyState &s : v) {
            s.position = {any(random), any(random), any(random)};
            s.linear = {any(random), any(random), any(random)};
            // Dividing by 100 brings angular velocities into -10 to 10, against -1000 to 1000 for
            // the linear ones.
            s.angular = {any(random) / 100, any(random) / 100, any(random) / 100};
            vko::GQuat q(any(random), any(random), any(random), any(random));
            // Scaled to unit length, since four independent random components are not a rotation
            // by themselves.
            s.rotation = q * (1.0f / q.length());
        }
        return v;
    }();
    return all;
}

void pack(vko::Packer &p, const BodyState &s)
{
    p.write_bits(s.enabled, 1);
    p.write_bits(s.awake, 1);
    // Two bits hold 0 to 3, so a larger motion value would not survive the round trip.
    p.write_bits(s.motion, 2);
    for (float c : {s.position.x, s.position.y, s.position.z})
        vko::POSITION_QUANTISER.write(p, c);
    p.write_bits(vko::quantise_rotation(s.rotation), vko::ROTATION_BITS);
    for (float c : {s.linear.x, s.linear.y, s.linear.z})
        vko::VELOCITY_QUANTISER.write(p, c);
    for (float c : {s.angular.x, s.angular.y, s.angular.z})
        vko::ANGULAR_VELOCITY_QUANTISER.write(p, c);
}

BodyState unpack(vko::BitReader &r)
{
    BodyState s;
    s.enabled = r.read_bits(1);
    s.awake = r.read_bits(1);
    s.motion = static_cast<uint8_t>(r.read_bits(2));
    // Braces evaluate their elements left to right, so x, y and z leave the stream in the order
    // pack wrote them. Function call arguments would not promise that.
    s.position = {vko::POSITION_QUANTISER.read(r), vko::POSITION_QUANTISER.read(r), vko::POSITION_QUANTISER.read(r)};
    s.rotation = vko::dequantise_rotation(r.read_bits(vko::ROTATION_BITS));
    s.linear = {vko::VELOCITY_QUANTISER.read(r), vko::VELOCITY_QUANTISER.read(r), vko::VELOCITY_QUANTISER.read(r)};
    s.angular = {vko::ANGULAR_VELOCITY_QUANTISER.read(r), vko::ANGULAR_VELOCITY_QUANTISER.read(r),
                 vko::ANGULAR_VELOCITY_QUANTISER.read(r)};
    return s;
}

// Three flag bytes and 13 four-byte floats: 3 + 4 * 13 = 55 bytes a state.
constexpr size_t PLAIN_SIZE = 3 + 4 * (3 + 4 + 3 + 3);

uint8_t *write_plain(uint8_t *out, const BodyState &s)
{
    *out++ = s.enabled;
    *out++ = s.awake;
    *out++ = s.motion;
    for (const void *field : {static_cast<const void *>(&s.position), static_cast<const void *>(&s.rotation),
                              static_cast<const void *>(&s.linear), static_cast<const void *>(&s.angular)}) {
        // The rotation has four floats, the other fields three.
        const size_t n = field == &s.rotation ? 16 : 12;
        std::memcpy(out, field, n);
        out += n;
    }
    return out;
}

// The offsets follow write_plain's field order after the three bytes: position 0, rotation 12,
// linear 28, angular 40, end 52.
const uint8_t *read_plain(const uint8_t *in, BodyState &s)
{
    s.enabled = *in++;
    s.awake = *in++;
    s.motion = *in++;
    std::memcpy(&s.position, in, 12);
    std::memcpy(&s.rotation, in + 12, 16);
    std::memcpy(&s.linear, in + 28, 12);
    std::memcpy(&s.angular, in + 40, 12);
    return in + 52;
}

void BM_PackAndRead(benchmark::State &state)
{
    const std::vector<BodyState> &all = states();
    // 1,000,000 * 147 / 8 is 18,375,000 bytes, plus one. The 147 must follow any change to the
    // widths in pack.
    vko::Packer packer(STATES * 147 / 8 + 1);
    for (auto _ : state) {
        packer.clear();
        for (const BodyState &s : all)
            pack(packer, s);
        vko::BitReader reader(packer.data(), packer.size());
        float sum = 0;
        for (size_t i = 0; i < STATES; ++i)
            sum += unpack(reader).position.x;
        benchmark::DoNotOptimize(sum);
    }
    state.counters["bytes"] = static_cast<double>(packer.size());
}
BENCHMARK(BM_PackAndRead)->Unit(benchmark::kMillisecond);

void BM_PlainWriteAndRead(benchmark::State &state)
{
    const std::vector<BodyState> &all = states();
    // Sized for exactly one pass, 55,000,000 bytes; write_plain checks no bounds, so PLAIN_SIZE
    // must match what it writes.
    std::vector<uint8_t> buffer(STATES * PLAIN_SIZE);
    for (auto _ : state) {
        uint8_t *out = buffer.data();
        for (const BodyState &s : all)
            out = write_plain(out, s);
        const uint8_t *in = buffer.data();
        float sum = 0;
        BodyState s;
        for (size_t i = 0; i < STATES; ++i) {
            in = read_plain(in, s);
            sum += s.position.x;
        }
        benchmark::DoNotOptimize(sum);
        benchmark::ClobberMemory();
    }
    state.counters["bytes"] = static_cast<double>(buffer.size());
}
BENCHMARK(BM_PlainWriteAndRead)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
