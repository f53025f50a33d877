// Existence checks over a loose-file tree of 40 directories of 50 files:
// the cached file tree against the plain disk file system, which asks the
// system each time; and look-ups in a bundle index of the same names, with
// a path repeated (the one-entry cache) and with paths that vary.

#include "veskox/files/bundleindex.h"
#include "veskox/files/diskfilesystem.h"
#include "veskox/files/diskfilesystemwithfiletree.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int DIRS = 40, FILES = 50;

std::string name_of(int d, int f)
{
    return "data/dir" + std::to_string(d) + "/file" + std::to_string(f) + ".xml";
}

// The tree on disk, made once per run.
const std::string &tree_root()
{
    static const std::string root = [] {
        char name[] = "/tmp/vko-lookup-bench-XXXXXX";
        if (!mkdtemp(name))
            std::abort();
        for (int d = 0; d < DIRS; ++d) {
            std::filesystem::create_directories(std::string(name) + "/data/dir" + std::to_string(d));
            for (int f = 0; f < FILES; ++f)
                std::ofstream(std::string(name) + "/" + name_of(d, f)) << "x";
        }
        std::atexit([] { std::filesystem::remove_all(tree_root()); });
        return std::string(name) + "/";
    }();
    return root;
}

// Every third path is missing.
std::vector<std::string> paths()
{
    std::vector<std::string> out;
    for (int i = 0; i < 3000; ++i)
        out.push_back(name_of((i * 7) % DIRS, (i * 13) % (FILES + FILES / 2)));
    return out;
}

void exists_all(benchmark::State &state, vko::FileSystem &fs)
{
    const std::vector<std::string> all = paths();
    for (auto _ : state)
        for (const std::string &p : all)
            benchmark::DoNotOptimize(fs.exists(p));
    state.SetItemsProcessed(state.iterations() * all.size());
}

void BM_TreeExists(benchmark::State &state)
{
    vko::DiskFileSystemWithFileTree fs(tree_root(), "");
    exists_all(state, fs);
}
BENCHMARK(BM_TreeExists);

void BM_DiskExists(benchmark::State &state)
{
    vko::DiskFileSystem fs(tree_root());
    exists_all(state, fs);
}
BENCHMARK(BM_DiskExists);

// A version-2 index of the same names.
const std::string &index_bytes()
{
    static const std::string bytes = [] {
        std::string b = "BNDL";
        const uint32_t header[3] = {2, 0, 0};
        b.append(reinterpret_cast<const char *>(header), sizeof(header));
        b += '\x01';
        b += '\x01';
        b += std::string("data") + '\0';
        for (int d = 0; d < DIRS; ++d) {
            b += '\x01';
            b += '\x01';
            b += "dir" + std::to_string(d) + '\0';
            for (int f = 0; f < FILES; ++f) {
                const uint64_t offset = 0;
                const uint32_t size = 0;
                b += '\x02';
                b.append(reinterpret_cast<const char *>(&offset), 8);
                b.append(reinterpret_cast<const char *>(&size), 4);
                b += '\x01';
                b += "file" + std::to_string(f) + ".xml" + '\0';
            }
            b += '\x03';
        }
        b += "\x03\x03";
        return b;
    }();
    return bytes;
}

void BM_BundleLookup(benchmark::State &state)
{
    const std::string &bytes = index_bytes();
    vko::BundleIndex index;
    index.read(vko::Archive("bench", new vko::ConstMemoryDataStore(bytes.data(), uint32_t(bytes.size()), false), 0,
                            bytes.size(), false));
    const std::vector<std::string> all = paths();
    const bool repeat = state.range(0) != 0;
    for (auto _ : state)
        for (const std::string &p : all)
            benchmark::DoNotOptimize(index.lookup(repeat ? all[0] : p));
    state.SetItemsProcessed(state.iterations() * all.size());
}
BENCHMARK(BM_BundleLookup)->ArgName("repeat")->Arg(0)->Arg(1);

} // namespace

BENCHMARK_MAIN();
