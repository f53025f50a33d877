// Billboard and trail generation of 16,000 particles with four copied
// channels (float4, float, float2, float3), through the producer's fill as
// the device asks for it, against a straightforward structure-of-arrays
// loop written with Eigen that computes the same corners, texture
// coordinates, faded colours and copies into arrays of its own. Both count
// the bytes of the vertices they make.

#include "veskox/math/vector2.h"
#include "veskox/device/renderdevice.h"
#include "veskox/device/renderdeviceresourceinterface.h"
#include "veskox/device/vertexstream.h"
#include "veskox/math/vector3.h"
#include "veskox/render/billboardproducer.h"

#include <Eigen/Core>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace {

// Each particle gives one quad, so the billboards come to 64,000 vertices. Trails use the same
// particles but make 2,000 * 7 = 14,000 quads, or 56,000 vertices.
constexpr uint32_t PARTICLES = 16000;
constexpr int32_t TRAIL_LENGTH = 8; // 2,000 trails of 7 segments
// In order: the distance where fading in starts, its length, the distance where fading out starts,
// and its length. Particles are fully visible between 60 and 400.
constexpr float FADE[4] = {10, 50, 400, 200};

using Matrix1X = Eigen::Matrix<float, 1, Eigen::Dynamic>;
using Colors = Eigen::Matrix<uint32_t, 1, Eigen::Dynamic>;

// The particles once, in the two layouts.
struct Particles {
    // One column per particle. Eigen stores columns contiguously by default, which lets Stream
    // copy a whole column with a single memcpy.
    Eigen::Matrix3Xf position{3, PARTICLES};
    Eigen::Matrix2Xf size{2, PARTICLES}, uv_first{2, PARTICLES}, uv_opposite{2, PARTICLES}, pivot{2, PARTICLES};
    Eigen::Matrix2Xf width{2, PARTICLES};
    Eigen::Matrix3Xf side{3, PARTICLES};
    Colors color{1, PARTICLES};
    // the copied channels
    Eigen::Matrix4Xf c4{4, PARTICLES};
    Matrix1X c1{1, PARTICLES};
    Eigen::Matrix2Xf c2{2, PARTICLES};
    Eigen::Matrix3Xf c3{3, PARTICLES};

    Particles()
    {
        // The fixed seed gives the same particles in every run, so results from different runs
        // measure the same work.
        std::mt19937 random(63);
        std::uniform_real_distribution<float> any(-300, 300), positive(1, 20), unit(0, 1);
        for (uint32_t i = 0; i < PARTICLES; ++i) {
            position.col(i) << any(random), any(random), any(random);
            size.col(i) << positive(random), positive(random);
            uv_first.col(i) << unit(random), unit(random);
            uv_opposite.col(i) << unit(random), unit(random);
            pivot.col(i) << unit(random), unit(random);
            // Only the first component is used as the trail's width by the Eigen loop. The second
            // is there because the stream declares two floats.
            width.col(i) << positive(random), 0;
            // Unit length, so that a trail's width depends only on the width value and not on this
            // vector.
            side.col(i) = Eigen::Vector3f(any(random), any(random), any(random)).normalized();
            color(i) = static_cast<uint32_t>(random());
            c4.col(i) << any(random), any(random), any(random), any(random);
            c1(i) = any(random);
            c2.col(i) << any(random), any(random);
            c3.col(i) << any(random), any(random), any(random);
        }
    }
};

const Particles &particles()
{
    static const Particles p;
    return p;
}

// Each pair is the element type followed by the semantic. The types 1 to 4 here stand for that
// many floats, which matches the byte counts written in Stream.
const std::vector<vko::ChannelDescriptor> COPIED = {{4, 15}, {1, 9}, {2, 8}, {3, 2}};

// The interleaved stream the visualizers would write.
struct Stream {
    // The order of these members matters: the byte array is sized from the channels, and the
    // vertex stream is then built on both.
    std::vector<vko::ChannelDescriptor> channels;
    std::vector<uint8_t> bytes;
    vko::VertexStream stream;

    explicit Stream(bool trail)
        : channels(declaration(trail)), bytes(vko::vertex_size(channels) * PARTICLES),
          stream(channels, bytes.data(), PARTICLES)
    {
        const Particles &p = particles();
        for (uint32_t i = 0; i < PARTICLES; ++i) {
            put(40, i, p.position.col(i).data(), 12);
            // Trails and billboards differ in two channels: width and side for trails, size and
            // pivot for billboards. These choices must agree with declaration, or the semantic
            // looked up would not be in the stream.
            put(trail ? 49 : 41, i, trail ? p.width.col(i).data() : p.size.col(i).data(), 8);
            put(42, i, p.uv_first.col(i).data(), 8);
            put(43, i, p.uv_opposite.col(i).data(), 8);
            put(trail ? 46 : 48, i, trail ? p.side.col(i).data() : p.pivot.col(i).data(), trail ? 12 : 8);
            put(5, i, &p.color(i), 4);
            put(15, i, p.c4.col(i).data(), 16);
            put(9, i, &p.c1(i), 4);
            put(8, i, p.c2.col(i).data(), 8);
            put(2, i, p.c3.col(i).data(), 12);
        }
    }

