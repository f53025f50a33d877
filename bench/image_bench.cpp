// Decoding of a 2048 x 2048 image into 32-bit ARGB (format 11): Targa files
// (32 and 24 bits, bottom row first as most tools write them) by our parser
// and by stb_image, DXT1 and DXT5 DDS files by our parser and the same
// blocks by libsquish. Every run allocates its output, as stb_image does.
// Debian builds libsquish with OpenMP; it runs on one thread here, as ours
// does. stb_image gives its pixels in RGBA order, so its side swaps red and
// blue into the same ARGB values ours writes, and both outputs are checked
// to be equal. Throughput is counted in pixels.

#include "veskox/files/archive.h"
#include "veskox/files/datastore.h"
#include "veskox/image/ddsimageparser.h"
#include "veskox/image/targaimageparser.h"

#include <benchmark/benchmark.h>
#include <omp.h>
#include <squish.h>
#include <stb_image.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr uint32_t SIDE = 2048;
constexpr int64_t PIXELS = int64_t(SIDE) * SIDE;

// Smooth gradients with some noise, so that blocks are neither flat nor random.
std::vector<uint8_t> picture_rgba()
{
    std::vector<uint8_t> out(size_t(PIXELS) * 4);
    uint32_t seed = 12345;
    for (uint32_t y = 0; y < SIDE; ++y) {
        for (uint32_t x = 0; x < SIDE; ++x) {
            seed = seed * 1664525 + 1013904223;
            uint8_t *p = &out[(size_t(y) * SIDE + x) * 4];
            p[0] = uint8_t(x / 8 + (seed >> 28));
            p[1] = uint8_t(y / 8 + (seed >> 24 & 15));
            p[2] = uint8_t((x + y) / 16);
            p[3] = uint8_t(255 - x / 16);
        }
    }
    return out;
}

std::string targa_file(uint8_t depth)
{
    const std::vector<uint8_t> rgba = picture_rgba();
    std::string out = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, char(SIDE & 255), char(SIDE >> 8), char(SIDE & 255),
                       char(SIDE >> 8), char(depth), char(depth == 32 ? 8 : 0)};
    for (size_t i = 0; i < size_t(PIXELS); ++i) {
        out += {char(rgba[4 * i + 2]), char(rgba[4 * i + 1]), char(rgba[4 * i])};
        if (depth == 32)
            out += char(rgba[4 * i + 3]);
    }
    return out;
}

std::vector<uint8_t> blocks(int flags)
{
    std::vector<uint8_t> rgba = picture_rgba();
    std::vector<uint8_t> out(size_t(squish::GetStorageRequirements(SIDE, SIDE, flags)));
    squish::CompressImage(rgba.data(), SIDE, SIDE, out.data(), flags | squish::kColourRangeFit);
    return out;
}

void put32(std::string &out, uint32_t v)
{
    for (int k = 0; k < 4; ++k)
        out += char(v >> (8 * k));
}

std::string dds_file(const char *code, const std::vector<uint8_t> &data)
{
    std::string out = "DDS ";
    for (uint32_t v : {124u, 0x81007u, SIDE, SIDE, uint32_t(data.size()), 0u, 1u})
        put32(out, v);
    out.append(44, '\0');
    const uint32_t four_cc = uint32_t(code[0]) | uint32_t(code[1]) << 8 | uint32_t(code[2]) << 16 |
                             uint32_t(code[3]) << 24;
    for (uint32_t v : {32u, 4u, four_cc, 0u, 0u, 0u, 0u, 0u, 0x1000u, 0u, 0u, 0u, 0u})
        put32(out, v);
    return out.append(data.begin(), data.end());
}

vko::Archive archive_over(const std::string &file)
{
    return vko::Archive("bench", new vko::ConstMemoryDataStore(file.data(), uint32_t(file.size()), false), 0,
                        file.size(), false);
}

