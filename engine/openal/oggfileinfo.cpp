/*
 * Loads the compiled table of wave measurements and publishes it as the instance. The loader gets
 * a check that settles the blob as a table and a compile step that always throws.
 */
#include "openal/oggfileinfo.h"

#include "veskox/files/inplace.h"
#include "veskox/utility/error.h"

namespace openal {

namespace {

// A blob that is only a header holds no table.
bool holds_table(const vko::InplaceBlob &blob)
{
    return blob.header().size > sizeof(vko::InplaceHeader);
}

vko::InplaceBuffer refuse_to_compile(vko::Archive &)
{
    throw vko::ErrorWithCStack("Internal error, ogg file should have been compiled already");
}

} // namespace

bool OggFileInfo::Table::valid(const vko::InplaceBlob &blob) const
{
    return keys.size() == entries.size() && keys.valid(blob) && entries.valid(blob);
}

OggFileInfo::OggFileInfo()
{
    _blob = vko::inplace::load_blob(SOURCE, VERSION, refuse_to_compile, [](vko::InplaceBlob &blob) {
        return !holds_table(blob) || blob.settle<Table>();
    });
    if (holds_table(_blob))
        _table = &_blob.root<Table>();
    // Comes last, so a load that throws leaves no instance behind.
    publish_instance();
}

OggFileInfo::~OggFileInfo() = default;

} // namespace openal
