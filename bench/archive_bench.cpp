// Reading 10^6 four-byte fields: through an archive over a file store, a
// file store without read-ahead (opened for update), and a memory store,
// against fread from a buffered FILE*.

#include "veskox/files/archive.h"
#include "veskox/files/filedatastore.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// At four bytes each the fields make a file of 4,000,000 bytes.
constexpr uint32_t FIELDS = 1000000;

// A file of FIELDS little-endian numbers, made once per run.
const std::string &field_file()
{
    static const std::string path = [] {
        // mkstemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char name[] = "/tmp/vko-archive-bench-XXXXXX";
        const int fd = mkstemp(name);
        std::vector<uint32_t> values(FIELDS);
        // Unsigned multiplication wraps modulo 2^32, and the odd factor keeps all the values
        // distinct.
        for (uint32_t i = 0; i < FIELDS; ++i)
            values[i] = i * 2654435761u;
        // The descriptor is tested first so that write never gets a negative one. A short write
        // also counts as failure, since the readers expect all the fields.
        if (fd < 0 || write(fd, values.data(), values.size() * 4) != static_cast<ssize_t>(values.size() * 4))
            std::abort();
        close(fd);
        std::atexit([] { unlink(field_file().c_str()); });
        return std::string(name);
    }();
    return path;
}

// Opens a new archive on every pass, so each pass starts at the first field and the cost of
// opening is part of the time. The call through std::function happens once per pass and not once
// per field.
void read_fields(benchmark::State &state, const std::function<vko::Archive()> &open)
{
    for (auto _ : state) {
        vko::Archive archive = open();
        uint32_t sum = 0, value = 0;
        for (uint32_t i = 0; i < FIELDS; ++i) {
            archive.checked_read(&value, 4);
            sum += value;
        }
        // The sum may wrap, which is harmless for unsigned numbers. It is handed over so that the
        // reads and additions cannot be optimized away.
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * FIELDS);
}

void BM_ArchiveOverFileStore(benchmark::State &state)
{
    read_fields(state, [] {
        auto *store = new vko::FileDataStore(field_file(), vko::platform::FileDisposition::OPEN_EXISTING,
                                             vko::platform::FILE_ACCESS_READ);
        return vko::Archive("fields", store, 0, store->size(), false);
    });
}

void BM_ArchiveOverFileStoreWithoutReadAhead(benchmark::State &state)
{
    read_fields(state, [] {
        // Differs from the previous benchmark only in the access flags, so the gap between the two
        // results comes from how the store treats a file opened for update.
        auto *store = new vko::FileDataStore(field_file(), vko::platform::FileDisposition::OPEN_EXISTING,
                                             vko::platform::FILE_ACCESS_READ | vko::platform::FILE_ACCESS_WRITE);
        return vko::Archive("fields", store, 0, store->size(), false);
    });
}

void BM_ArchiveOverMemoryStore(benchmark::State &state)
{
    // Static, so the lambda below can use it without a capture and the memory outlives every
    // archive that reads it.
    static std::vector<uint32_t> values(FIELDS, 7);
    read_fields(state, [] {
        return vko::Archive("fields", new vko::ConstMemoryDataStore(values.data(), FIELDS * 4, false), 0, FIELDS * 4,
                            false);
    });
}

void BM_FreadFromBufferedFile(benchmark::State &state)
{
    for (auto _ : state) {
        FILE *f = std::fopen(field_file().c_str(), "rb");
        uint32_t sum = 0, value = 0;
        for (uint32_t i = 0; i < FIELDS; ++i) {
            // Reads field by field like the archive loop, so both make a million calls. A short
            // read aborts, because a partial sum would still yield a plausible time.
            if (std::fread(&value, 4, 1, f) != 1)
                std::abort();
            sum += value;
        }
        std::fclose(f);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * FIELDS);
}

} // namespace

BENCHMARK(BM_ArchiveOverFileStore)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ArchiveOverFileStoreWithoutReadAhead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ArchiveOverMemoryStore)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FreadFromBufferedFile)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
