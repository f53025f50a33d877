/*
 * Drives the XML reader through Node and the free functions beside it. Most tests parse a text,
 * flatten the resulting tree with dump and compare the whole string, so that a change in order, a
 * lost duplicate or a stray child shows up. Refused texts are checked by the message of the error
 * they raise. The remaining tests cover element lines, parsing into a node already filled, name
 * interning and reading through the file system.
 */
#include "veskox/config/xmlparse.h"

#include "tests/support/diskvfs.h"
#include "tests/support/errortext.h"
#include "veskox/config/node.h"
#include "veskox/utility/error.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

using vko::idstring;
using vko::Node;

// The tree as one line per node: name, parameters in order, [data].
void dump(const Node &node, std::string &out, int depth = 0)
{
    // The depth becomes leading spaces, so a grandchild of the root starts with two and nesting is
    // part of the comparison.
    out += std::string(static_cast<size_t>(depth), ' ') + node.name().s();
    for (const Node::Parameter &parameter : node.parameters())
        out += " " + parameter.key.s() + "=" + parameter.value;
    out += " [" + node.data() + "]\n";
    for (const Node &child : node.children())
        dump(child, out, depth + 1);
}

std::string parsed(const std::string &text)
{
    Node node;
    Node::parse(node, text);
    std::string out;
    dump(node, out);
    return out;
}

// Compared in full, prefix and condition included, so a change to the reader's message fails the
// cases that use it.
const std::string PAST_END_COUNT = "config/xmlparse:246 p < e Error parsing XML file -- reading past end of file.";

TEST(ConfigXMLReader, ReadsTheDialect)
{
    // Several results are easy to break. Of two CDATA sections the last one stays. In v='x' w="y"
    // the name v takes the next double-quoted value, giving v=y. In the entity case &lt; gives <,
    // &#65; gives A, &#x42; gives B, and the unfinished &foo comes back as &foo; with its
    // semicolon. An end tag closes the open element whatever its name. The explicit length 12
    // keeps the bytes behind the zero byte in the string, and b is still not read.
    const std::pair<std::string, std::string> cases[] = {
        {"<?xml version=\"1.0\"?><!-- c --><a x=\"1\" y=\"2\"><b/><!-- d --><b z=\"3\"/></a>",
         "a x=1 y=2 []\n b []\n b z=3 []\n"},
        {"\xEF\xBB\xBF<root>\n  <child k = \"v\" />\n</root>", "root []\n child k=v []\n"},
        {"<a><![CDATA[one]]><![CDATA[<two> & x]]></a>", "a [<two> & x]\n"},
        {"<a>only text</a>", "a []\n"},
        {"<a v=\"&lt;&#65;&#x42;&foo\"/>", "a v=<AB&foo; []\n"},
        {"<a v=\"&amp;&gt;&apos;&quot;&#;&#0;&#xE9;\"/>", "a v=&>'\"&#;\xC3\xA9 []\n"},
        {"<a v='x' w=\"y\"/>", "a v=y []\n"},
        {"<a k=\"1\" k=\"2\"/>", "a k=1 k=2 []\n"},
        {"<a.b x=\"1\"/><c/></a>", "a []\n c []\n"},
        {"<a>just text and no end tag", "a []\n"},
        {"<a><b><c/></b><d/></x>trailing <e/>", "a []\n b []\n  c []\n d []\n"},
        {"<a>\n<b/>text<c/></a>", "a []\n b []\n c []\n"},
        {"<!-- unfinished", " []\n"},
        {std::string("<a>\0<b/></a>", 12), "a []\n"},
    };
    for (const auto &[text, expected] : cases)
        EXPECT_EQ(parsed(text), expected) << text;
}

TEST(ConfigXMLReader, MalformedTextRaisesTheEngineError)
{
    // 257 start tags without an end tag: the depth message is expected, so the depth check must
    // act before the end of the text is noticed.
    const std::string too_deep = [] {
        std::string text;
        for (int i = 0; i < vko::XML_CONFIG_MAX_DEPTH + 1; ++i)
            text += "<a>";
        return text;
    }();
    // Once a child has been read, running out of text is an error, unlike plain text after <a> in
    // the test above. A zero byte at that place counts as the end too, although <c/> follows it.
    const std::pair<std::string, std::string> cases[] = {
        {"", PAST_END_COUNT},
        {"<a><b/>", PAST_END_COUNT},
        {"<a><b>", PAST_END_COUNT},
        {std::string("<a><b/>\0<c/></a>", 16), PAST_END_COUNT},
        {"<a><!-- unfinished", PAST_END_COUNT},
        {too_deep, "config/xmlparse:246 depth < XML_CONFIG_MAX_DEPTH Error parsing XML file -- elements nested too "
                   "deeply."},
    };
    for (const auto &[text, expected] : cases) {
        Node node(idstring("kept"), false);
        EXPECT_EQ(vko::testing::message_of<vko::ErrorWithCStack>([&] { Node::parse(node, text); }), expected)
            << text;
        // The counting pass fails before the node is touched.
        EXPECT_EQ(node.name(), idstring("kept"));
    }
    // Within the limit deep nesting is read.
    std::string deep;
    // Exactly 256 levels must pass, which with the 257 refused above pins the limit from both
    // sides.
    for (int i = 0; i < vko::XML_CONFIG_MAX_DEPTH; ++i)
        deep += "<a>";
    for (int i = 0; i < vko::XML_CONFIG_MAX_DEPTH; ++i)
        deep += "</a>";
    Node node;
    Node::parse(node, deep);
    EXPECT_EQ(node.num_children(), 1u);
}

