#pragma once

// The texture family: persistent objects that stand for image data on the
// render device. Each knows the image producers that deliver its pixels and
// keeps a description of the image, asked of its (first) producer until
// the producer knows the format. A texture going away tells the render
// device first, when there is a resource interface to reach it through.
//
// Stored textures (simple, cubic, volumetric) keep only their producers in
// model files: two retired words, then reference ids; never the name.

#include "veskox/device/deviceresource.h"
#include "veskox/image/imageinfo.h"
#include "veskox/persistent/persistentobject.h"
#include "veskox/scene/versionedobject.h"

#include <array>
#include <cstdint>
#include <vector>

namespace vko {

class ImageProducer;

class Texture : public PersistentObject, public DeviceResource {
public:
    static constexpr uint32_t TYPE_ID = 0x4B3B2ECC;

    ~Texture() override;

    bool is_kind_of(uint32_t type_id) const override { return type_id == TYPE_ID || PersistentObject::is_kind_of(type_id); }
    uint32_t type_id() const override { return TYPE_ID; }

    // Textures are never copied by clone runs: the copies share them.
    PersistentObject *clone() const override { return nullptr; }
    // Texture records carry no name; the kinds that are stored add theirs.
    VKO_PERSISTENT_STORED_FORM;

    virtual const ImageInfo &info() = 0;
    virtual void set_info(const ImageInfo &info) = 0;

    // From the texture's database metadata.
    idstring category;
    bool color_map = false;

protected:
    // The two retired words every stored texture record begins with.
    static void skip_reserved(Archive &archive);
    static void write_reserved(Archive &archive);
    // The stored description, filled from the producer while the format is
    // still unknown.
    static const ImageInfo &describe(ImageInfo &info, ImageProducer *producer);
};

class SimpleTexture final : public Texture {
public:
    static constexpr uint32_t TYPE_ID = 0x072B4D37;

    SimpleTexture() = default;
    explicit SimpleTexture(ImageProducer *producer) : _producer(producer) {}

    bool is_kind_of(uint32_t type_id) const override { return type_id == TYPE_ID || Texture::is_kind_of(type_id); }
    uint32_t type_id() const override { return TYPE_ID; }

    // reserved, reserved, producer reference
    VKO_PERSISTENT_STORED_FORM;

    const ImageInfo &info() override { return describe(_info, _producer); }
    void set_info(const ImageInfo &info) override { _info = info; }

    ImageProducer *producer() const { return _producer; }

private:
    ImageProducer *_producer = nullptr; // not owned
    ImageInfo _info;
};

class CubicTexture final : public Texture {
public:
    static constexpr uint32_t TYPE_ID = 0x2C5D6201;
    static constexpr size_t FACE_COUNT = 6;

    bool is_kind_of(uint32_t type_id) const override { return type_id == TYPE_ID || Texture::is_kind_of(type_id); }
    uint32_t type_id() const override { return TYPE_ID; }

    // reserved, reserved, six producer references in face order
    VKO_PERSISTENT_STORED_FORM;

    // Face 0 describes the whole cube.
    const ImageInfo &info() override { return describe(_info, faces[0]); }
    void set_info(const ImageInfo &info) override { _info = info; }

    std::array<ImageProducer *, FACE_COUNT> faces{}; // not owned; missing faces are null

private:
    ImageInfo _info;
};

class VolumetricTexture final : public Texture {
public:
    static constexpr uint32_t TYPE_ID = 0x1D0B1808;

    bool is_kind_of(uint32_t type_id) const override { return type_id == TYPE_ID || Texture::is_kind_of(type_id); }
    uint32_t type_id() const override { return TYPE_ID; }

    // reserved, reserved, slice count, one producer reference per slice
    VKO_PERSISTENT_STORED_FORM;

    // The first slice describes the volume; without slices the stored
    // description stays as it is.
    const ImageInfo &info() override { return describe(_info, slices.empty() ? nullptr : slices.front()); }
    void set_info(const ImageInfo &info) override { _info = info; }

    std::vector<ImageProducer *> slices; // not owned

private:
    ImageInfo _info;
};

// A texture whose pixels change: readers compare its version with the one
// they last uploaded.
class UpdatableTexture : public Texture, public VersionedObject {
public:
    static constexpr uint32_t TYPE_ID = 0x35426FD3;

    // Version 1.
    explicit UpdatableTexture(ImageProducer *producer);

    bool is_kind_of(uint32_t type_id) const override { return type_id == TYPE_ID || Texture::is_kind_of(type_id); }
    uint32_t type_id() const override { return TYPE_ID; }

    const ImageInfo &info() override { return describe(_info, _producer); }
    void set_info(const ImageInfo &info) override { _info = info; }

    ImageProducer *producer() const { return _producer; }
    uint8_t flag() const { return _flag; }

protected:
    void changed() { raise_version(); }

private:
    ImageProducer *_producer; // not owned
    ImageInfo _info;
    uint8_t _flag = 1;
};

// Stands for another texture, which may be set later.
class ProxyTexture final : public Texture {
public:
    static constexpr uint32_t TYPE_ID = 0x733000C5;

    explicit ProxyTexture(Texture *texture = nullptr) : _texture(texture) {}

    bool is_kind_of(uint32_t type_id) const override { return type_id == TYPE_ID || Texture::is_kind_of(type_id); }
    uint32_t type_id() const override { return TYPE_ID; }

    // Both raise "Proxy texture not initialized" while there is none.
    const ImageInfo &info() override;
    void set_info(const ImageInfo &info) override;

    Texture *texture() const { return _texture; }
    void set_texture(Texture *texture) { _texture = texture; }

private:
    Texture &target() const;

    Texture *_texture; // not owned
};

// The texture a device renders into; the null device never does.
class SimpleRenderTarget final : public Texture {
public:
    static constexpr uint32_t TYPE_ID = 0x40092649;

    bool is_kind_of(uint32_t type_id) const override { return type_id == TYPE_ID || Texture::is_kind_of(type_id); }
    uint32_t type_id() const override { return TYPE_ID; }

    // The name only, as every persistent object.
    void load(Archive &archive, ReferenceMap &references) override { PersistentObject::load(archive, references); }
    void save(Archive &archive, ReferenceMap &references) const override
    {
        PersistentObject::save(archive, references);
    }

    const ImageInfo &info() override { return _info; }
    void set_info(const ImageInfo &info) override { _info = info; }

    // The device's own fields.
    std::array<uint8_t, 16> device_block{};
    uint32_t device_value = 0;
    std::array<uint8_t, 4> device_bytes{1, 0, 0, 0};

private:
    ImageInfo _info;
};

} // namespace vko
