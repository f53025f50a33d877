// Any bytes as a blob file, read as each blob user of the engine reads
// one: the addresses of a blob with a base are made offsets, the header and
// the records are checked or refused, never read outside the blob. What
// passes is read whole (the sanitizers watch) and reads the same from a
// copy at another address.

#include "openal/oggfileinfo.h"
#include "tests/support/inplacesample.h"
#include "veskox/fonts/angelcodefont.h"
#include "veskox/collections/inplaceblob.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using vko::InplaceBlob;

std::string read_sample(const InplaceBlob &blob)
{
    return vko::testing::describe(blob.root<vko::testing::InplaceSample>(), blob);
}

std::string read_ogg_table(const InplaceBlob &blob)
{
    const auto &table = blob.root<openal::OggFileInfo::Table>();
    std::string out;
    for (const vko::InplaceString &key : table.keys.span(blob))
        out += std::string(key.c_str(blob) ? key.c_str(blob) : "-") + "\n";
    for (const openal::OggFileInfo::Entry &e : table.entries.span(blob))
        out += std::to_string(e.size + uint64_t(e.frames) + uint64_t(e.channels) + uint64_t(e.rate)) + "\n";
    return out;
}

std::string read_font(const InplaceBlob &blob)
{
    const vko::AngelCodeFont::Record &r = blob.root<vko::AngelCodeFont::Record>();
    const auto glyphs = r.glyphs.span(blob);
    const auto ids = r.ids.span(blob);
    const auto order = r.order.span(blob);
    std::string out = r.face.c_str(blob) ? r.face.c_str(blob) : "-";
    for (size_t k = 0; k < ids.size(); ++k)  // as a glyph lookup does
        out += std::to_string(ids[k]) + ":" + std::to_string(glyphs[size_t(order[k])].x) + " ";
    const auto pairs = r.kernings.span(blob);
    const auto amounts = r.amounts.span(blob);
    for (size_t k = 0; k < pairs.size(); ++k)
        out += std::to_string(int64_t(pairs[k].first) + pairs[k].second + amounts[k]) + " ";  // any int32 values
    return out;
}

// Settled (a blob with a base has its addresses made offsets) in two copies.
template <class Root> void read_twice(const uint8_t *data, size_t size, std::string (*read)(const InplaceBlob &))
{
    InplaceBlob blob(data, size);
    InplaceBlob moved(data, size);
    const bool settled = blob.settle<Root>();
    if (settled != moved.settle<Root>())
        std::abort();
    if (settled && read(blob) != read(moved))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (InplaceBlob(data, size).header_fault())
        return 0;
    read_twice<vko::testing::InplaceSample>(data, size, read_sample);
    read_twice<openal::OggFileInfo::Table>(data, size, read_ogg_table);
    read_twice<vko::AngelCodeFont::Record>(data, size, read_font);
    return 0;
}