TEST(ConfigXMLReader, ElementLinesFollowDocumentOrder)
{
    const struct {
        std::string text;
        std::vector<uint32_t> lines;
    } cases[] = {
        {"<a/>", {1}},
        {"<?xml version=\"1.0\"?>\n<!-- a\ncomment -->\n<a>\n  <b x=\"1\n2\">\n    <c/><d/>\n  </b>\n\n<e\n/></a>",
         {4, 5, 7, 7, 10}},
        {"\n\n<a><![CDATA[\n\n]]><b/></a>", {3, 5}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        Node with_lines;
        // The entry already there must be gone afterwards: the lines replace the vector's
        // contents.
        std::vector<uint32_t> lines = {99};
        vko::xml_parse_with_lines(with_lines, c.text, lines);
        EXPECT_EQ(lines, c.lines);
        Node plain;
        Node::parse(plain, c.text);
        EXPECT_EQ(with_lines.to_xml(), plain.to_xml());
    }
}

TEST(ConfigXMLReader, CharacterReferenceBeyondUnicodeRaises)
{
    // 1114112 is 0x110000, one past the last Unicode code point; the others are a far larger value
    // and a negative one.
    for (const char *text : {"<a v=\"&#1114112;\"/>", "<a v=\"&#x7FFFFFFFFFFFFFFFFFFF;\"/>", "<a v=\"&#-1;\"/>"}) {
        Node node;
        const std::string message = vko::testing::message_of<vko::ErrorWithCStack>([&] { Node::parse(node, text); });
        EXPECT_NE(message.find("Undefined character"), std::string::npos) << text << ": " << message;
    }
    // The last valid code point is still accepted and becomes four UTF-8 bytes.
    EXPECT_EQ(vko::xml_decode_entities("&#x10FFFF;", 10), "\xF4\x8F\xBF\xBF");
}

TEST(ConfigXMLReader, ParsingIntoAFilledNodeReusesIt)
{
    Node node;
    // The second parse replaces name, parameters and number of children, but e takes over the
    // place of c and with it the data "inner".
    Node::parse(node, "<old a=\"1\" b=\"2\"><![CDATA[top]]><c><![CDATA[inner]]></c><d/></old>");
    Node::parse(node, "<new z=\"9\"><e/></new>");
    std::string out;
    dump(node, out);
    // Data is replaced only by a CDATA section, in the node and reused children.
    EXPECT_EQ(out, "new z=9 [top]\n e [inner]\n");
}

TEST(ConfigXMLReader, NamesAreInternedOnce)
{
    Node node;
    // The names it and items share a beginning with item, so a cache lookup that compared only a
    // prefix would fail here.
    Node::parse(node, "<n><item/><item/><it/><items/></n>");
    EXPECT_EQ(node.child(0).name(), node.child(1).name());
    EXPECT_EQ(node.child(0).name(), idstring("item"));
    EXPECT_EQ(node.child(2).name(), idstring("it"));
    EXPECT_EQ(node.child(3).name(), idstring("items"));
    EXPECT_EQ(vko::xml_read_name("zz", 2), idstring("zz"));
    EXPECT_EQ(vko::xml_read_name("zz", 2), idstring("zz"));
}

TEST(ConfigXMLReader, ParseFileReadsThroughTheFileSystem)
{
    vko::testing::DiskVFS disk;
    {
        // The inner scope closes the stream, so the bytes are in the file before parse_file opens
        // it.
        std::ofstream out(disk.dir / "cfg.xml", std::ios::binary);
        out << "<cfg v=\"1\"><![CDATA[x]]></cfg>";
    }
    Node node;
    Node::parse_file(node, "/cfg.xml");
    EXPECT_EQ(node.name(), idstring("cfg"));
    EXPECT_EQ(node.data(), "x");
    const std::string message =
        vko::testing::message_of<vko::ErrorWithCStack>([&] { Node::parse_file(node, "/no/such/config.xml"); });
    EXPECT_NE(message.find("could not open file /no/such/config.xml"), std::string::npos) << message;
}

} // namespace
