#pragma once

// DDS files: DXT1 to DXT5 and ATI2 blocks, 32-bit ARGB, 16-bit alpha and
// luminance, four floats; mip chains and cube maps. Surfaces lie face by
// face in the file, each face from its largest level down.

#include "veskox/image/imageparser.h"

#include <cstdint>
#include <vector>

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
    uint32_t level_for(const ImageInfo &requested) const;

    ImageInfo _info;
    uint32_t _faces = 1;
    uint32_t _face = 0;
    // Indexed by face x level count + level.
    std::vector<uint64_t> _offsets;
    std::vector<uint64_t> _sizes;
};

} // namespace vko
