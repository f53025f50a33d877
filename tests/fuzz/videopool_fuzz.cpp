// The video texture pool file as the Application reads it at start-up: any
// bytes must give a pool (possibly empty) of textures whose sides lie in 1
// to 8192, handed out smallest first, or the XML reader's error with
// nothing pooled; never a crash or a hang. The sides
// allow 256 MiB a texture, so run it with libFuzzer's -rss_limit_mb raised
// or expect out-of-memory reports for files of many large entries.

#include "tests/support/memoryfilesystem.h"
#include "veskox/device/videomanager.h"
#include "veskox/device/videotexture.h"
#include "veskox/files/virtualfilesystem.h"
#include "veskox/utility/debugstream.h"
#include "tests/fuzz/quietlog.h"

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <sstream>
#include <string>

namespace {

void require(bool condition)
{
    if (!condition)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    vko::fuzz::quiet_log({&vko::ERR, &vko::INF});
    static vko::testing::MemoryFileSystem files;
    static vko::VirtualFileSystem vfs;
    vfs.set_root(&files, false);
    const std::string path = "data/settings/video_texture_pool.xml";
    files.add(path, std::string(reinterpret_cast<const char *>(data), size));

    vko::VideoManager manager(nullptr, false);
    try {
        manager.load_pool(path);
    } catch (const std::exception &) {
        require(manager.pool().empty());
        return 0;
    }
    for (vko::VideoTexture *texture : manager.pool()) {
        const vko::ImageInfo &info = texture->info();
        require(info.width >= 1 && info.width <= 8192 && info.height >= 1 && info.height <= 8192);
    }
    uint64_t last_area = 0;
    while (vko::VideoTexture *texture = manager.take_from_pool(nullptr)) {
        std::unique_ptr<vko::VideoTexture> owned(texture);
        const uint64_t area = uint64_t(texture->info().width) * texture->info().height;
        require(area >= last_area);
        last_area = area;
    }
    require(manager.pool().empty());
    return 0;
}
