#pragma once

// The interface through which textures get their pixels: a producer
// describes its image and writes the pixels of a requested description into
// a buffer, converting the pixel format where it must. Callers open it once
// before info gives real values and read after that.

#include "veskox/image/imageinfo.h"
#include "veskox/utility/rtti.h"

#include <cstdint>

namespace vko {

class ImageProducer : public RTTI {
public:
    static constexpr uint32_t TYPE_ID = 0x3E134044;

    bool is_kind_of(uint32_t type_id) const override { return type_id == TYPE_ID || type_id == ROOT_TYPE_ID; }
    uint32_t type_id() const override { return TYPE_ID; }

    // Reads the header from the input.
    virtual void open() {}
    // Lets go of the input.
    virtual void close() {}
    // Whether the pixels change over time (video).
    virtual bool is_dynamic() const = 0;
    virtual void info(ImageInfo &out) = 0;
    virtual uint32_t level_count() = 0;
    virtual uint32_t face_count() { return 1; }
    virtual void select_face(uint32_t face) { (void)face; }
    // The destination holds image_bytes(requested format, width, height); the
    // palette, when given, 256 entries of four bytes.
    virtual void read(void *destination, void *palette, const ImageInfo &requested) = 0;
};

} // namespace vko
