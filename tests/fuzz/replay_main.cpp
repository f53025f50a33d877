// Replays every file of the given directories (or the given files) through the
// fuzz target once. A crash or sanitizer report fails the run, and so does a
// seed that never reached the target's reader.

#include "tests/fuzz/replaycheck.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

// Why the input being replayed missed its reader; empty while it did not.
std::string missed;

// False when the input missed its reader.
bool replay_file(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // An empty input still gets a valid, non-null pointer.
    static const uint8_t empty = 0;
    const uint8_t *data = bytes.empty() ? &empty : reinterpret_cast<const uint8_t *>(bytes.data());
    missed.clear();
    LLVMFuzzerTestOneInput(data, bytes.size());
    if (missed.empty())
        return true;
    std::fprintf(stderr, "%s never reached the reader: %s\n", path.c_str(), missed.c_str());
    return false;
}

} // namespace

namespace vko::fuzz {

void missed_reader(const char *why)
{
    if (missed.empty())
        missed = why;
}

} // namespace vko::fuzz

int main(int argc, char **argv)
{
    size_t count = 0;
    size_t missing = 0;
    auto replay = [&](const std::filesystem::path &path) {
        missing += replay_file(path) ? 0 : 1;
        ++count;
    };
    for (int i = 1; i < argc; ++i) {
        std::filesystem::path arg(argv[i]);
        if (std::filesystem::is_directory(arg)) {
            for (const auto &entry : std::filesystem::recursive_directory_iterator(arg)) {
                if (entry.is_regular_file())
                    replay(entry.path());
            }
        } else {
            replay(arg);
        }
    }
    std::printf("replayed %zu inputs, %zu missed their reader\n", count, missing);
    return count > 0 && missing == 0 ? 0 : 1;
}
