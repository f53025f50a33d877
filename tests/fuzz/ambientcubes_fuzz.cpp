// Ambient-cube files as a scene loads them: any bytes must give one light
// per record the file holds, or the archive's end-of-data error with no
// light made, never a read past the data, a huge allocation or a crash.
// Loaded cubes stand still: none is left among the animatables.

#include "scene/scenemanager.h"
#include "tests/fuzz/quietlog.h"
#include "tests/support/memoryfilesystem.h"
#include "veskox/files/virtualfilesystem.h"
#include "veskox/scene/light.h"
#include "veskox/utility/debugstream.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

constexpr size_t RECORD_SIZE = 112;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    vko::fuzz::quiet_log({&vko::ERR, &vko::WRN, &vko::INF});
    auto *files = new vko::testing::MemoryFileSystem();
    files->add("cubes.bin", std::string(reinterpret_cast<const char *>(data), size));
    vko::VirtualFileSystem vfs;
    vfs.set_root(files, true);

    ps3_name_collision::SceneManager scene("", false);
    uint32_t count = 0;
    if (size >= sizeof(count))
        std::memcpy(&count, data, sizeof(count));
    const bool whole = size >= sizeof(count) && (size - sizeof(count)) / RECORD_SIZE >= count;
    try {
        scene.load_ambient_cubes("cubes.bin", vko::Vector3(100, 0, 0));
        check(whole && scene.ambient_cubes().lights().size() == count);
    } catch (const std::range_error &) {
        check(!whole && scene.ambient_cubes().lights().empty());
    }
    check(scene.animatables().empty() && scene.lights().lights().empty());
    for (const vko::Light *cube : scene.ambient_cubes().lights())
        check(cube->kind() == vko::Light::AMBIENT_CUBE);
    return 0;
}
