/*
 * Feeds documents to parse_root_element and parse_element and compares the resulting trees, or the
 * errors thrown, with text. parse_text builds a fresh reader, entity table, macro table and
 * context for each call, and dump turns the tree into indented lines, so that one string compare
 * covers its structure, attributes, text and line numbers. parse_error and read_as catch the
 * exception and hand it back as a string, which lets failures be compared in the same way. The
 * last test takes another parser as its measure: CanonicalReader and canonical bring xmllint's
 * output and our tree into one common form.
 */
#include "veskox/xml/xmlelementparser.h"

#include "veskox/xml/xmlmacro.h"
#include "veskox/xml/xmlnode.h"
#include "veskox/xml/xmlreader.h"

#include "platform/process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using vko::XMLNode;

// What a document does with a text file: prolog, standard entities, one root.
std::unique_ptr<XMLNode> parse_text(const std::string &text, bool *unknown = nullptr,
                                    const std::string &name = "test.xml")
{
    // The encoding is worked out from the name and the leading bytes, so a test can hand in UTF-32
    // bytes without saying so.
    const int encoding = vko::XMLReader::detect_encoding(name, text.data(), text.size());
    vko::XMLReader reader(name, text.data(), text.size(), encoding);
    vko::XMLEntityTable entities;
    vko::XMLMacroTable macros;
    bool unknown_entity = false;
    vko::XMLParseContext context(reader, name, entities, &unknown_entity, &macros, nullptr);
    auto root = std::make_unique<XMLNode>();
    EXPECT_TRUE(vko::parse_root_element(*root, context));
    if (unknown)
        *unknown = unknown_entity;
    // Every scope opened by the parse was closed again.
    EXPECT_EQ(macros.size(), 0u);
    // The reader, the entities, the macro table and the context end here, and callers look at the
    // tree afterwards. Names, values and macro bodies must therefore be held by the tree itself
    // and not point into the input or the table.
    return root;
}

// The message of the error the parse ends with; empty when it succeeds.
std::string parse_error(const std::string &text)
{
    // An exception leaves parse_text before its check of the macro table, so scopes still open at
    // the error are not reported. A text that parses after all gives the empty string, which
    // matches none of the expected messages.
    try {
        parse_text(text);
    } catch (const std::exception &error) {
        return error.what();
    }
    return std::string();
}

// Puts the text in quotes and spells line feeds, tabs and carriage returns as escapes, so that a
// value stays on one line of a dump. Quotes and backslashes inside the text pass unchanged: the
// result is for comparing and reading, not for parsing back.
std::string shown(const std::string &text)
{
    std::string out = "\"";
    for (const char c : text) {
        if (c == '\n')
            out += "\\n";
        else if (c == '\t')
            out += "\\t";
        else if (c == '\r')
            out += "\\r";
        else
            out += c;
    }
    return out + "\"";
}

// Appends the node and then its children, depth first, each level two spaces further in.
// Attributes come before children and keep the order of the tree, so a changed order or a lost
// duplicate shows up as a different dump.
void dump(const XMLNode &node, std::string &out, const std::string &indent)
{
    switch (node.type()) {
    case XMLNode::TEXT:
        out += indent + "text " + std::to_string(node.line()) + " " + shown(node.data()) + "\n";
        return;
    // A macro node prints its definition in place of a line number and children. The name and the
    // parameters appear as the macro stores them, with their signs: the dump of a macro m without
    // parameters begins with "macro @m ()".
    case XMLNode::MACRO: {
        const vko::XMLMacro &m = node.macro();
        out += indent + "macro " + m.name + (m.is_expression ? " expression" : "") + " (";
        for (size_t i = 0; i < m.parameters.size(); ++i)
            out += (i ? "," : "") + m.parameters[i];
        out += ") " + shown(m.body) + "\n";
        return;
    }
    default:
        out += indent + "<" + node.name().s() + "> " + std::to_string(node.line()) + " " + node.file() + "\n";
        for (const auto &[key, value] : node.parameters())
            out += indent + "  @" + key.s() + "=" + shown(value) + "\n";
        for (const auto &child : node.children())
            dump(*child, out, indent + "  ");
    }
}

std::string dump(const XMLNode &node)
{
    std::string out;
    dump(node, out, "");
    return out;
}

// Binary mode keeps the bytes as they are on disk, which matters for UTF-16 and UTF-32 and for
// line ends. A file that cannot be opened gives an empty string and no error, so callers have to
// check for that themselves.
std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The tree as text, or the error its reading ended with.
std::string read_as(const std::string &bytes, int encoding)
{
    // The encoding is given by the caller and not detected, because the same text is read once as
    // UTF-8 and once as UTF-32. The error message becomes part of the result, so two readings also
    // have to fail alike, at the same line.
    try {
        vko::XMLReader reader("plain.xml", bytes.data(), bytes.size(), encoding);
        vko::XMLEntityTable entities;
        vko::XMLMacroTable macros;
        vko::XMLParseContext context(reader, "plain.xml", entities, nullptr, &macros, nullptr);
        XMLNode root;
        vko::parse_root_element(root, context);
        return dump(root);
    } catch (const std::exception &error) {
        return std::string("error: ") + error.what();
    }
}

// ---- elements, text and attributes ----

