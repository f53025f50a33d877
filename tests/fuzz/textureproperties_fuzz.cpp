// A "texture" entry of a resource database index in its XML form, with the
// "metadata" children the texture cache sizes and classifies textures by:
// any bytes must end in properties or in the engine's error, never in a
// crash, and what was read must travel through the compiled index's 13
// bytes unchanged.

#include "veskox/config/databaseentry.h"
#include "veskox/device/textureproperties.h"
#include "veskox/files/archive.h"
#include "veskox/files/datastore.h"
#include "veskox/utility/error.h"
#include "veskox/xml/stringpool.h"
#include "tests/fuzz/xmlinput.h"

#include <cstdint>
#include <cstdlib>
#include <exception>

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

// Through the compiled form and back.
void check_binary(const vko::TextureProperties &read)
{
    vko::StringPool pool(4);
    read.collect_strings(pool);
    vko::Archive bytes("index.bdb", new vko::MemoryDataStore(), 0, 0, true);
    read.write_binary(bytes, pool);
    check(bytes.size() == vko::TextureProperties::BINARY_SIZE);
    bytes.set_position(0, 0);
    vko::TextureProperties again;
    again.read_binary(bytes, pool);
    check(again.color_map == read.color_map && again.width == read.width && again.height == read.height &&
          again.category == read.category);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool registered = [] {
        vko::TextureProperties::register_creator();
        return true;
    }();
    (void)registered;
    vko::Node root;
    if (!vko::fuzz::read_xml(data, size, root))
        return 0;
    try {
        // As the index entry gives them: a "texture" entry makes its own.
        vko::DatabaseEntry entry;
        entry.read_index_node(root);
        if (auto *made = dynamic_cast<vko::TextureProperties *>(entry.custom_data()))
            check_binary(*made);
    } catch (const vko::ErrorWithCStack &) {
        // a path the entry cannot take
    }
    vko::TextureProperties properties;
    for (const vko::Node &child : root.children())
        properties.read_child(child);
    check_binary(properties);
    return 0;
}
