/*
 * Fills a texture entry's properties from metadata nodes and moves them to and from a packed
 * record, where the category is an index into the string pool. Writing and reading must take the
 * fields in the same order, as the record carries no names or markers.
 */
#include "veskox/device/textureproperties.h"

#include "veskox/config/node.h"
#include "veskox/files/archive.h"
#include "veskox/persistent/recordfields.h"
#include "veskox/xml/stringpool.h"

#include <cstdlib>

namespace vko {

void TextureProperties::register_creator()
{
    DatabaseEntry::register_custom_data(idstring("texture"), &TextureProperties::create);
}

void TextureProperties::read_child(const Node &child)
{
    if (child.name() != idstring("metadata"))
        return;
    const idstring key = child.parameter_idstring(idstring("key"));
    const std::string &value = child.parameter_ref(idstring("value"));
    // atoi gives 0 for text without a leading number, so "wide" sets the width to 0, even over an
    // earlier value.
    if (key == idstring("width"))
        width = std::atoi(value.c_str());
    else if (key == idstring("height"))
        height = std::atoi(value.c_str());
    else if (key == idstring("content_type"))
        color_map = value == "COLORMAP";
    else if (key == idstring("category"))
        category = idstring(value.c_str());
}

void TextureProperties::collect_strings(StringPool &pool) const { pool.add(category); }

void TextureProperties::write_binary(Archive &archive, StringPool &pool) const
{
    // One byte and three 32-bit values: 1 + 4 + 4 + 4 is BINARY_SIZE.
    write_field<uint8_t>(archive, color_map ? 1 : 0);
    write_field(archive, width);
    write_field(archive, height);
    write_field(archive, static_cast<uint32_t>(pool.add(category)));
}

void TextureProperties::read_binary(Archive &archive, StringPool &pool)
{
    color_map = read_field<uint8_t>(archive) != 0;
    read_field(archive, width);
    read_field(archive, height);
    category = DatabaseEntry::read_string(archive, pool);
}

} // namespace vko
