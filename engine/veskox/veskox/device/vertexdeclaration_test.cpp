/*
 * Builds a declaration element in memory and checks the entries read from it, above all what a
 * child inherits when it leaves an attribute out. One tree covers plain channels, an element to
 * skip, and two custom channels, so that values can be followed across all of them.
 */
#include "veskox/device/vertexdeclaration.h"

#include "veskox/xml/xmlnode.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using Attributes = std::vector<std::pair<const char *, const char *>>;

// Makes a detached node; append_child then takes it over and returns a reference through which
// children can still be added.
std::unique_ptr<vko::XMLNode> element(const char *name, const Attributes &attributes = {})
{
    auto node = std::make_unique<vko::XMLNode>();
    node->make_element(vko::idstring(name));
    for (const auto &[key, value] : attributes)
        node->add_parameter(vko::idstring(key), value);
    return node;
}

TEST(VertexDeclaration, ChannelsKeepWhatEarlierChildrenRead)
{
    auto root = element("vertex_declaration");
    root->append_child(element("channel", {{"component", "1"}, {"type", "3"}}));
    root->append_child(element("comment"));
    root->append_child(element("channel", {{"component", "7"}}));
    // Both texts are present, so they replace the carried 3 and 7: atoi makes 2 of "2x" and 0 of
    // "uv".
    root->append_child(element("channel", {{"type", "2x"}, {"component", "uv"}}));
    vko::XMLNode &custom = root->append_child(element("custom_channel", {{"component", "40"}}));
    custom.append_child(element("x", {{"ui_name", "Width"}, {"min", "0.5"}, {"max", "4"}, {"step", "0.25"}}));
    custom.append_child(element("y", {{"default", "2"}}));
    vko::XMLNode &second = root->append_child(element("custom_channel", {{"type", "4"}}));
    // The fourth child alone has 9. The fifth has 8 again, so reading it into the last slot would
    // show.
    for (const char *name : {"a", "b", "c", "d", "e"})
        second.append_child(element(name, {{"max", name[0] == 'd' ? "9" : "8"}}));

    std::vector<vko::VertexDeclarationEntry> entries;
    vko::read_vertex_declaration(*root, entries);
    const struct {
        uint32_t type, semantic;
        // Six children give five entries, as "comment" is skipped. The fourth takes type 2 from
        // the channel before it, and the fifth takes semantic 40 from the fourth.
        bool custom;
    } expected[] = {{3, 1, false}, {3, 7, false}, {2, 0, false}, {2, 40, true}, {4, 40, true}};
    // Must hold before the loop and the fixed indexes 3 and 4 below.
    ASSERT_EQ(entries.size(), std::size(expected));
    for (size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(entries[i].type, expected[i].type);
        EXPECT_EQ(entries[i].semantic, expected[i].semantic);
        EXPECT_EQ(entries[i].custom != nullptr, expected[i].custom);
    }

    const vko::CustomChannelComponent *first = entries[3].custom->components;
    EXPECT_EQ(first[0].ui_name.s(), "Width");
    EXPECT_EQ(first[0].min, 0.5f);
    EXPECT_EQ(first[0].max, 4.0f);
    EXPECT_EQ(first[0].step, 0.25f);
    EXPECT_EQ(first[0].default_value, 0.0f);
    // The second component keeps what the first read and adds its default.
    EXPECT_EQ(first[1].ui_name.s(), "Width");
    EXPECT_EQ(first[1].max, 4.0f);
    EXPECT_EQ(first[1].default_value, 2.0f);
    // Slots without a child keep their defaults; values carry over only into components that are
    // read.
    EXPECT_EQ(first[2].ui_name.s(), ""); // no third child
    EXPECT_EQ(first[2].max, 0.0f);

    // Values carry over from the earlier channel; a fifth child is not read.
    const vko::CustomChannelComponent *later = entries[4].custom->components;
    EXPECT_EQ(later[0].ui_name.s(), "Width");
    EXPECT_EQ(later[0].default_value, 2.0f);
    EXPECT_EQ(later[2].max, 8.0f);
    EXPECT_EQ(later[3].max, 9.0f);
    EXPECT_EQ(later[3].unused, vko::idstring());
}

} // namespace