    static std::vector<vko::ChannelDescriptor> declaration(bool trail)
    {
        std::vector<vko::ChannelDescriptor> d = {{3, 40}, {2, trail ? 49u : 41u}, {2, 42}, {2, 43}};
        d.push_back(trail ? vko::ChannelDescriptor{3, 46} : vko::ChannelDescriptor{2, 48});
        d.push_back({5, 5});
        d.insert(d.end(), COPIED.begin(), COPIED.end());
        return d;
    }

    // Copies raw bytes to the element's place in the interleaved stream. The caller's size must
    // match the declared type. The channel is looked up on each call, which is acceptable because
    // filling is not timed.
    void put(uint32_t semantic, uint32_t i, const void *value, size_t size)
    {
        std::memcpy(stream.channel(semantic).element(i), value, size);
    }
};

void producer_fill(benchmark::State &state, int32_t type)
{
    vko::RenderDeviceResourceInterface resources;
    vko::NilRenderDevice device;
    // Type 6 is the trail type, and it decides which of the two layouts the stream is given. The
    // stream is declared before the producer, so it is destroyed after it.
    Stream stream(type == 6);
    vko::BillboardKey key;
    key.textures.assign(4, nullptr);
    key.billboard_type = type;
    key.channels = stream.channels;
    key.trail_length = TRAIL_LENGTH;
    key.fade_in_start = FADE[0];
    key.fade_in_length = FADE[1];
    key.fade_out_start = FADE[2];
    key.fade_out_length = FADE[3];
    vko::BillboardProducer producer(key, &stream.stream);
    std::vector<vko::ChannelDescriptor> layout;
    uint32_t vertices = 0;
    // The producer reports its own vertex layout and vertex count, and the destination is sized
    // from these instead of from figures worked out here.
    producer.geometry().declaration(layout, vertices);
    std::vector<uint8_t> destination(vko::vertex_size(layout) * vertices);
    for (auto _ : state) {
        // Asks for the whole range in one call and reuses the buffer, so no allocation for the
        // output is timed.
        producer.geometry().fill(destination.data(), 0, vertices);
        benchmark::DoNotOptimize(destination.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(destination.size()));
}

// The peer's output: one array per channel, four entries per quad.
struct Corners {
    explicit Corners(Eigen::Index n)
        : position(3, n), uv(2, n), color(1, n), c4(4, n), c1(1, n), c2(2, n), c3(3, n)
    {
    }
    // One vertex takes 64 bytes: 12 + 8 + 4 + 16 + 4 + 8 + 12. That makes 4,096,000 bytes per pass
    // for the billboards and 3,584,000 for the trails.
    Eigen::Index bytes() const { return position.cols() * (12 + 8 + 4 + 16 + 4 + 8 + 12); }

    Eigen::Matrix3Xf position;
    Eigen::Matrix2Xf uv;
    Colors color;
    Eigen::Matrix4Xf c4;
    Matrix1X c1;
    Eigen::Matrix2Xf c2;
    Eigen::Matrix3Xf c3;

    // Copies the four passed-through channels of one particle to one vertex. It is called once for
    // each corner, so a quad repeats the data four times.
    void copy(const Particles &p, Eigen::Index from, Eigen::Index to)
    {
        c4.col(to) = p.c4.col(from);
        c1(to) = p.c1(from);
        c2.col(to) = p.c2.col(from);
        c3.col(to) = p.c3.col(from);
    }
};

float fade(float d)
{
    // At distance 35 the ramp in gives (35 - 10) / 50 = 0.5, and at 500 the ramp out gives 1 - 100
    // / 200 = 0.5. Below 10 the result is 0, and from 600 on it is 0 again.
    float k = d < FADE[0] ? 0.0f
              : d < FADE[0] + FADE[1] ? (d - FADE[0]) / FADE[1]
              : d > FADE[2] ? 1.0f - std::min(1.0f, (d - FADE[2]) / FADE[3])
                            : 1.0f;
    return std::clamp(k, 0.0f, 1.0f);
}

uint32_t faded(uint32_t color, float k)
{
    return (static_cast<uint32_t>(static_cast<float>(color >> 24) * k) << 24) | (color & 0xFFFFFFu);
}

void eigen_billboards(benchmark::State &state)
{
    const Particles &p = particles();
    Corners out(4 * PARTICLES);
    const Eigen::Vector3f a(1, 0, 0), b(0, 0, -1), eye(0, 0, 0);
    for (auto _ : state) {
        for (Eigen::Index i = 0; i < PARTICLES; ++i) {
            const Eigen::Vector3f pos = p.position.col(i);
            const float w = p.size(0, i), h = p.size(1, i);
            // The pivot is the fraction of the quad that lies before the particle. With width 10
            // and pivot 0.25, d is 2.5 and the quad reaches from -2.5 to 7.5 along a, so its full
            // width is still 10.
            const float d = w * p.pivot(0, i), e = h * p.pivot(1, i);
            const Eigen::Vector3f left = -d * a, right = (w - d) * a, low = -e * b, high = (h - e) * b;
            // The corners run left low, right low, left high, right high. The texture coordinates
            // below must keep this order.
            out.position.col(4 * i) = pos + left + low;
            out.position.col(4 * i + 1) = pos + right + low;
            out.position.col(4 * i + 2) = pos + left + high;
            out.position.col(4 * i + 3) = pos + right + high;
            const float ua = p.uv_first(0, i), va = p.uv_first(1, i);
            const float ub = p.uv_opposite(0, i), vb = p.uv_opposite(1, i);
            out.uv.col(4 * i) << ua, va;
            out.uv.col(4 * i + 1) << ub, va;
            out.uv.col(4 * i + 2) << ua, vb;
            out.uv.col(4 * i + 3) << ub, vb;
            // Computed once from the particle's own position, so all four corners fade alike even
            // on a large quad.
            const uint32_t color = faded(p.color(i), fade((pos - eye).norm()));
            for (Eigen::Index c = 0; c < 4; ++c) {
                out.color(4 * i + c) = color;
                out.copy(p, i, 4 * i + c);
            }
        }
        benchmark::DoNotOptimize(out.position.data());
        benchmark::DoNotOptimize(out.c4.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(out.bytes()));
}

void eigen_trails(benchmark::State &state)
{
    const Particles &p = particles();
    constexpr Eigen::Index segments = TRAIL_LENGTH - 1;
    const Eigen::Index trails = PARTICLES / TRAIL_LENGTH;
    Corners out(4 * trails * segments);
    const Eigen::Vector3f eye(0, 0, 0);
    for (auto _ : state) {
        for (Eigen::Index t = 0; t < trails; ++t) {
            for (Eigen::Index k = 1; k <= segments; ++k) {
                // j is the later particle of the segment and v the first of its four vertices. For
                // t = 1 and k = 1 they are 9 and 4 * 7 = 28. Since k starts at 1, the earlier
                // particle j - 1 always belongs to the same trail.
                const Eigen::Index j = t * TRAIL_LENGTH + k, v = 4 * (t * segments + k - 1);
                // Half the width to each side of the particle, so the two edge points lie exactly
                // one width apart.
                const Eigen::Vector3f h0 = p.side.col(j - 1) * (0.5f * p.width(0, j - 1));
                const Eigen::Vector3f h1 = p.side.col(j) * (0.5f * p.width(0, j));
                out.position.col(v) = p.position.col(j - 1) - h0;
                out.position.col(v + 1) = p.position.col(j - 1) + h0;
                out.position.col(v + 2) = p.position.col(j) - h1;
                out.position.col(v + 3) = p.position.col(j) + h1;
                // Both ends of a segment take their coordinates from the earlier particle: the
                // first pair gives the values at that end and the opposite pair those at the later
                // end.
                const float ua = p.uv_first(0, j - 1), va = p.uv_first(1, j - 1);
                const float ub = p.uv_opposite(0, j - 1), vb = p.uv_opposite(1, j - 1);
                out.uv.col(v) << ua, va;
                out.uv.col(v + 1) << ua, vb;
                out.uv.col(v + 2) << ub, va;
                out.uv.col(v + 3) << ub, vb;
                // The later particle's distance fades all four corners, although their base
                // colours come from two particles.
                const float f = fade((p.position.col(j) - eye).norm());
                for (Eigen::Index c = 0; c < 4; ++c) {
                    // The first two vertices sit at the earlier particle and the last two at the
                    // later one, so colours and copied channels follow the positions.
                    const Eigen::Index from = c < 2 ? j - 1 : j;
                    out.color(v + c) = faded(p.color(from), f);
                    out.copy(p, from, v + c);
                }
            }
        }
        benchmark::DoNotOptimize(out.position.data());
        benchmark::DoNotOptimize(out.c4.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(out.bytes()));
}

// These wrappers fix the type argument, so each case is registered and reported under a name of
// its own.
void BM_ProducerBillboards(benchmark::State &state) { producer_fill(state, 0); }
void BM_EigenBillboards(benchmark::State &state) { eigen_billboards(state); }
void BM_ProducerTrails(benchmark::State &state) { producer_fill(state, 6); }
void BM_EigenTrails(benchmark::State &state) { eigen_trails(state); }

BENCHMARK(BM_ProducerBillboards);
BENCHMARK(BM_EigenBillboards);
BENCHMARK(BM_ProducerTrails);
BENCHMARK(BM_EigenTrails);

} // namespace

BENCHMARK_MAIN();
