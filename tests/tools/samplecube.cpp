// Writes the sample tree's model file where the argument says (by default
// data/sample/data/models/cube.vesko of the source tree):
//
//   vko_sample_cube [path]

#include "tests/support/samplecube.h"

#include <cstdio>
#include <fstream>
#include <string>

int main(int argc, char **argv)
{
    const std::string path = argc > 1 ? argv[1] : std::string(VKO_SAMPLE_DATA_DIR) + "/data/models/cube.vesko";
    const std::string bytes = vko::testing::sample_cube_file().bytes();
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        std::fprintf(stderr, "could not write %s\n", path.c_str());
        return 1;
    }
    std::printf("%s: %zu bytes\n", path.c_str(), bytes.size());
    return 0;
}
