// Conversion of a 4096 x 4096 image between 32-bit ARGB (format 11) and the
// 16-bit layouts 565, 1555 and 4444 (formats 3, 5, 7) and 24-bit RGB
// (format 9), both ways: ours, the
// per-channel table path every pair had before the common pairs were
// specialised, and pixman's SRC composite of the same pixels beside them.
// pixman shifts where ours rescales by the 16.16 step, so the two outputs
// are checked against each other to within one level per channel. The aim
// is to stay within 1.0x of pixman. Throughput is counted in pixels.

#include "veskox/image/convertimage.h"
#include "veskox/image/pixelformat.h"

#include <benchmark/benchmark.h>
#include <pixman.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr uint32_t SIDE = 4096;
constexpr size_t PIXELS = size_t(SIDE) * SIDE;

struct Layout {
    uint32_t format;
    pixman_format_code_t pixman;
};
constexpr Layout ARGB8888{vko::PIXEL_FORMAT_A8R8G8B8, PIXMAN_a8r8g8b8};
constexpr Layout LAYOUTS[] = {{vko::PIXEL_FORMAT_R5G6B5, PIXMAN_r5g6b5},
                              {5, PIXMAN_a1r5g5b5},
                              {7, PIXMAN_a4r4g4b4},
                              {vko::PIXEL_FORMAT_R8G8B8, PIXMAN_r8g8b8}};

// Noise over gradients, every alpha among them.
const std::vector<uint8_t> &source_pixels(const Layout &layout)
{
    static std::vector<uint8_t> argb, by_format[vko::PIXEL_FORMAT_COUNT];
    if (argb.empty()) {
        argb.resize(PIXELS * 4);
        uint32_t seed = 99;
        for (size_t i = 0; i < PIXELS; ++i) {
            seed = seed * 1664525 + 1013904223;
            const uint32_t x = uint32_t(i % SIDE), y = uint32_t(i / SIDE);
            const uint32_t v = (seed >> 24) << 24 | ((x / 16 + (seed & 15)) & 255) << 16 | (y / 16 & 255) << 8 |
                               ((x + y) / 32 & 255);
            for (int k = 0; k < 4; ++k)
                argb[4 * i + k] = uint8_t(v >> (8 * k));
        }
    }
    if (layout.format == ARGB8888.format)
        return argb;
    std::vector<uint8_t> &out = by_format[layout.format];
    if (out.empty()) {
        out.resize(PIXELS * vko::bytes_per_pixel(layout.format));
        vko::convert_image(argb.data(), out.data(), ARGB8888.format, layout.format, SIDE, SIDE);
    }
    return out;
}

pixman_image_t *image_over(const Layout &layout, const void *pixels)
{
    const int stride = int(SIDE * vko::bytes_per_pixel(layout.format));
    return pixman_image_create_bits(layout.pixman, int(SIDE), int(SIDE),
                                    static_cast<uint32_t *>(const_cast<void *>(pixels)), stride);
}

void pixman_convert(const Layout &from, const Layout &to, const void *in, void *out)
{
    pixman_image_t *source = image_over(from, in);
    pixman_image_t *destination = image_over(to, out);
    pixman_image_composite32(PIXMAN_OP_SRC, source, nullptr, destination, 0, 0, 0, 0, 0, 0, int(SIDE), int(SIDE));
    pixman_image_unref(source);
    pixman_image_unref(destination);
}

uint32_t pixel(const std::vector<uint8_t> &image, uint32_t bytes, size_t i)
{
    uint32_t v = 0;
    for (uint32_t k = 0; k < bytes; ++k)
        v |= uint32_t(image[i * bytes + k]) << (8 * k);
    return v;
}

// Both sides wrote the same picture: every channel within one level.
void check_same_picture(const Layout &to, const std::vector<uint8_t> &ours, const std::vector<uint8_t> &peer)
{
    const vko::PixelFormat &format = vko::pixel_format(to.format);
    for (size_t i = 0; i < PIXELS; i += 97) {
        const uint32_t a = pixel(ours, format.bytes_per_pixel, i), b = pixel(peer, format.bytes_per_pixel, i);
        for (const vko::PixelChannel &c : format.channels) {
            const int mask = c.levels - 1;
            if (c.levels && std::abs(int(a >> c.shift & mask) - int(b >> c.shift & mask)) > 1) {
                std::fprintf(stderr, "format %u pixel %zu: ours %08x, pixman %08x\n", to.format, i, a, b);
                std::abort();
            }
        }
    }
}

enum class Side { OURS, TABLES, PIXMAN };

void convert(Side side, const Layout &from, const Layout &to, const std::vector<uint8_t> &in, std::vector<uint8_t> &out)
{
    switch (side) {
    case Side::OURS: vko::convert_image(in.data(), out.data(), from.format, to.format, SIDE, SIDE); break;
    case Side::TABLES: vko::image_detail::rescale_by_tables(in.data(), out.data(), from.format, to.format, PIXELS); break;
    case Side::PIXMAN: pixman_convert(from, to, in.data(), out.data()); break;
    }
}

// range(0): which other layout; range(1): 0 from 32 bits into it, 1 back.
template <Side SIDE_> void BM_Convert(benchmark::State &state)
{
    const Layout &small = LAYOUTS[state.range(0)];
    const Layout &from = state.range(1) ? small : ARGB8888, &to = state.range(1) ? ARGB8888 : small;
    const std::vector<uint8_t> &in = source_pixels(from);
    std::vector<uint8_t> out(PIXELS * vko::bytes_per_pixel(to.format)), peer(out.size());
    for (auto _ : state) {
        convert(SIDE_, from, to, in, out);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    convert(SIDE_ == Side::PIXMAN ? Side::OURS : Side::PIXMAN, from, to, in, peer);
    check_same_picture(to, SIDE_ == Side::PIXMAN ? peer : out, SIDE_ == Side::PIXMAN ? out : peer);
    state.SetItemsProcessed(state.iterations() * int64_t(PIXELS));
    state.SetLabel(std::to_string(from.format) + " to " + std::to_string(to.format));
}

void pairs(benchmark::internal::Benchmark *b)
{
    for (int back : {0, 1})
        for (int layout = 0; layout < int(std::size(LAYOUTS)); ++layout)
            b->Args({layout, back});
}

BENCHMARK(BM_Convert<Side::OURS>)->Name("BM_Convert_Ours")->Apply(pairs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Convert<Side::TABLES>)->Name("BM_Convert_Tables")->Apply(pairs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Convert<Side::PIXMAN>)->Name("BM_Convert_Pixman")->Apply(pairs)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
