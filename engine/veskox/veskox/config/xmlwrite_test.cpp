/*
 * Checks the writer in two ways: small trees built by hand are compared with their exact text, and
 * a parsed text is written, read back and written again.
 */
#include "veskox/config/xmlwrite.h"

#include "veskox/config/node.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

using vko::idstring;
using vko::Node;

TEST(ConfigXMLWriter, WritesTheDialect)
{
    Node empty(idstring("a"), false);
    Node escaped(idstring("p"), false);
    escaped.set_parameter(idstring("v"), std::string("1<2&\"'>"));
    Node data(idstring("a"), false);
    // The length 5 keeps the zero byte, which a plain literal would end at.
    data.set_data(std::string("t\0]]>", 5));
    Node tree(idstring("r"), false);
    tree.set_data("lost");
    // make_child returns the new child, so the chained call puts g inside c, while d below hangs
    // on the root.
    tree.make_child(idstring("c")).make_child(idstring("g")).set_parameter(idstring("k"), "v");
    tree.make_child(idstring("d"));
    const std::pair<const Node *, std::string> cases[] = {
        {&empty, "<a/>\n"},
        {&escaped, "<p v=\"1&lt;2&amp;&quot;&apos;&gt;\"/>\n"},
        {&data, "<a><![CDATA[" + data.data() + "]]></a>\n"},
        {&tree, "<r>\n    <c>\n        <g k=\"v\"/>\n    </c>\n    <d/>\n</r>\n"},
    };
    for (const auto &[node, expected] : cases)
        EXPECT_EQ(node->to_xml(), expected);
    std::ostringstream out;
    vko::xml_write_node(out, empty, "  ");
    EXPECT_EQ(out.str(), "  <a/>\n");
}

TEST(ConfigXMLWriter, ReadsBackTheSameTree)
{
    // The indent of two spaces and &#65; are not what the writer produces, so the comparison is
    // between the first and second writing, not with this text.
    const std::string text = "<root a=\"x &amp; y\" b=\"&lt;&quot;&#65;\">\n"
                             "  <item k=\"1\" k=\"2\"><![CDATA[some data]]></item>\n"
                             "  <group><inner/><inner z=\"'\"/></group>\n"
                             "</root>";
    Node first;
    Node::parse(first, text);
    const std::string written = first.to_xml();
    Node second;
    Node::parse(second, written);
    EXPECT_EQ(second.to_xml(), written);
    EXPECT_EQ(second.parameter_ref(idstring("b")), "<\"A");
    // Looked up by position, since both parameters have the key k.
    EXPECT_EQ(second.child(0).parameter_value(1), "2");
    EXPECT_EQ(second.child(0).data(), "some data");
    EXPECT_EQ(second.child(1).child(1).parameter_ref(idstring("z")), "'");
}

} // namespace
