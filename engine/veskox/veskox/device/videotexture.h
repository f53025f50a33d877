#pragma once

// A texture that a video fills: an updatable texture with a pixel buffer of
// its own in format 10 (four bytes a pixel) and a producer that hands the
// buffer to the device. Every live one is listed by the video manager.
// Video textures are never stored: their records are empty.

#include "veskox/device/texture.h"
#include "veskox/image/imageproducer.h"

#include <cstdint>
#include <vector>

namespace vko {

// The script GUI's video object, which writes the pixels.
class Video;

class VideoTexture final : public UpdatableTexture {
public:
    static constexpr uint32_t TYPE_ID = 0xF94E5821;

    class Producer final : public ImageProducer {
    public:
        explicit Producer(VideoTexture &texture) : _texture(texture) {}

        bool is_dynamic() const override { return true; }
        void info(ImageInfo &out) override { out = _texture._video_info; }
        uint32_t level_count() override { return 1; }
        uint32_t face_count() override { return 1; }
        // Copies the buffer as it is, without converting formats, row by
        // row when the requested pitch differs from the texture's.
        void read(void *destination, void *palette, const ImageInfo &requested) override;

    private:
        VideoTexture &_texture;
    };

    // Without video, for the pool; version 3.
    VideoTexture(uint32_t width, uint32_t height);
    // 1 x 1 until the video side sizes it.
    explicit VideoTexture(Video *video);
    ~VideoTexture() override;

    bool is_kind_of(uint32_t type_id) const override
    {
        return type_id == TYPE_ID || UpdatableTexture::is_kind_of(type_id);
    }
    uint32_t type_id() const override { return TYPE_ID; }

    // The video's own description; set_info stays the updatable texture's.
    const ImageInfo &info() override { return _video_info; }

    // A video needs a texture of at least 1 x 1, else the runtime error
    // "[VideoTexture] Attempt to assign video of incompatible size to
    // VideoTexture" (the video stays set, the version unchanged).
    void assign_video(Video *video);
    Video *video() const { return _video; }

    uint8_t *pixels() { return _pixels.data(); }
    size_t pixel_bytes() const { return _pixels.size(); }
    // What a texture of that size holds.
    static uint64_t pixel_bytes_of(uint32_t width, uint32_t height);

private:
    Producer _producer;
    ImageInfo _video_info;
    Video *_video = nullptr; // not owned
    std::vector<uint8_t> _pixels;
};

} // namespace vko