// More element names than the parser remembers, each twice, and elements
// with more attributes than it remembers of one name.
std::string repeated_elements()
{
    // The parser keeps attribute leads in 32 slots picked by element name, so 80 names must share
    // slots and push each other out. The second round then meets slots that another name has taken
    // over. Element 7, for instance, is written <e7 k1='0'/> first and <e7 k1='1'/> later.
    std::string text = "<r>";
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 80; ++i)
            text += "<e" + std::to_string(i) + " k" + std::to_string(i % 3) + "='" + std::to_string(round) + "'/>";
        text += "<m";
        // Leads are kept for the first eight attributes of an element. Of these twelve, a0 to a7
        // can match in the second round, while a8 to a11 go through the full scan both times.
        for (int i = 0; i < 12; ++i)
            text += " a" + std::to_string(i) + "='" + std::to_string(i + round) + "'";
        text += "/>\n";
    }
    return text + "</r>";
}

// Plain input is read straight from its bytes where nothing needs the
// general reading; the same text in UTF-32, where every character takes
// the general reading, must give the same tree, lines and errors.
TEST(XMLElementParser, ReadingPlainBytesDirectlyChangesNothing)
{
    // Many of these make the direct reading stop partway. In "<r flag other='1'/>" no "=" follows
    // flag, so the general path reads that one attribute and the direct path takes up again at
    // other. In the list of v elements the lead of a='1' is the four bytes from the blank to the
    // quote. Neither a="11" nor ab='13' matches it, since the quote or the byte after the "a"
    // differs. Swapping the order to bb, a replaces the first lead and drops the ones kept after
    // it.
    const std::string texts[] = {
        "<a\r\n b='1'\r\n\tc = \"2\"\r\n/>",
        "<r>a\r\nb<x/>\r\n  \r\n<y/>c\rd</r>",
        "<a<!-- c -->b x='1'/>",
        "<r x='a\nb' y=\"it's\" z='say \"hi\"'/>",
        "<r x='a&amp;b' y='@m' z='<' w='\x7f\x01'>t&lt;</r>",
        "<r><!--c--><a/>x<!--d-->y<![CDATA[z]]></r>",
        "<r a='1'b='2' c='3'/>",
        "<r\n\n  a\n=\n'1'\n\n>\n\n</r\n>",
        "<r flag other='1'/>",
        "<r x=unquoted y='2'/>",
        "<r>" + std::string(40, ' ') + "words and more words\f\t" + std::string(9, '\n') + "</r>",
        "<r><xdefine name='m' value='M'/><a v='@m x'>@m</a></r>",
        "<abcdefghijklmnopqrstuvwxyz:0123456789-_ abcdefghijklmnopqrstuvwxyz:0123456789-_='1'/>",
        "<r x='1' y='unclosed/>",
        "<r x='1'\r",
        "<r>text\r",
        "<r>tail",
        "<r a='1'></s>",
        // Elements of one name that repeat their attributes, and those that
        // change them: order, count, quotes, a longer name, line feeds.
        "<r><v a='1' bb=\"2\"/><v a='3' bb=\"4\"/><v bb='5' a='6'/><v a='7'/><v a='8' bb='9' c='10'/>"
        "<v a=\"11\" bb='12'/><v ab='13'/><v abc='14'/><v a = '15'/><v a='16'/></r>",
        "<r><v\n a='1'\n  b='2'/>\n<v\n a='3'\n  b='4'/><v\n a='5' b='6'/>\n<w x='7'/></r>",
        repeated_elements(),
    };
    for (const std::string &text : texts) {
        SCOPED_TRACE(shown(text));
        std::string wide;
        // Each byte becomes one little-endian unit of four bytes: "a" turns into 61 00 00 00. This
        // is right only for characters below 0x80, so a text added above must stay within ASCII; a
        // two-byte UTF-8 character would come out as two characters.
        for (const char c : text) {
            wide.push_back(c);
            wide.append(3, '\0');
        }
        // This shows that the two readings agree, not that they are right: a mistake common to
        // both would pass here. The tests with written-out trees below cover that side.
        EXPECT_EQ(read_as(text, vko::XMLReader::UTF8), read_as(wide, vko::XMLReader::UTF32LE));
    }
}

// A thread keeps the names of its documents for the next ones, up to a
// bound: more distinct names than that, then a few again, all stay right.
TEST(XMLElementParser, NamesStayRightAcrossDocumentsOfOneThread)
{
    // All these attributes sit in one start tag, so they also pile up on the parser's stack of
    // pending parameters, which has to grow many times over, and must arrive in order as one list.
    const int count = 5000;
    std::string many = "<r";
    for (int i = 0; i < count; ++i)
        many += " n" + std::to_string(i) + "='" + std::to_string(i) + "'";
    many += "/>";
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const std::unique_ptr<XMLNode> root = parse_text(many);
        const XMLNode::Parameters parameters = root->parameters();
        ASSERT_EQ(parameters.size(), size_t(count));
        for (int i = 0; i < count; ++i) {
            // ASSERT and not EXPECT, so that a broken name table ends the test at the first wrong
            // name and does not print thousands of failures.
            ASSERT_EQ(parameters[i].key.s(), "n" + std::to_string(i));
            ASSERT_EQ(parameters[i].value.view(), std::to_string(i));
        }
        // The first, second and last of the names come back in a small document, and n0 and n1,
        // attribute names before, are now element names. Elements and attributes get their names
        // through the same interning, so a stale entry would show in either place.
        EXPECT_EQ(dump(*parse_text("<n1 n4999='a'><n0/></n1>")),
                  "<n1> 1 test.xml\n  @n4999=\"a\"\n  <n0> 1 test.xml\n");
    }
}

