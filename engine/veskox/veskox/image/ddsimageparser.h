#pragma once

// DDS files: DXT1 to DXT5 and ATI2 blocks, 32-bit ARGB, 16-bit alpha and
// luminance, four floats; mip chains and cube maps. Surfaces lie face by
// face in the file, each face from its largest level down.

#include "veskox/image/imageparser.h"

#include <cstdint>

namespace vko {

class DDSImageParser : public ImageParser {
public:
    DDSImageParser() = default;
    explicit DDSImageParser(const Archive &input) : ImageParser(input) {}
    // Registered for "dds".
    static ImageParser *create() { return new DDSImageParser(); }

    void open() override;
    bool is_dynamic() const override { return false; }
    void info(ImageInfo &out) override { out = _info; }
    // Levels of one face.
    uint32_t level_count() override { return _info.level_count; }
    uint32_t face_count() override { return _faces; }
    void select_face(uint32_t face) override { _face = face; }
    // The level whose larger side matches the request's, else the last one.
    // A level of another size than the request's is converted at its own
    // size; no more than the requested image's bytes are written.
    void read(void *destination, void *palette, const ImageInfo &requested) override;

private:
    // Where a surface lies in the file, worked out when it is read: the
    // header's mip count is taken as it stands, however many levels it
    // claims, and whatever lies beyond the file's end is refused on read.
    // Sums of up to six faces of four billion levels of 2^64 bytes fit.
    using Wide = unsigned __int128;
    struct Surface {
        Wide offset, size;
    };
    Surface surface(uint32_t face, uint32_t level) const;
    uint64_t level_bytes(uint32_t level) const;
    Wide levels_bytes(uint32_t levels) const;
    uint32_t level_for(const ImageInfo &requested) const;

    ImageInfo _info;
    uint32_t _faces = 1;
    uint32_t _face = 0;
};

} // namespace vko
