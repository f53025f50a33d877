/*
 * Reads and writes the records of stored textures, and answers questions about a texture's image.
 * Each stored kind loads its fields in the order it saves them: the reserved words first, then its
 * producer references. Descriptions are filled in on demand from a producer, except for a proxy,
 * which passes the question on to its target.
 */
#include "veskox/device/texture.h"

#include "veskox/device/renderdeviceresourceinterface.h"
#include "veskox/image/imageproducer.h"
#include "veskox/persistent/recordfields.h"
#include "veskox/persistent/referencemap.h"
#include "veskox/utility/error.h"

namespace vko {

namespace {

// Producers are written as the persistent objects they are; one that is
// none (a video's, a checkerboard) goes as 0.
void write_producer(Archive &archive, ReferenceMap &references, const ImageProducer *producer)
{
    // The cast also gives null for a null producer, so a missing cube face and a producer that is
    // not persistent look the same in the record.
    write_reference(archive, references, dynamic_cast<const PersistentObject *>(producer));
}

constexpr const char SOURCE[] = "texture";

// The lines these checks report: handlers match on them, so each is named once.
constexpr int PROXY_TARGET_LINE = 107;

} // namespace

Texture::~Texture()
{
    // The derived part is already destroyed here, so release_texture() may use the pointer as an
    // identity but must not call info() on it.
    if (RenderDeviceResourceInterface *resources = RenderDeviceResourceInterface::instance())
        resources->release_texture(this);
}

void Texture::load(Archive &, ReferenceMap &) {}

void Texture::save(Archive &, ReferenceMap &) const {}

// The values are dropped, but the eight bytes have to be consumed, or the references after them
// would be read from the wrong place.
void Texture::skip_reserved(Archive &archive)
{
    read_field<uint32_t>(archive);
    read_field<uint32_t>(archive);
}

void Texture::write_reserved(Archive &archive)
{
    write_field<uint32_t>(archive, 0);
    write_field<uint32_t>(archive, 0);
}

const ImageInfo &Texture::describe(ImageInfo &info, ImageProducer *producer)
{
    // Once the format is known the producer is not asked again, so a description given through
    // set_info() with a known format stays.
    if (info.format == PIXEL_FORMAT_UNKNOWN && producer != nullptr)  // a producer that has not opened keeps answering 32
        producer->info(info);
    return info;
}

void SimpleTexture::load(Archive &archive, ReferenceMap &references)
{
    read_fields_of(*this, [&] {
        skip_reserved(archive);
        read_reference(archive, references, _producer);
    });
}

void SimpleTexture::save(Archive &archive, ReferenceMap &references) const
{
    write_reserved(archive);
    write_producer(archive, references, _producer);
}

void CubicTexture::load(Archive &archive, ReferenceMap &references)
{
    read_fields_of(*this, [&] {
        skip_reserved(archive);
        // A reference to the pointer, so that the array itself is filled. No count is stored:
        // changing FACE_COUNT changes the record's layout.
        for (ImageProducer *&face : faces)
            read_reference(archive, references, face);
    });
}

void CubicTexture::save(Archive &archive, ReferenceMap &references) const
{
    write_reserved(archive);
    for (const ImageProducer *face : faces)
        write_producer(archive, references, face);
}

void VolumetricTexture::load(Archive &archive, ReferenceMap &references)
{
    read_fields_of(*this, [&] {
        skip_reserved(archive);
        read_reference_list(archive, references, slices);
    });
}

void VolumetricTexture::save(Archive &archive, ReferenceMap &references) const
{
    write_reserved(archive);
    // The count must come before the references, as loading needs it to know where the list ends:
    // three slices give two reserved words, a 3, then three references.
    write_reference_count(archive, slices.size());
    for (const ImageProducer *slice : slices)
        write_producer(archive, references, slice);
}

UpdatableTexture::UpdatableTexture(ImageProducer *producer) : _producer(producer)
{
    // Raised once at the start, so a reader that has noted version 0 sees a difference and uploads
    // the first image.
    raise_version();
}

// The one place where a missing target is caught. The dereference relies on raise_assertion() not
// returning.
Texture &ProxyTexture::target() const
{
    if (_texture == nullptr)
        raise_assertion(SOURCE, PROXY_TARGET_LINE, "_texture", "Proxy texture not initialized, _texture == NULL");
    return *_texture;
}

const ImageInfo &ProxyTexture::info() { return target().info(); }

// The proxy keeps no description of its own, so this changes the target for everyone who uses it.
void ProxyTexture::set_info(const ImageInfo &info) { target().set_info(info); }

} // namespace vko
