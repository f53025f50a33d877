#pragma once

// Every live video texture, and a pool of video textures made ahead of time
// at the sizes a pool file names, handed to videos as they start. The
// server plays no video; the textures are made, sized and handed out all
// the same.
//
// Settings ("veskox.cfg"):
//   video_texture_pool_max_mb  pixel memory all pooled textures may take together, in MB
//                              (default 128); entries of a pool file past it are refused

#include "veskox/utility/singleton.h"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace vko {

class RenderDevice;
class Video;
class VideoTexture;

class VideoManager : public Singleton<VideoManager> {
public:
    // Sides a pool file may ask for: the file comes with the data.
    static constexpr int32_t MAX_POOL_SIDE = 8192;
    static constexpr int POOL_MAX_MB = 128;

    VideoManager(RenderDevice *device, bool with_sound);
    // Deletes the pooled textures; handed-out ones belong to their videos.
    ~VideoManager() override;

    // Each child of the root element with "size_x" and "size_y" becomes a
    // pooled texture of that size; a missing file or size is logged and
    // skipped, and what would take the pool past its bound is refused in
    // one line naming the file.
    void load_pool(const std::string &path);
    // The pooled texture with the smallest area (the first on equal ones)
    // given to the video; null when none has both sides above 0.
    VideoTexture *take_from_pool(Video *video);
    // The texture goes back without its video.
    void return_to_pool(VideoTexture *texture);

    // Video textures register themselves while they live.
    void add_texture(VideoTexture *texture) { _textures.insert(texture); }
    void remove_texture(VideoTexture *texture) { _textures.erase(texture); }
    const std::set<VideoTexture *> &textures() const { return _textures; }
    // In the order the textures joined it.
    const std::vector<VideoTexture *> &pool() const { return _pool; }

    bool with_sound() const { return _with_sound; }
    RenderDevice *device() const { return _device; }

private:
    struct Budget;
    void add_pooled(const std::string &path, int32_t width, int32_t height, Budget &budget);

    std::set<VideoTexture *> _textures; // not owned
    std::vector<VideoTexture *> _pool;  // owned
    RenderDevice *_device;
    bool _with_sound;
};

} // namespace vko
