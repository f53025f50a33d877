#include "veskox/device/videomanager.h"

#include "veskox/device/videotexture.h"
#include "veskox/files/virtualfilesystem.h"
#include "veskox/utility/configfile.h"
#include "veskox/utility/debugstream.h"
#include "veskox/xml/xmldocument.h"

#include <algorithm>
#include <ostream>

namespace vko {

namespace {

// The pool's bound in bytes; a negative setting counts as 0.
uint64_t pool_bound()
{
    const int mb = ConfigFile::get_int("video_texture_pool_max_mb", VideoManager::POOL_MAX_MB);
    return uint64_t(std::max(mb, 0)) << 20;
}

} // namespace

// What one pool file may still add, and how many of its entries did not fit.
struct VideoManager::Budget {
    uint64_t bound;
    uint64_t room = bound;
    size_t refused = 0;
};

VideoManager::VideoManager(RenderDevice *device, bool with_sound) : _device(device), _with_sound(with_sound)
{
    publish_instance();
}

VideoManager::~VideoManager()
{
    for (VideoTexture *texture : _pool)
        delete texture;
    _pool.clear();
    _textures.clear();
}

void VideoManager::load_pool(const std::string &path)
{
    VirtualFileSystem *files = VirtualFileSystem::instance();
    if (files == nullptr || !files->exists(path)) {
        ERR << "[VideoManager] Unable to open video texture pool xml " << path << ", no textures added to pool"
            << std::endl;
        return;
    }
    XMLDocument document;
    document.parse_from_file(path, 0);
    Budget budget{pool_bound()};
    // A second pool file shares the bound with what the first added.
    for (const VideoTexture *texture : _pool)
        budget.room -= std::min<uint64_t>(texture->pixel_bytes(), budget.room);
    for (XMLNode *node : document.children(XMLNode::ELEMENT)) {
        int width = 0, height = 0;
        if (!node->read_int(width, idstring("size_x")) || !node->read_int(height, idstring("size_y"))) {
            ERR << "[VideoManager] Missing size parameter for texture" << std::endl;
            continue;
        }
        add_pooled(path, width, height, budget);
    }
    if (budget.refused > 0)
        ERR << "[VideoManager] Video textures in " << path << " refused past the pool's bound of "
            << (budget.bound >> 20) << " MB (video_texture_pool_max_mb): " << budget.refused << std::endl;
}

void VideoManager::add_pooled(const std::string &path, int32_t width, int32_t height, Budget &budget)
{
    // The buffer is made at once: a side from a damaged file must not
    // become gigabytes.
    if (width < 1 || height < 1 || width > MAX_POOL_SIDE || height > MAX_POOL_SIDE) {
        ERR << "[VideoManager] Video texture of " << width << " x " << height << " in " << path
            << " refused: sides lie in 1 to " << MAX_POOL_SIDE << std::endl;
        return;
    }
    const uint64_t bytes = VideoTexture::pixel_bytes_of(static_cast<uint32_t>(width), static_cast<uint32_t>(height));
    if (bytes > budget.room) {  // a smaller one further on may still fit
        ++budget.refused;
        return;
    }
    budget.room -= bytes;
    _pool.push_back(new VideoTexture(static_cast<uint32_t>(width), static_cast<uint32_t>(height)));
}

VideoTexture *VideoManager::take_from_pool(Video *video)
{
    auto best = _pool.end();
    uint64_t best_area = 0;
    for (auto it = _pool.begin(); it != _pool.end(); ++it) {
        const ImageInfo &info = (*it)->info();
        const uint64_t area = uint64_t(info.width) * info.height;
        if (area > 0 && (best == _pool.end() || area < best_area)) {  // strictly smaller: the first of equals stays
            best = it;
            best_area = area;
        }
    }
    if (best == _pool.end())
        return nullptr;
    VideoTexture *texture = *best;
    INF << "[VideoManager] Gave video texture from pool" << std::endl;
    texture->assign_video(video);
    _pool.erase(best);
    return texture;
}

void VideoManager::return_to_pool(VideoTexture *texture)
{
    INF << "[VideoManager] Received video texture to pool" << std::endl;
    texture->assign_video(nullptr); // back in the pool it shows no video's frame
    _pool.push_back(texture);
}

} // namespace vko
