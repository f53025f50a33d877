/*
 * Follows texture properties through their two sources, metadata nodes in the index and the packed
 * record of a compiled index. The node tests parse a small entry element and compare the resulting
 * fields. The record test pins the byte layout, and the last test sends entries through one
 * database's binary index into another. The creator has to be registered before an entry or index
 * is read, since it is what makes the TextureProperties object.
 */
#include "veskox/device/textureproperties.h"

#include "tests/support/databasetesting.h"
#include "tests/support/fakefilesystem.h"
#include "tests/support/memoryarchive.h"
#include "veskox/config/database.h"
#include "veskox/config/node.h"
#include "veskox/xml/stringpool.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using vko::DatabaseEntry;
using vko::idstring;
using vko::TextureProperties;

// The entry as the index gives it, with the children of the case.
TextureProperties read_entry(const std::string &children)
{
    TextureProperties::register_creator();
    vko::Node element;
    vko::Node::parse(element, "<entry type=\"texture\" name=\"rock\" extension=\"dds\">" + children + "</entry>");
    DatabaseEntry entry;
    entry.read_index_node(element);
    // The entry hands out its custom data by base pointer, and the cast gives null if there is
    // none or it is of another class. The result is a copy because the entry ends with this
    // function.
    const auto *properties = dynamic_cast<const TextureProperties *>(entry.custom_data());
    return properties ? *properties : TextureProperties();
}

TEST(TextureProperties, MetadataNodesSetTheirFields)
{
    // Nodes are read in order and the last value for a field wins: COLORMAP followed by NORMALMAP
    // ends as false. Rows that expect only defaults show input that changes nothing.
    const struct {
        const char *name;
        const char *children;
        bool color_map;
        int32_t width, height;
        const char *category;
    } cases[] = {
        {"nothing", "", false, 0, 0, ""},
        {"sizes", "<metadata key=\"width\" value=\"512\"/><metadata key=\"height\" value=\"-3\"/>", false, 512, -3, ""},
        {"colour map", "<metadata key=\"content_type\" value=\"COLORMAP\"/>", true, 0, 0, ""},
        {"another content type clears it",
         "<metadata key=\"content_type\" value=\"COLORMAP\"/><metadata key=\"content_type\" value=\"NORMALMAP\"/>", false,
         0, 0, ""},
        {"the text is exact", "<metadata key=\"content_type\" value=\"colormap\"/>", false, 0, 0, ""},
        {"category", "<metadata key=\"category\" value=\"terrain\"/>", false, 0, 0, "terrain"},
        {"a size that is no number", "<metadata key=\"width\" value=\"wide\"/>", false, 0, 0, ""},
        {"other keys and other nodes",
         "<metadata key=\"mips\" value=\"4\"/><meta key=\"width\" value=\"9\"/><property key=\"width\" value=\"9\"/>",
         false, 0, 0, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const TextureProperties properties = read_entry(c.children);
        EXPECT_EQ(properties.color_map, c.color_map);
        EXPECT_EQ(properties.width, c.width);
        EXPECT_EQ(properties.height, c.height);
        EXPECT_EQ(properties.category, idstring(c.category));
    }
}

TEST(TextureProperties, TheRecordIsThirteenPackedBytes)
{
    TextureProperties properties;
    properties.color_map = true;
    // Four different bytes make the byte order visible: the record must hold 4, 3, 2, 1. The
    // height 256 likewise becomes 0, 1, 0, 0.
    properties.width = 0x01020304;
    properties.height = 256;
    properties.category = idstring("terrain");
    vko::StringPool pool(4);
    properties.collect_strings(pool);
    vko::Archive out = vko::testing::writable_archive();
    properties.write_binary(out, pool);
    const std::string bytes = vko::testing::archive_bytes(out);
    ASSERT_EQ(bytes.size(), TextureProperties::BINARY_SIZE);
    // Checks the first nine bytes only: the flag, the width and the height. The rest is taken from
    // the record itself, since the category's index depends on the pool. The explicit length keeps
    // the zeros inside the literal.
    EXPECT_EQ(bytes, std::string("\1\4\3\2\1\0\1\0\0", 9) + std::string(bytes.substr(9)));
    // Byte 9 is the low byte of the index, enough for a pool this small. The cast keeps a value
    // above 127 from turning negative where char is signed.
    EXPECT_EQ(pool.string_at(static_cast<uint8_t>(bytes[9])), "terrain");
}

// Written into a compiled index and read back, with and without category.
TEST(TextureProperties, SurviveACompiledIndex)
{
    TextureProperties::register_creator();
    vko::testing::FakeFileSystem files{"fake", {}};
    vko::Database source(false, &files, "db");
    vko::testing::read_info_text(source, "<database/>");
    // The second row has an empty category, which must come back empty rather than as some other
    // string of the table.
    const struct {
        const char *name;
        bool color_map;
        int32_t width, height;
        const char *category;
    } cases[] = {{"rock", true, 512, 256, "terrain"}, {"sky", false, 64, 64, ""}};
    for (const auto &c : cases) {
        DatabaseEntry entry = vko::testing::letter_entry("texture", c.name, {}, "dds");
        auto properties = std::make_unique<TextureProperties>();
        properties->color_map = c.color_map;
        properties->width = c.width;
        properties->height = c.height;
        properties->category = idstring(c.category);
        // The entry owns the properties from here on; the local pointer is empty after the move.
        entry.set_custom_data(std::move(properties));
        source.add_entry(entry, false, true);
    }
    vko::Archive out = vko::testing::writable_archive();
    source.save_binary(out);
    const std::string bytes = vko::testing::archive_bytes(out);

    // The second database gets only the info text and the saved bytes, so the values checked below
    // can have come from nowhere but the index.
    vko::Database copy(false, &files, "db");
    vko::Archive info = vko::testing::file_archive("<database/>", "info.xml");
    vko::Archive index = vko::testing::file_archive(bytes, "index.bdb");
    copy.load_binary(info, index);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const DatabaseEntry *entry = copy.lookup(idstring("texture"), idstring(c.name));
        // Stops the test at an entry that was not found, before its custom data is looked at.
        ASSERT_TRUE(entry->valid());
        const auto *properties = dynamic_cast<const TextureProperties *>(entry->custom_data());
        ASSERT_NE(properties, nullptr);
        EXPECT_EQ(properties->color_map, c.color_map);
        EXPECT_EQ(properties->width, c.width);
        EXPECT_EQ(properties->height, c.height);
        EXPECT_EQ(properties->category, idstring(c.category));
    }
    // Saving the loaded copy must give the same bytes, which also covers the order of entries and
    // the string table.
    vko::Archive again = vko::testing::writable_archive();
    copy.save_binary(again);
    EXPECT_EQ(vko::testing::archive_bytes(again), bytes);
}

} // namespace