template <class Parser> void parse(benchmark::State &state, const std::string &file)
{
    for (auto _ : state) {
        Parser parser(archive_over(file));
        parser.open();
        std::unique_ptr<uint8_t[]> pixels(new uint8_t[size_t(PIXELS) * 4]);
        parser.read(pixels.get(), nullptr, vko::ImageInfo{11, SIDE, SIDE, SIDE * 4, 0});
        benchmark::DoNotOptimize(pixels.get());
    }
    state.SetItemsProcessed(state.iterations() * PIXELS);
}

// RGBA bytes into format 11's little-endian ARGB: red and blue trade places.
void swap_red_blue(stbi_uc *pixels)
{
    for (size_t i = 0; i < size_t(PIXELS); ++i)
        std::swap(pixels[4 * i], pixels[4 * i + 2]);
}

void stb_load(benchmark::State &state, const std::string &file)
{
    std::vector<uint8_t> last;
    for (auto _ : state) {
        int width, height, channels;
        stbi_uc *pixels = stbi_load_from_memory(reinterpret_cast<const stbi_uc *>(file.data()), int(file.size()),
                                                &width, &height, &channels, 4);
        if (!pixels)
            std::abort();
        swap_red_blue(pixels);
        benchmark::DoNotOptimize(pixels);
        state.PauseTiming();
        last.assign(pixels, pixels + PIXELS * 4);
        state.ResumeTiming();
        stbi_image_free(pixels);
    }
    // Ours reads the same file into the same values.
    vko::TargaImageParser parser(archive_over(file));
    parser.open();
    std::vector<uint8_t> ours(size_t(PIXELS) * 4);
    parser.read(ours.data(), nullptr, vko::ImageInfo{11, SIDE, SIDE, SIDE * 4, 0});
    if (ours != last)
        std::abort();
    state.SetItemsProcessed(state.iterations() * PIXELS);
}

void squish_decompress(benchmark::State &state, const std::vector<uint8_t> &data, int flags)
{
    omp_set_num_threads(1);
    for (auto _ : state) {
        std::unique_ptr<uint8_t[]> pixels(new uint8_t[size_t(PIXELS) * 4]);
        squish::DecompressImage(pixels.get(), SIDE, SIDE, data.data(), flags);
        benchmark::DoNotOptimize(pixels.get());
    }
    state.SetItemsProcessed(state.iterations() * PIXELS);
}

const std::string &targa32() { static const std::string file = targa_file(32); return file; }
const std::string &targa24() { static const std::string file = targa_file(24); return file; }
const std::vector<uint8_t> &dxt1() { static const std::vector<uint8_t> b = blocks(squish::kDxt1); return b; }
const std::vector<uint8_t> &dxt5() { static const std::vector<uint8_t> b = blocks(squish::kDxt5); return b; }

void BM_Targa32_Ours(benchmark::State &state) { parse<vko::TargaImageParser>(state, targa32()); }
void BM_Targa32_StbImage(benchmark::State &state) { stb_load(state, targa32()); }
void BM_Targa24_Ours(benchmark::State &state) { parse<vko::TargaImageParser>(state, targa24()); }
void BM_Targa24_StbImage(benchmark::State &state) { stb_load(state, targa24()); }

void BM_DXT1_Ours(benchmark::State &state)
{
    static const std::string file = dds_file("DXT1", dxt1());
    parse<vko::DDSImageParser>(state, file);
}
void BM_DXT1_Squish(benchmark::State &state) { squish_decompress(state, dxt1(), squish::kDxt1); }

void BM_DXT5_Ours(benchmark::State &state)
{
    static const std::string file = dds_file("DXT5", dxt5());
    parse<vko::DDSImageParser>(state, file);
}
void BM_DXT5_Squish(benchmark::State &state) { squish_decompress(state, dxt5(), squish::kDxt5); }

} // namespace

BENCHMARK(BM_Targa32_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Targa32_StbImage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Targa24_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Targa24_StbImage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DXT1_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DXT1_Squish)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DXT5_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DXT5_Squish)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
