// Sequential reading of a compressed linear stream: through the block
// stream (plain and with its cache thread) against straight inflation of
// the same stored blocks, one after the other, into one buffer.

#include "veskox/files/archive.h"
#include "veskox/streaming/blockcompression.h"
#include "veskox/streaming/compressedstream.h"
#include "veskox/utility/criticalsection.h"
#include "veskox/files/datastore.h"
#include "veskox/streaming/linearfile.h"
#include "veskox/threads/threadmanager.h"

#include "../tests/support/linearpacker.h"

#include <benchmark/benchmark.h>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// Measures how fast a packed stream can be read back, with all three benchmarks sharing one data
// set that is generated and packed on first use. A table object opens an archive over those bytes
// and reads where each block lies; the stream benchmarks pass it to a compressed stream, while the
// direct one walks the blocks itself. Rates count unpacked bytes, so they compare directly.
constexpr size_t STREAM_BYTES = 32u << 20;

// Text-like data that packs at about the ratio of game data files.
const std::string &data_file()
{
    static const std::string bytes = [] {
        static const char *words[] = {"<unit name=\"", "tank", "\" position=\"", "1.5 0 -3.25", "\"/>\n",
                                      "wheel", "turret", "armour", "level_01", "<node>", "</node>\n"};
        // The fixed seed gives the same text in every run, so results can be compared between
        // runs.
        std::mt19937 rng(7);
        std::string stream;
        stream.reserve(STREAM_BYTES);
        while (stream.size() < STREAM_BYTES) {
            // The 11 is the number of entries in words and must change with the list.
            stream += words[rng() % 11];
            stream += std::to_string(rng() % 1000);
        }
        // The last piece may run past the end; the cut leaves exactly 512 pieces of 65,536 bytes,
        // which the read loop relies on.
        stream.resize(STREAM_BYTES);
        return vko::testing::pack_stream(stream);
    }();
    return bytes;
}

struct Table {
    Table()
        : archive("bench.fcl",
                  new vko::ConstMemoryDataStore(data_file().data(), uint32_t(data_file().size()), false), 0,
                  data_file().size())
    {
        vko::linearfile::LinearFile::read_block_table(archive, offsets, sizes);
    }
    vko::Archive archive;
    // Parallel lists: entry b of each describes stored block b.
    std::vector<int32_t> offsets, sizes;
};

void read_stream(benchmark::State &state, bool threaded)
{
    // Declared before the table and the streams so that it is destroyed after them.
    std::unique_ptr<vko::ThreadManager> threads;
    if (threaded && !vko::ThreadManager::instance())
        threads = std::make_unique<vko::ThreadManager>("Main");
    Table table;
    std::vector<char> out(65536);
    for (auto _ : state) {
        // A new stream for each iteration starts again at offset 0, so its setup and teardown are
        // timed too.
        vko::SharedPointer<vko::CriticalSection> lock(new vko::CriticalSection());
        vko::linearfile::CompressedStream stream(lock, &table.archive, 32, threaded, table.offsets, table.sizes);
        for (size_t at = 0; at < STREAM_BYTES; at += out.size())
            stream.read(static_cast<int32_t>(at), out.data(), static_cast<int32_t>(out.size()));
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(STREAM_BYTES));
}

void BM_BlockStream(benchmark::State &state) { read_stream(state, false); }
void BM_BlockStreamThreaded(benchmark::State &state) { read_stream(state, true); }

void BM_StraightInflate(benchmark::State &state)
{
    Table table;
    std::vector<uint8_t> out(65536);
    const auto *bytes = reinterpret_cast<const uint8_t *>(data_file().data());
    for (auto _ : state) {
        for (size_t b = 0; b < table.offsets.size(); ++b) {
            const uint8_t *stored = bytes + table.offsets[b];
            const int32_t n = table.sizes[b];
            // A stored size of exactly 65,536 marks a block kept unpacked, which is copied as it
            // is.
            if (n == 65536) {
                std::memcpy(out.data(), stored, 65536);
                continue;
            }
            int32_t length;
            // Packed blocks end in their unpacked length: with n = 20,000 it sits at byte 19,996,
            // and the 19,996 bytes before it are inflated.
            std::memcpy(&length, stored + n - 4, 4);
            vko::decompress_block(out.data(), length, stored, n - 4);
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(STREAM_BYTES));
}

} // namespace

BENCHMARK(BM_StraightInflate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BlockStream)->Unit(benchmark::kMillisecond);
// Wall time is used because the main thread's CPU time would leave out work done on the cache
// thread.
BENCHMARK(BM_BlockStreamThreaded)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
