#pragma once

// Video textures and their pool. The server plays no video, so it only
// keeps the pool file it was given and whether sound may play with video.

#include "veskox/utility/singleton.h"

#include <string>

namespace vko {

class RenderDevice;
class VideoManager : public Singleton<VideoManager> {
public:
    VideoManager(RenderDevice *device, bool with_sound) : _device(device), _with_sound(with_sound) { publish_instance(); }
    // The pool of video textures the data tree describes.
    void load_pool(const std::string &path) { _pool_file = path; }
    const std::string &pool_file() const { return _pool_file; }
    bool with_sound() const { return _with_sound; }
    RenderDevice *device() const { return _device; }

private:
    RenderDevice *_device;
    bool _with_sound;
    std::string _pool_file;
};

} // namespace vko