TEST(XMLElementParser, BuildsTheTreeInDocumentOrder)
{
    struct Case {
        const char *text;
        const char *tree;
    };
    const Case cases[] = {
        // Text runs keep their whitespace; runs of whitespace only vanish.
        {"<r>\n  <a x=\"1\" y='2' z=3 flag/>\n  text\n  <b>  lead</b>\n</r>",
         "<r> 1 test.xml\n"
         "  <a> 2 test.xml\n    @x=\"1\"\n    @y=\"2\"\n    @z=\"3\"\n    @flag=\"\"\n"
         "  text 2 \"\\n  text\\n  \"\n"
         "  <b> 4 test.xml\n    text 4 \"  lead\"\n"},
        // Whitespace and comments only: no children.
        {"<r> <!-- c --> \n <!--d--> </r>", "<r> 1 test.xml\n"},
        // Text, CDATA and text with no tag between form one node; CDATA keeps
        // its "&" and "@", the text around it has its entities replaced.
        {"<r>a&amp;<![CDATA[&amp; @x <b>]]>&lt;z</r>", "<r> 1 test.xml\n  text 1 \"a&&amp; @x <b><z\"\n"},
        // Comments vanish everywhere, inside CDATA too.
        {"<r><![CDATA[a<!-- gone -->b]]></r>", "<r> 1 test.xml\n  text 1 \"ab\"\n"},
        // The text of an element between children.
        {"<r>x<c>y</c>z</r>", "<r> 1 test.xml\n  text 1 \"x\"\n  <c> 1 test.xml\n    text 1 \"y\"\n  text 1 \"z\"\n"},
        // An end tag may have whitespace before ">"; names may hold ":" and "-".
        {"<a:b-c d:e='1'></a:b-c  \n>", "<a:b-c> 1 test.xml\n  @d:e=\"1\"\n"},
        // A repeated attribute is kept twice; lookups take the first.
        {"<r k=\"1\" k=\"2\"/>", "<r> 1 test.xml\n  @k=\"1\"\n  @k=\"2\"\n"},
        // An attribute name may begin with "-".
        {"<r -x=\"v\"/>", "<r> 1 test.xml\n  @-x=\"v\"\n"},
        // Unquoted values end at whitespace, ">" or "/".
        {"<r a=b>x</r>", "<r> 1 test.xml\n  @a=\"b\"\n  text 1 \"x\"\n"},
        // Every kind of value, and entities read inside them once many
        // kinds of text have been read.
        {"<r a=\"1\" b='2' c=3>t<e d=\"&amp;&lt;\" f='&#65;'>&gt;x</e></r>",
         "<r> 1 test.xml\n  @a=\"1\"\n  @b=\"2\"\n  @c=\"3\"\n  text 1 \"t\"\n"
         "  <e> 1 test.xml\n    @d=\"&<\"\n    @f=\"A\"\n    text 1 \">x\"\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(dump(*parse_text(c.text)), c.tree);
    }
}

TEST(XMLElementParser, ReadsRealDocumentsWithDeclarationAndDoctype)
{
    const auto root = parse_text("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<!DOCTYPE r SYSTEM \"r.dtd\">\n"
                                 "<!-- head -->\n<r><a>1</a></r>");
    EXPECT_EQ(dump(*root), "<r> 4 test.xml\n  <a> 4 test.xml\n    text 4 \"1\"\n");
}

TEST(XMLElementParser, RaisesTheSpecifiedErrorsWithFileAndLine)
{
    struct Case {
        // A std::string and not a plain pointer, because some cases contain a zero byte. Those are
        // built with an explicit length; a pointer alone would end the text before the zero.
        std::string text;
        const char *error;
    };
    const Case cases[] = {
        {"<r>\n<a>\n</b>\n</r>", "test.xml (3): Identifiers must match"},
        {"<r>\n<a>\n\n</ab>\n</r>", "test.xml (4): Identifiers must match"},
        {"<r>\n\n</r\n\nx>", "test.xml (5): Expected >"},
        {"<r></ r>", "test.xml (1): Expected identifier"},
        {"<r>\n<?pi x?></r>", "test.xml (2): Expected identifier"},
        {"<r><!DOCTYPE x></r>", "test.xml (1): Expected identifier"},
        {"<r b.c=\"1\"/>", "test.xml (1): Expected identifier"},
        // A zero byte ends the input for good; without one, reading on past
        // the end fails as the archive does.
        {std::string("<r a=\"1\"\0", 9), "test.xml (1): Unexpected end of file"},
        {std::string("<r>text\0</r>", 12), "test.xml (1): Unexpected end of file"},
        // The "/" that ends an unquoted value closes the element.
        {"<r a=b/c>x</r>", "test.xml (1): Expected >"},
        {"<r><a></r>", "test.xml (1): Identifiers must match"},
        {std::string("<r>a<!-- x -></r>") + '\0', "test.xml (1): XML parser: expected -->"},
        {"<r>&#1114112;</r>", "test.xml (1): Undefined character"},
        {"<r>&#0;</r>", "test.xml (1): Undefined character"},
        {"<r a='&#x;'/>", "test.xml (1): Undefined character"},
        // The end tag of a macro body is matched exactly.
        {std::string("<r>\n<xdefine name=\"m\">x</xdefine >\n</r>") + '\0', "test.xml (3): Unexpected end of file"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_error(c.text), c.error);
    }
}

TEST(XMLElementParser, TruncatedInputRaisesUnexpectedEndOfFile)
{
    // No zero byte marks the end here; the input stops in the middle of a text run. The line is
    // that of the run being read.
    EXPECT_EQ(parse_error("<r>\n<a>text"), "test.xml (2): Unexpected end of file");
}

TEST(XMLElementParser, UnknownEntitiesStayAndMarkTheDocument)
{
    bool unknown = false;
    // Decimal and hexadecimal references give the same letter (65 is hexadecimal 41), and the "x"
    // may be a capital. The reference to character 10 becomes a real line feed, which the dump
    // shows as an escape. The two unknown names are kept with their "&" and ";".
    const auto root = parse_text("<r a=\"&nbsp;\">&#65;&#x41;&#X41;&#10;&bogus;</r>", &unknown);
    EXPECT_TRUE(unknown);
    EXPECT_EQ(dump(*root), "<r> 1 test.xml\n  @a=\"&nbsp;\"\n  text 1 \"AAA\\n&bogus;\"\n");
    // parse_text starts its own flag at false and writes it back after each parse, so the true of
    // the first document cannot carry over into this check.
    parse_text("<r>&lt;&gt;&apos;&quot;&amp;</r>", &unknown);
    EXPECT_FALSE(unknown);
}

TEST(XMLElementParser, ReadOnlyNodesKeepNoAttributes)
{
    const std::string text = "<r a=\"1\"><b c=\"2\"/></r>";
    vko::XMLReader reader("ro.xml", text.data(), text.size(), vko::XMLReader::UTF8);
    vko::XMLEntityTable entities;
    // There is no macro table in this context. The parser then opens no macro scopes and registers
    // no definitions, which is enough for a text without macros. The prolog and the standard
    // entities are left out too, since parse_element is called directly.
    vko::XMLParseContext context(reader, "ro.xml", entities, nullptr, nullptr, nullptr);
    XMLNode root;
    // The mark has to be set before the parse: the parser asks for it once per start tag. The
    // attributes of such a node are still read, so the reader ends up in the right place, but they
    // are not stored. The child is a new node without the mark and keeps its own.
    root.set_read_only(true);
    vko::parse_element(root, context);
    EXPECT_TRUE(root.parameters().empty());
    ASSERT_EQ(root.num_children(), 1);
    EXPECT_EQ(root.child(0)->parameters().size(), 1u);
}

// ---- includes ----

XMLNode *last_include = nullptr;
// The handler writes here and the test reads it afterwards. It outlives a single parse, so a test
// has to clear it before it starts.
std::string include_log;

void record_include(XMLNode &parent, XMLNode &include, vko::XMLParseContext &context)
{
    include_log += parent.name().s() + " <- " + include.parameter_or(vko::XMLWords::get().href, "") + " in " +
                   context.file_name + "; ";
    auto stand_in = std::make_unique<XMLNode>();
    stand_in->make_text("[included]");
    parent.append_child(std::move(stand_in));
    last_include = &include;
}

TEST(XMLElementParser, IncludeElementsGoToTheHandlerAndLeaveTheTree)
{
    const std::string text = "<r><xi:include href=\"a.xml\"/><xinclude:include href=\"b.xml\"/><c/></r>";
    vko::XMLReader reader("inc.xml", text.data(), text.size(), vko::XMLReader::UTF8);
    vko::XMLEntityTable entities;
    vko::XMLParseContext context(reader, "inc.xml", entities, nullptr, nullptr, nullptr);
    context.include = record_include;
    include_log.clear();
    XMLNode root;
    vko::parse_element(root, context);
    EXPECT_EQ(include_log, "r <- a.xml in inc.xml; r <- b.xml in inc.xml; ");
    EXPECT_EQ(dump(root), "<r> 1 inc.xml\n  text 0 \"[included]\"\n  text 0 \"[included]\"\n  <c> 1 inc.xml\n");

    // Without a handler the include element is dropped.
    vko::XMLReader again("inc.xml", text.data(), text.size(), vko::XMLReader::UTF8);
    // The include handler is not set on this context.
    vko::XMLParseContext plain(again, "inc.xml", entities, nullptr, nullptr, nullptr);
    XMLNode other;
    vko::parse_element(other, plain);
    EXPECT_EQ(dump(other), "<r> 1 inc.xml\n  <c> 1 inc.xml\n");
}

// ---- macros and expressions, through documents ----

TEST(XMLElementParser, MacrosAndExpressionsGiveTheSpecifiedText)
{
    struct Case {
        const char *name;
        const char *definitions;
        const char *use;
        const char *result;
    };
    // Some results worked out: "@b@a" gives 112 because b took the body 11 while a was still 1,
    // and only the later @a sees the 2. The precedence case is 1 + 3 * 2 - -1 = 8, the one with
    // parentheses (1 + 3) * 2 = 8. The vector case adds the length 5 of (3, 4, 0) to the z of X
    // cross Y, which is 1. In "@lt;" the macro's body is the text of an entity reference; it goes
    // back into the input, is read as "<", and the ";" written after the use remains.
    const Case cases[] = {
        {"plain", "<xdefine name='x' value='10'/><xdefine name='y' value='20'/>", "@x+@y", "10+20"},
        {"longest name", "<xdefine name='a' value='A'/><xdefine name='ab' value='AB'/>", "@ab", "AB"},
        {"unknown longer name", "<xdefine name='a' value='A'/>", "@ac", "@ac"},
        {"first use is inside a longer name", "<xdefine name='a' value='A'/>", "@ab @a", "@ab @a"},
        {"parameters", "<xdefine name='f(a, ab)' value='[$ab|$a]'/>", "@f( 1 , 2 )", "[2|1]"},
        {"trailing comma", "<xdefine name='f(a,b)' value='$a$b'/>", "@f(1,2,)", "12"},
        {"argument not rescanned", "<xdefine name='f(a)' value='$a$a'/>", "@f($a)", "$a$a"},
        {"expression", "<xdefine name='e' expression='1+2'/>", "@e", "3.000000"},
        {"expression precedence", "<xdefine name='p(a,b)' expression='$a + $b * 2 - -1'/>", "@p(1,3)", "8.000000"},
        {"expression parentheses", "<xdefine name='p(a,b)' expression='($a + $b) * 2'/>", "@p(1,3)", "8.000000"},
        {"vector operations", "<xdefine name='v' expression='length(vector(3, 4, 0)) + z(cross(X, Y))'/>", "@v",
         "6.000000"},
        {"folded constant", "<xdefine name='k' expression='pi'/>", "@k", "3.145926"},
        // The evaluator reports nothing: data files the Part accepts load.
        {"unknown name", "<xdefine name='s' expression='speed * 2'/>", "@s", "0.000000"},
        {"trailing semicolon", "<xdefine name='e' expression='1 + 2;'/>", "@e", "0.000000"},
        {"missing operand", "<xdefine name='e' expression='vector(1, 2)'/>", "@e", "0.000000"},
        {"empty expression is a plain macro", "<xdefine name='m' value='plain' expression=''/>", "@m", "plain"},
        {"body expanded at definition", "<xdefine name='a' value='1'/><xdefine name='b' value='@a@a'/>"
                                        "<xdefine name='a' value='2'/>",
         "@b@a", "112"},
        {"element body", "<xdefine name='m'>x &amp;amp; y</xdefine>", "@m!", "x & y!"},
        {"result is read again", "<xdefine name='lt' value='&amp;lt;'/>", "a@lt;b", "a<;b"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The same use stands in an attribute and in text, because the parser reads the two
        // through different calls and both must expand macros alike.
        const std::string text = std::string("<r>") + c.definitions + "<t a=\"" + c.use + "\">" + c.use + "</t></r>";
        const auto root = parse_text(text);
        const XMLNode *t = nullptr;
        // The definitions are children of the root as well, but as macro nodes, so asking for
        // elements passes over them and leaves t.
        for (XMLNode *child : root->children(XMLNode::ELEMENT))
            t = child;
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->parameter_or(vko::idstring("a"), "?"), c.result);
        EXPECT_EQ(t->data(), c.result);
    }
}

TEST(XMLElementParser, ExpandedMarkupBecomesElements)
{
    // The body of the macro is stored as plain text up to the closing xdefine tag; no element is
    // made at that point. The use puts the text back into the input, where the parser meets a
    // start tag like any other, so b becomes a child of r and not a text node.
    const auto root = parse_text("<r><xdefine name='m'><b>in</b></xdefine>@m</r>");
    EXPECT_EQ(dump(*root), "<r> 1 test.xml\n  macro @m () \"<b>in</b>\"\n  <b> 1 test.xml\n    text 1 \"in\"\n");
}

TEST(XMLElementParser, MacrosAreScopedToTheirElement)
{
    // When an element ends, the macro table is cut back to the size it had when the content began.
    // That removes the inner m after a, so b and c see the outer value again, and it removes n
    // after b, so "@n" stays as written in c.
    const auto root = parse_text("<r><xdefine name='m' value='outer'/>"
                                 "<a><xdefine name='m' value='inner'/><x v='@m'/></a>"
                                 "<b v='@m'><xdefine name='n' value='N'/></b>"
                                 "<c v='@m @n'/></r>");
    const vko::idstring v("v");
    // Macro nodes count as children: index 0 of the root and of a is the definition, and the
    // elements follow from index 1.
    EXPECT_EQ(root->child(1)->child(1)->parameter_or(v, ""), "inner");
    EXPECT_EQ(root->child(2)->parameter_or(v, ""), "outer");
    EXPECT_EQ(root->child(3)->parameter_or(v, ""), "outer @n");
    // The definitions stay in the tree as macro nodes.
    EXPECT_EQ(root->child(0)->type(), XMLNode::MACRO);
    // The macro table is gone by now, so this also shows that the node keeps its definition
    // without it.
    EXPECT_EQ(root->child(0)->macro().body, "outer");
    EXPECT_EQ(root->child(0)->name(), vko::XMLWords::get().xdefine);
    EXPECT_EQ(root->child(0)->macro().is_expression, false);
}

TEST(XMLElementParser, MacroErrorsNameFileAndLine)
{
    struct Case {
        const char *text;
        const char *error;
    };
    const Case cases[] = {
        {"<r><xdefine name='f(a,b)' value='$a'/>\n\n@f(1)</r>", "test.xml (3): Wrong number of macro parameters to @f"},
        {"<r><xdefine name='f(a)' value='$a'/>\n@f(1,2)</r>", "test.xml (2): Wrong number of macro parameters to @f"},
        {"<r><xdefine name='f(a)' value='$a'/>\n@f</r>", "test.xml (2): Wrong number of macro parameters to @f"},
        {"<r><xdefine name='f(a)' value='$a'/>\n@f) (</r>", "test.xml (2): Wrong number of macro parameters to @f"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_error(c.text), c.error);
    }
}

// ---- hostile input ----

TEST(XMLElementParser, HostileInputEndsWithAnError)
{
    struct Case {
        const char *name;
        std::string text;
        std::string error;
    };
    // No end tags are needed: nesting is checked after each "<" and before the name, so the parse
    // ends at the 257th level, far from the last of these elements. Without that limit the
    // recursion would go as deep as the input asks.
    std::string nested;
    for (int i = 0; i < 100000; ++i)
        nested += "<a>";
    // In the mutually recursive case b is unknown when a is defined, so a keeps the body "@b".
    // Defining b expands @a to "@b", which is unknown still, so b ends up referring to itself and
    // is the name in the message. In the parameter explosion each of the seven nested calls
    // repeats its argument 16 times: 8 characters would grow to 8 * 16^7 = 2147483648. The UTF-32
    // bytes end with the unit 00 11 00 00, which is 1114112, one more than the last code point.
    const Case cases[] = {
        // Unknown at its own definition, so the body keeps the reference.
        {"self-referential", "<r><xdefine name='f' value='@f'/>\n@f</r>", "test.xml (2): Macro expansion limit exceeded by @f"},
        {"growing", "<r><xdefine name='f' value='@f()@f()'/>\n@f</r>", "test.xml (2): Macro expansion limit exceeded by @f"},
        {"mutually recursive",
         "<r><xdefine name='a' value='@b'/><xdefine name='b' value='@a'/>\n<x v='@b'/></r>",
         "test.xml (2): Macro expansion limit exceeded by @b"},
        // Each expansion spells a new reference through an entity, so only
        // the reader's allowance stops it.
        {"reborn through an entity", "<r><xdefine name='a' value='x&amp;#64;a'/>\n@a</r>",
         "test.xml (2): Macro expansion limit exceeded"},
        // Each expansion makes an element and a new reference after it, so
        // every text run expands once more.
        {"reborn across text runs", "<r><xdefine name='a' value='&lt;b/&gt;&amp;#64;a'/>\n@a</r>",
         "test.xml (2): Macro expansion limit exceeded"},
        {"parameter explosion",
         "<r><xdefine name='f(p)' value='$p$p$p$p$p$p$p$p$p$p$p$p$p$p$p$p'/>\n@f(@f(@f(@f(@f(@f(@f(xxxxxxxx)))))))</r>",
         "test.xml (2): Macro expansion limit exceeded by @f"},
        {"deep nesting", nested, "test.xml (1): Elements nested too deeply"},
        {"code point past the last", "<r>&#1114112;</r>", "test.xml (1): Undefined character"},
        {"UTF-32 unit past the last", std::string("\0\0\0<\0\0\0r\0\0\0>\0\x11\0\0", 16),
         "test.xml (1): Undefined character"},
        {"long name", "<" + std::string(70000, 'n') + "/>", "test.xml (1): Identifier too long"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string error = parse_error(c.text);
        EXPECT_EQ(error, c.error);
    }
}

// ---- the same document in every encoding ----

TEST(XMLElementParser, EveryEncodingGivesTheSameTree)
{
    const std::string dir = std::string(VKO_TEST_DATA_DIR) + "/xml/encodings/";
    const char *files[] = {"utf-8.xml",        "utf-8-bom.xml",    "iso-8859-1.xml",   "utf-16le.xml",
                           "utf-16le-bom.xml", "utf-16be.xml",     "utf-16be-bom.xml", "utf-32le.xml",
                           "utf-32le-bom.xml", "utf-32be.xml",     "utf-32be-bom.xml"};
    // One expected text serves all the files, line numbers included. The tree must therefore hold
    // its text in a single encoding whatever the input used, and a byte order mark must leave no
    // trace in it.
    const std::string expected =
        "<catalogue> 3 doc\n"
        "  @lang=\"fr\"\n"
        "  @title=\"Café «noir»\"\n"
        "  @draft=\"\"\n"
        "  macro @price expression ($base,$rate) \"$base * (1 + $rate)\"\n"
        "  macro @shop () \"Bäckerei Müller\"\n"
        "  <item> 6 doc\n"
        "    @id=\"1\"\n"
        "    @seller=\"Bäckerei Müller\"\n"
        "    text 6 \"Crème brûlée & thé - naïve: éé €\"\n"
        "  <item> 7 doc\n"
        "    @id=\"2\"\n"
        "    @cost=\"15.000000\"\n"
        "    text 7 \"a < b && \"ß\" @shop tail ©\"\n"
        "  <empty> 10 doc\n"
        "  <unquoted> 10 doc\n"
        "    @v=\"plain\"\n"
        "  <deep> 11 doc\n"
        "    <deeper> 11 doc\n"
        "      <deepest> 11 doc\n"
        "        text 11 \"¿Qué?\"\n";
    for (const char *file : files) {
        SCOPED_TRACE(file);
        const std::string bytes = read_file(dir + file);
        // A missing file reads as empty, and this stops the test there with the file's name from
        // the trace.
        ASSERT_FALSE(bytes.empty());
        const int encoding = vko::XMLReader::detect_encoding(file, bytes.data(), bytes.size());
        vko::XMLReader reader(file, bytes.data(), bytes.size(), encoding);
        vko::XMLEntityTable entities;
        vko::XMLMacroTable macros;
        // The nodes take their file name from the context and not from the reader. With the fixed
        // name "doc" here the dumps are comparable, while the reader still gets the real name.
        vko::XMLParseContext context(reader, "doc", entities, nullptr, &macros, nullptr);
        XMLNode root;
        vko::parse_root_element(root, context);
        EXPECT_EQ(dump(root), expected);
    }
}

// ---- against xmllint ----

// Reads xmllint's canonical form, which has no declaration, document type,
// CDATA or other entities than its few escapes, into the comparison form
// below. It keeps comments, which the dialect removes.
class CanonicalReader {
public:
    explicit CanonicalReader(const std::string &text) : _s(text) {}

    // Moves to the first "<", which has to open the root element: element steps over it and reads
    // a name at once.
    std::string tree()
    {
        std::string out;
        while (_i < _s.size() && _s[_i] != '<')
            ++_i;
        element(out, "");
        return out;
    }

private:
    // Replaces the escapes that canonical XML uses. In "a&lt;b" the "&" is at 1 and the ";" at 4,
    // so the name is the two characters between them and reading goes on at 5. A numeric escape is
    // taken as hexadecimal: "&#xD;" gives 13, a carriage return. One char is enough for these,
    // since canonical form writes other characters directly. A ";" must follow each "&".
    std::string unescape(const std::string &text)
    {
        std::string out;
        for (size_t i = 0; i < text.size();) {
            if (text[i] != '&') {
                out += text[i++];
                continue;
            }
            const size_t end = text.find(';', i);
            const std::string entity = text.substr(i + 1, end - i - 1);
            i = end + 1;
            if (entity == "amp")
                out += '&';
            else if (entity == "lt")
                out += '<';
            else if (entity == "gt")
                out += '>';
            else if (entity == "quot")
                out += '"';
            else if (entity.rfind("#x", 0) == 0)
                out += static_cast<char>(std::stoi(entity.substr(2), nullptr, 16));
        }
        return out;
    }

    // Reads up to a blank, ">" or "=". A "/" need not be looked for, because canonical form writes
    // empty elements as a start tag and an end tag. There is no check for the end of the text: the
    // input has to be well-formed.
    std::string name()
    {
        const size_t start = _i;
        while (_s[_i] != ' ' && _s[_i] != '>' && _s[_i] != '=')
            ++_i;
        return _s.substr(start, _i - start);
    }

    // Called with the position on the "<" of a start tag, and returns with it just behind the ">"
    // of the matching end tag. The recursion for children relies on this: after a child the loop
    // goes straight on with the text that follows.
    void element(std::string &out, const std::string &indent)
    {
        ++_i; // "<"
        out += indent + "<" + name() + ">\n";
        std::vector<std::string> attributes;
        while (_s[_i] == ' ') {
            ++_i;
            const std::string key = name();
            // Canonical form has exactly one blank before each attribute, none around "=", and
            // always double quotes, so fixed steps are enough. A quote inside a value is escaped,
            // which makes the next one the end.
            _i += 2; // ="
            const size_t end = _s.find('"', _i);
            attributes.push_back(indent + "  @" + key + "=" + shown(unescape(_s.substr(_i, end - _i))) + "\n");
            _i = end + 1;
        }
        // Canonical form has an order of its own, with namespace declarations first. Both sides
        // sort the finished lines instead, so the order written in the document plays no part in
        // the comparison.
        std::sort(attributes.begin(), attributes.end());
        for (const std::string &a : attributes)
            out += a;
        ++_i; // ">"
        for (;;) {
            // Collects the text across comments: "x<!-- c -->y" gives the one run "xy". Our parser
            // removes comments and joins the text around them, so splitting here would give two
            // nodes against one.
            std::string text;
            for (;;) {
                const size_t start = _i;
                while (_s[_i] != '<')
                    ++_i;
                text += unescape(_s.substr(start, _i - start));
                if (_s.compare(_i, 4, "<!--") != 0)
                    break;
                _i = _s.find("-->", _i) + 3;
            }
            // Deviation of the dialect: runs of whitespace only are dropped.
            if (text.find_first_not_of(" \t\n\r\f") != std::string::npos)
                out += indent + "  text " + shown(text) + "\n";
            // The position is on a "<" that opens no comment, so the next character tells the end
            // tag of this element from the start tag of a child.
            if (_s[_i + 1] == '/')
                break;
            element(out, indent + "  ");
        }
        _i = _s.find('>', _i) + 1;
    }

    // A reference and not a copy: the text must stay alive for as long as the reader is used.
    const std::string &_s;
    size_t _i = 0;
};

// Our tree in the same form: attributes sorted, and attribute values with
// the whitespace normalisation that the dialect does not do.
void canonical(const XMLNode &node, std::string &out, const std::string &indent)
{
    if (node.type() == XMLNode::TEXT) {
        out += indent + "text " + shown(node.data()) + "\n";
        return;
    }
    out += indent + "<" + node.name().s() + ">\n";
    std::vector<std::string> attributes;
    for (const auto &[key, value] : node.parameters()) {
        // Works on a copy, so the tree is left as it was. XML parsers turn a line feed or tab
        // written in an attribute value into a blank, so "a\nb" has to become "a b" before it can
        // equal xmllint's value.
        std::string normalised = value;
        std::replace(normalised.begin(), normalised.end(), '\n', ' ');
        std::replace(normalised.begin(), normalised.end(), '\t', ' ');
        attributes.push_back(indent + "  @" + key.s() + "=" + shown(normalised) + "\n");
    }
    std::sort(attributes.begin(), attributes.end());
    for (const std::string &a : attributes)
        out += a;
    // Line numbers, file names and macro nodes are left out of this form, because xmllint's output
    // has nothing to set against them.
    for (XMLNode *child : node.children(XMLNode::ELEMENTS_AND_TEXT))
        canonical(*child, out, indent + "  ");
}

TEST(XMLElementParser, PackagedDocumentsGiveTheTreeXmllintBuilds)
{
    // Well-formed, macro-free documents that the set-up's packages ship
    // (cmake-data, dpkg), chosen within the dialect: no processing
    // instructions, no "." in names, no internal document type subset, no
    // encoding but UTF-8 and ISO-8859-1.
    const char *patterns[] = {
        "/usr/share/cmake-*/Templates/MSBuild/nasm.targets",
        "/usr/share/cmake-*/Templates/MSBuild/nasm.props.in",
        "/usr/share/cmake-*/Templates/MSBuild/CustomBuildDepFile.targets",
        "/usr/share/cmake-*/Templates/AppleInfo.plist",
        "/usr/share/cmake-*/Modules/CompilerId/VS-10.csproj.in",
        "/usr/share/cmake-*/Modules/CompilerId/VS-Intel.vfproj.in",
        "/usr/share/cmake-*/Modules/CompilerId/VS-NsightTegra.vcxproj.in",
        "/usr/share/cmake-*/Modules/Internal/CPack/CPack.NuGet.nuspec.in",
        "/usr/share/cmake-*/Modules/Internal/CPack/CPack.distribution.dist.in",
        "/usr/share/cmake-*/Modules/MacOSXBundleInfo.plist.in",
        "/usr/share/cmake-*/Modules/Platform/Android/VCXProjInspect.vcxproj.in",
        "/usr/share/polkit-1/actions/org.dpkg.pkexec.update-alternatives.policy",
    };
    // Counts the documents that went through the comparison. The check at the end ties the number
    // to the twelve patterns, so adding or removing a pattern means changing it too.
    int compared = 0;
    for (const char *pattern : patterns) {
        SCOPED_TRACE(pattern);
        std::string path;
        // Expand the one "*" of the cmake version directory.
        const std::string s = pattern;
        const size_t star = s.find('*');
        if (star == std::string::npos) {
            path = s;
        } else {
            const std::string prefix = s.substr(0, star);
            // The part after the star starts at the next "/" and keeps it, so it can be added
            // directly to a directory name: "/usr/share/cmake-" is the prefix and
            // "/Templates/AppleInfo.plist" the rest.
            const std::string rest = s.substr(s.find('/', star));
            for (const auto &entry : std::filesystem::directory_iterator(std::filesystem::path(prefix).parent_path())) {
                const std::string candidate = entry.path().string();
                // The directory must begin with the prefix and also contain the wanted file. If
                // several do, the last one visited is used; if none does, the path stays empty and
                // the check below fails.
                if (candidate.rfind(prefix, 0) == 0 && std::filesystem::exists(candidate + rest))
                    path = candidate + rest;
            }
        }
        ASSERT_TRUE(std::filesystem::exists(path)) << "the set-up's packages ship " << pattern;
        const vko::platform::ProcessResult lint = vko::platform::run_capture({"xmllint", "--c14n", path});
        ASSERT_EQ(lint.exit_code, 0) << lint.err;
        const std::string expected = CanonicalReader(lint.out).tree();

        // The path serves as the file name too, so an error raised by the parse names the document
        // it came from.
        const auto root = parse_text(read_file(path), nullptr, path);
        std::string ours;
        canonical(*root, ours, "");
        EXPECT_EQ(ours, expected);
        ++compared;
    }
    EXPECT_EQ(compared, 12);
}

} // namespace
