/*
 * Keeps the pixels of a video in memory and copies them out when the producer is asked to read.
 * The constructor sizes the buffer and lists the texture with the video manager, and the
 * destructor takes it off that list again. The buffer that pixels() exposes for writing is the one
 * Producer::read copies from, so both work on the layout in _video_info.
 */
#include "veskox/device/videotexture.h"

#include "veskox/device/videomanager.h"
#include "veskox/utility/error.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace vko {

namespace {

constexpr uint32_t VIDEO_FORMAT = PIXEL_FORMAT_X8R8G8B8;
constexpr uint32_t VIDEO_BYTES_PER_PIXEL = 4;

} // namespace

void VideoTexture::Producer::read(void *destination, void *, const ImageInfo &requested)
{
    const ImageInfo &own = _texture._video_info;
    const uint8_t *source = _texture._pixels.data();
    auto *out = static_cast<uint8_t *>(destination);
    // Equal pitches mean rows start at the same offsets on both sides, so a single copy does.
    if (requested.pitch == own.pitch) {
        // Never more than the request holds nor than the buffer has.
        const uint64_t wanted = image_bytes(requested.format, requested.width, requested.height);
        std::memcpy(out, source, std::min<uint64_t>(wanted, _texture._pixels.size()));
        return;
    }
    // With an own pitch of 16 and a requested pitch of 8, the first 8 bytes of each row are copied
    // and the rest is dropped.
    const uint32_t row_bytes = std::min(requested.pitch, own.pitch);  // a narrower request gets its own width
    const uint32_t rows = std::min(requested.height, own.height);
    for (uint32_t row = 0; row < rows; ++row)
        std::memcpy(out + uint64_t(row) * requested.pitch, source + uint64_t(row) * own.pitch, row_bytes);
}

VideoTexture::VideoTexture(uint32_t width, uint32_t height)
    : UpdatableTexture(&_producer), _producer(*this),
      _video_info{VIDEO_FORMAT, width, height, VIDEO_BYTES_PER_PIXEL * width, 0},
      _pixels(pixel_bytes_of(width, height), 0)
{
    changed();
    changed();
    color_map = true;
    if (VideoManager *manager = VideoManager::instance())
        manager->add_texture(this);
}

uint64_t VideoTexture::pixel_bytes_of(uint32_t width, uint32_t height)
{
    // The cast widens the product before it can wrap: 32768 x 32768 pixels take 2^32 bytes, which
    // 32 bits would turn into 0.
    return uint64_t(VIDEO_BYTES_PER_PIXEL) * width * height;
}

VideoTexture::VideoTexture(Video *video) : VideoTexture(1, 1) { _video = video; }

VideoTexture::~VideoTexture()
{
    if (VideoManager *manager = VideoManager::instance())
        manager->remove_texture(this);
}

void VideoTexture::assign_video(Video *video)
{
    _video = video;
    if (video != nullptr && (_video_info.width < 1 || _video_info.height < 1))
        throw ErrorWithCStack("[VideoTexture] Attempt to assign video of incompatible size to VideoTexture");
    changed();
}

} // namespace vko
