/*
 * Checks how an XMLDocument is parsed from text, written to and read back from its compiled form,
 * and loaded by path with a choice between the two. The tests mainly turn a document into a string
 * with dump, or into bytes with compiled_bytes, and compare that with a literal, so a change to
 * the tree, the byte layout or a log message shows as a difference. Byte tests use archives made
 * from strings; load tests write files to a scratch directory and shift their ages, which steer
 * whether text or compiled data is read. The error, compile and dependency switches are static, so
 * they must be set before the parse they are to affect.
 */
#include "veskox/xml/xmldocument.h"

#include "tests/support/diskvfs.h"
#include "tests/support/errortext.h"
#include "tests/support/fakefilesystem.h"
#include "tests/support/hostilefiles.h"
#include "tests/support/memoryarchive.h"
#include "veskox/files/diskfilesystemwithfiletree.h"
#include "veskox/memory/defaultheap.h"
#include "veskox/utility/configfile.h"
#include "veskox/utility/error.h"
#include "veskox/xml/xmlmacro.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using vko::Archive;
using vko::XMLDocument;
using vko::XMLNode;

// The tree without lines, which the compiled form does not keep.
void dump(const XMLNode &node, std::string &out, const std::string &indent)
{
    // Nesting is carried by two spaces of indent per level, so no closing tags are written.
    // "<r>hi</r>" becomes the line "<r>" followed by an indented line with text "hi".
    switch (node.type()) {
    case XMLNode::TEXT:
        out += indent + "text \"" + node.data() + "\"\n";
        return;
    case XMLNode::MACRO: {
        const vko::XMLMacro &m = node.macro();
        out += indent + "macro " + m.name + (m.is_expression ? " expression" : "") + " (";
        // The number after # is the order entry of that parameter, so f(a, ab) prints as
        // ($a#1,$ab#0). Indexing order by parameter needs the two lists to be equally long, and
        // read_binary refuses a compiled macro whose order list is shorter.
        for (size_t i = 0; i < m.parameters.size(); ++i)
            out += (i ? "," : "") + m.parameters[i] + "#" + std::to_string(m.order[i]);
        out += ") \"" + m.body + "\"\n";
        return;
    }
    case XMLNode::ELEMENT:
        out += indent + "<" + node.name().s() + ">\n";
        for (const auto &[key, value] : node.parameters())
            out += indent + "  @" + key.s() + "=\"" + value + "\"\n";
        for (const auto &child : node.children())
            dump(*child, out, indent + "  ");
        return;
    // A document left empty by a failed parse lands here and prints as "node 0", the text the
    // failure cases compare with.
    default:
        out += indent + "node " + std::to_string(node.type()) + "\n";
    }
}

std::string dump(const XMLNode &node)
{
    std::string out;
    dump(node, out, "");
    return out;
}

using vko::testing::archive_bytes;
using vko::testing::file_archive;

// The archive's name is arbitrary. The compiled form does not hold the document's own name, so
// these bytes can be compared with a file on disk or with a document read under another name.
std::string compiled_bytes(const XMLDocument &document)
{
    Archive out = vko::testing::writable_archive("out.xmb");
    document.write_binary(out);
    return archive_bytes(out);
}

// Gives the four bytes as they lie in memory, so the expected files built with it are in the byte
// order of the machine that runs the test.
std::string u32(uint32_t v) { return std::string(reinterpret_cast<const char *>(&v), 4); }

// Binary mode keeps line ends as they are in the file. A file that cannot be opened gives an empty
// string, not an error.
std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A new fixture object is built for each test, so the files start fresh, but the switches of
// XMLDocument are static and would carry over from one test to the next. SetUp and TearDown put
// them back.
class XMLDocumentTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // With this on, a parse error is raised as an exception. A test that wants the error
        // logged and answered with false has to switch it off before parsing.
        XMLDocument::set_throw_errors(true);
        XMLDocument::set_compile_on_load(false);
        XMLDocument::set_dependency_check(true);
    }
    void TearDown() override
    {
        XMLDocument::set_throw_errors(true);
        XMLDocument::set_compile_on_load(false);
    }

    // A text parsed as a document of the given name.
    void parse_text(XMLDocument &document, const std::string &text, const std::string &name = "doc.xml")
    {
        // Document and archive get the same name, so an error text reads the same whichever of the
        // two it is taken from.
        document.set_file_name(name);
        Archive in = file_archive(text, name);
        document.parse(in);
    }

    // Loads the file and answers what the load logged.
    std::string load(XMLDocument &document, const std::string &path, bool expected = true)
    {
        // Suited to loads that return: an exception from parse_from_file would skip
        // GetCapturedStderr and leave the capture open, and gtest allows one stderr capture at a
        // time. Tests of raised errors therefore call parse_from_file inside message_of instead.
        testing::internal::CaptureStderr();
        const bool result = document.parse_from_file(path, 0);
        const std::string log = testing::internal::GetCapturedStderr();
        // The log is added to the failure message because the capture has kept it off the console.
        EXPECT_EQ(result, expected) << path << ": " << log;
        return log;
    }

    // What read_binary makes of the bytes, or the error it raises.
    std::string read_back(const std::string &bytes, const std::string &name = "x.xmb")
    {
        XMLDocument document;
        document.set_file_name(name);
        Archive in = file_archive(bytes, name);
        try {
            // Anything but version 1, a wrong signature included, ends here without a call to
            // read_binary. Asking for the version leaves the archive fit for read_binary, which
            // other tests also call directly on a fresh archive.
            if (XMLDocument::read_binary_version(in) != 1)
                return "version";
            EXPECT_TRUE(document.read_binary(in));
        } catch (const std::runtime_error &error) {
            // The prefix keeps an error apart from a dumped tree. Exceptions not derived from
            // std::runtime_error are not turned into text and fail the test.
            return std::string("error: ") + error.what();
        }
        // Tree and dependencies go into one string, so a single comparison covers both parts of
        // the compiled file.
        std::string out = dump(document);
        for (const std::string &dependency : document.dependencies())
            out += "depends " + dependency + "\n";
        return out;
    }

    // The scratch disk of one test: dir writes and inspects real files, vfs is the file system
    // that parse_from_file searches, and set_age shifts a file's time, negative for older and
    // positive for newer.
    vko::testing::DiskVFS files;
};

// ---- the compiled form ----

TEST_F(XMLDocumentTest, CompiledFormHoldsTableTreeAndDependencies)
{
    XMLDocument document;
    parse_text(document, "<r>hi</r>");
    // After the four header bytes come the string count and the strings, each ended by a zero
    // byte. Then the tree: 1 for an element, name index 0, no parameters, one child; 2 for a text,
    // string index 1; and last a dependency count of 0. The string lengths are passed explicitly
    // because a literal would otherwise be cut at its first zero byte.
    EXPECT_EQ(compiled_bytes(document), std::string("XML\x01", 4) + u32(2) + std::string("r\0hi\0", 5) + u32(1) +
                                            u32(0) + u32(0) + u32(1) + u32(2) + u32(1) + u32(0));

    // An element name equal to an attribute value shares its entry; the
    // dependencies follow the tree, sorted.
    XMLDocument shared;
    // The string a is used three times here, as the outer name, as the value of x and as the inner
    // name, yet the table holds just two strings, a and x.
    parse_text(shared, "<a x='a'><a/></a>");
    shared.add_dependency("data/z.xml");
    shared.add_dependency("data/b.xml");
    // The outer element reads 1, name 0, one parameter with key 1 and value 0, one child; the
    // inner one reads 1, 0, 0, 0. The two dependencies then follow as plain strings outside the
    // table, with backslashes although they were added with forward slashes: 22 bytes, twice ten
    // characters and a zero byte.
    EXPECT_EQ(compiled_bytes(shared), std::string("XML\x01", 4) + u32(2) + std::string("a\0x\0", 4) + u32(1) + u32(0) +
                                          u32(1) + u32(1) + u32(0) + u32(1) + u32(1) + u32(0) + u32(0) + u32(0) +
                                          u32(2) + std::string("data\\b.xml\0data\\z.xml\0", 22));
}

TEST_F(XMLDocumentTest, MacroDefinitionsRoundTripInline)
{
    XMLDocument document;
    // The name $a is the start of $ab, so replacing $a first would damage each $ab in the body.
    // The order entries 1 and 0 put the longer name first.
    parse_text(document, "<r><xdefine name='f(a, ab)' expression='$a + $ab'/><xdefine name='m'>bo&amp;amp;dy</xdefine>"
                         "<x v='@f(1,2) @m'/></r>");
    // Macros are expanded while the text is parsed: @f(1,2) is computed as 1 + 2 and printed as
    // 3.000000. The entity in m is decoded in two steps, from &amp;amp; to &amp; in the stored
    // body and from there to & where @m is used.
    const std::string expected = "<r>\n"
                                 "  macro @f expression ($a#1,$ab#0) \"$a + $ab\"\n"
                                 "  macro @m () \"bo&amp;dy\"\n"
                                 "  <x>\n    @v=\"3.000000 bo&dy\"\n";
    EXPECT_EQ(dump(document), expected);
    EXPECT_EQ(read_back(compiled_bytes(document)), expected);
    // Read nodes carry the document's file name.
    XMLDocument read;
    // This name differs from the archive's y.xmb on purpose, so the check below can tell which of
    // the two the nodes report.
    read.set_file_name("data/y.xml");
    Archive in = file_archive(compiled_bytes(document), "y.xmb");
    ASSERT_TRUE(read.read_binary(in));
    // Children 0 and 1 are the two macro definitions, so child 2 is the x element.
    EXPECT_EQ(read.child(2)->file(), "data/y.xml");
}

// Every document the text reader's own tests and fixtures read gives the
// same tree after a trip through the compiled form.
TEST_F(XMLDocumentTest, EveryTextFixtureRoundTripsThroughTheCompiledForm)
{
    // Pairs of a file name and a text. The inline ones cover syntax such as unquoted and repeated
    // attributes, CDATA, entities, whitespace, nested macro scopes and a long text.
    std::vector<std::pair<std::string, std::string>> inputs = {
        {"a", "<r>\n  <a x=\"1\" y='2' z=3 flag/>\n  text\n  <b>  lead</b>\n</r>"},
        {"b", "<r> <!-- c --> \n <!--d--> </r>"},
        {"c", "<r>a&amp;<![CDATA[&amp; @x <b>]]>&lt;z</r>"},
        {"d", "<r>x<c>y</c>z</r>"},
        {"e", "<a:b-c d:e='1'></a:b-c  \n>"},
        {"f", "<r k=\"1\" k=\"2\"/>"},
        {"g", "<r -x=\"v\"/>"},
        {"h", "<r a=\"1\" b='2' c=3>t<e d=\"&amp;&lt;\" f='&#65;'>&gt;x</e></r>"},
        {"i", "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<!DOCTYPE r SYSTEM \"r.dtd\">\n<r><a>1</a></r>"},
        {"j", "<r a=\"&nbsp;\">&#65;&#x41;&#X41;&#10;&bogus;</r>"},
        {"k", "<r><xdefine name='m'><b>in</b></xdefine>@m</r>"},
        {"l", "<r><xdefine name='m' value='outer'/><a><xdefine name='m' value='inner'/><x v='@m'/></a>"
              "<b v='@m'><xdefine name='n' value='N'/></b><c v='@m @n'/></r>"},
        {"m", "<r><xdefine name='p(a,b)' expression='($a + $b) * 2'/><xdefine name='e' expression=''/>"
              "<t a='@p(1,3)'>@p(1,3)</t></r>"},
        {"n", "<r/>"},
        {"o", "<r>" + std::string(3000, 'x') + "</r>"},
    };
    // The macro cases, used in an attribute and in text as those tests use them.
    const char *definitions[] = {
        "<xdefine name='x' value='10'/><xdefine name='y' value='20'/>",
        "<xdefine name='f(a, ab)' value='[$ab|$a]'/>",
        "<xdefine name='f(a,b)' value='$a$b'/>",
        "<xdefine name='v' expression='length(vector(3, 4, 0)) + z(cross(X, Y))'/>",
        "<xdefine name='a' value='1'/><xdefine name='b' value='@a@a'/><xdefine name='a' value='2'/>",
        "<xdefine name='m'>x &amp;amp; y</xdefine>",
        "<xdefine name='lt' value='&amp;lt;'/>",
    };
    // Entry i is used together with entry i of definitions, so a case must be added to both arrays
    // at the same position.
    const char *uses[] = {"@x+@y", "@f( 1 , 2 )", "@f(1,2,)", "@v", "@b@a", "@m!", "a@lt;b"};
    for (size_t i = 0; i < std::size(uses); ++i)
        inputs.emplace_back("macro" + std::to_string(i), std::string("<r>") + definitions[i] + "<t a=\"" + uses[i] +
                                                            "\">" + uses[i] + "</t></r>");
    // The fixture directories are walked recursively and files ending in .xml are taken, so a new
    // fixture joins this test without a change here.
    for (const std::string &dir : {std::string(VKO_TEST_DATA_DIR), std::string(VKO_TEST_DATA_DIR) + "/../fuzz/corpus/xmlreader",
                                  std::string(VKO_TEST_DATA_DIR) + "/../fuzz/corpus/confignode"}) {
        for (const auto &entry : std::filesystem::recursive_directory_iterator(dir)) {
            if (entry.is_regular_file() && entry.path().extension() == ".xml")
                inputs.emplace_back(entry.path().filename().string(), read_file(entry.path().string()));
        }
    }
    // The inline texts make 15 cases and the macros 7, so passing this takes at least 29 files
    // from disk. An empty or misplaced data directory fails here instead of quietly shrinking the
    // test.
    ASSERT_GT(inputs.size(), 50u);
    // Some inputs are broken on purpose. They have to come back as an empty document, not as an
    // exception that would end the loop, and what they log is caught and dropped.
    XMLDocument::set_throw_errors(false);
    testing::internal::CaptureStderr();
    size_t round_trips = 0;
    for (const auto &[name, text] : inputs) {
        SCOPED_TRACE(name);
        XMLDocument document;
        parse_text(document, text, name);
        if (document.type() != XMLNode::ELEMENT)
            continue; // an error case of the text reader
        // Added before both the expected text and the bytes are made, so that the trip also covers
        // a dependency list that is not empty.
        document.add_dependency("data/" + name);
        std::string expected = dump(document);
        for (const std::string &dependency : document.dependencies())
            expected += "depends " + dependency + "\n";
        const std::string bytes = compiled_bytes(document);
        EXPECT_EQ(read_back(bytes, name), expected);
        // Written again from what was read, the bytes are the same.
        XMLDocument read;
        // This second document gets no file name, and its bytes still have to match. The
        // comparison also catches a changed string table order, which a dump would not show.
        Archive in = file_archive(bytes, name);
        ASSERT_TRUE(read.read_binary(in));
        EXPECT_EQ(compiled_bytes(read), bytes);
        ++round_trips;
    }
    testing::internal::GetCapturedStderr();
    // Inputs skipped as parse errors do not count, so this bound notices a parser that suddenly
    // refuses many of the fixtures.
    EXPECT_GT(round_trips, 45u);
}

// A compiled read builds its tree in a few blocks of the document: the
// table is copied there once and the texts point into it.
TEST_F(XMLDocumentTest, ACompiledReadTakesAFewHeapBlocks)
{
    std::string text = "<r>";
    // Makes 3000 elements with a text child each, over 6000 nodes in all. The long value is past
    // the 15 characters that common std::string implementations store inline, so a separate copy
    // per attribute would show in the block count.
    for (int i = 0; i < 3000; ++i)
        text += "<e k='v" + std::to_string(i % 10) + "' long='a value of more than fifteen bytes'>text " +
                std::to_string(i) + "</e>";
    text += "</r>";
    XMLDocument parsed;
    parse_text(parsed, text);
    const std::string bytes = compiled_bytes(parsed);
    Archive in = file_archive(bytes, "x.xmb");
    XMLDocument document;
    // Created before the first count, so that whatever these ids allocate is not charged to the
    // read.
    const vko::idstring names[] = {vko::idstring("x.xmb"), vko::idstring("e"), vko::idstring("k"), vko::idstring("long")};
    (void)names;
    vko::DefaultHeap *heap = vko::default_heap();
    const size_t before = heap->live_count();
    ASSERT_TRUE(document.read_binary(in));
    // Counts blocks still alive after the read, not those freed on the way. One block per node or
    // per string would give thousands, far above 48.
    EXPECT_LT(heap->live_count() - before, 48u);
    EXPECT_EQ(dump(document), dump(parsed));
}

// ---- damaged compiled files ----

TEST_F(XMLDocumentTest, EveryTruncationEndsInThePastEndError)
{
    XMLDocument document;
    // The text mixes attributes, a macro with a parameter, plain text and a nested element, and a
    // dependency is added, so the cuts fall inside different kinds of field.
    parse_text(document, "<r a='1' b='x'><xdefine name='f(p)' value='[$p]'/>t<c>@f(2)</c></r>");
    document.add_dependency("data/inc.xml");
    const std::string bytes = compiled_bytes(document);
    // Starts at 4 because the header is then complete and the version can be read. The loop stops
    // one byte short of the full file, which is valid.
    for (size_t size = 4; size < bytes.size(); ++size) {
        SCOPED_TRACE(size);
        EXPECT_EQ(read_back(bytes.substr(0, size)),
                  "error: Archive::checked_read() Attempt to read past end of archive 'x.xmb'");
    }
    // With part of the header missing the version is 0 and nothing is raised, so a file too short
    // to be compiled XML counts as not compiled rather than damaged.
    for (size_t size = 0; size < 4; ++size) {
        Archive in = file_archive(bytes.substr(0, size), "x.xmb");
        EXPECT_EQ(XMLDocument::read_binary_version(in), 0);
    }
}

TEST_F(XMLDocumentTest, CorruptedFilesEndInTheirErrors)
{
    const std::string head = std::string("XML\x01", 4);
    // Three strings with indexes 0 to 2, so index 3 is the first one out of range.
    const std::string table = u32(3) + std::string("r\0a\0m\0", 6);
    const std::string past_end = "error: Archive::checked_read() Attempt to read past end of archive 'x.xmb'";
    // Builds a macro node: kind 4, the name, one parameter $p, the order list, the body and a
    // one-byte expression flag, with its strings written inline and not through the table. One
    // order entry is written whatever order_count says, so a count of 0 disagrees with the single
    // parameter.
    auto macro = [](const std::string &name, uint32_t order_count, uint32_t order, char flag) {
        return u32(4) + name + std::string("\0", 1) + u32(1) + std::string("$p\0", 3) + u32(order_count) + u32(order) +
               std::string("body\0", 5) + std::string(1, flag);
    };
    // A chain of elements that each announce one child, one level deeper than allowed and cut off
    // without a leaf. A reader that did not check the depth would report the past end error
    // instead.
    std::string deep = head + table;
    for (int i = 0; i < XMLDocument::MAX_TREE_DEPTH + 1; ++i)
        deep += u32(1) + u32(0) + u32(0) + u32(1);
    struct Case {
        const char *name;
        std::string bytes;
        std::string result;
    };
    // Counts such as 0x7fffffff come with almost no data behind them, so they must end in the past
    // end error and not in a huge allocation made from the count. With one parameter the single
    // valid order entry is 0, hence 1 is refused. A node of kind 3 is just its kind number; the
    // zero after it is the dependency count. The last two cases are turned away by the version
    // check before read_binary runs.
    const Case cases[] = {
        {"name beyond the table", head + table + u32(1) + u32(3), "error: x.xmb: String index 3 beyond the table of 3 strings"},
        {"value beyond the table", head + table + u32(1) + u32(0) + u32(1) + u32(1) + u32(0xffffffff),
         "error: x.xmb: String index 4294967295 beyond the table of 3 strings"},
        {"text beyond the table", head + table + u32(2) + u32(7), "error: x.xmb: String index 7 beyond the table of 3 strings"},
        {"string count past the file", head + u32(0x7fffffff) + std::string("r\0", 2), past_end},
        {"parameter count past the file", head + table + u32(1) + u32(0) + u32(0xffffffff) + u32(1) + u32(2), past_end},
        {"child count past the file", head + table + u32(1) + u32(0) + u32(0) + u32(0xffffffff) + u32(0) + u32(0), past_end},
        {"dependency count past the file", head + table + u32(1) + u32(0) + u32(0) + u32(0) + u32(9) + "a", past_end},
        {"order entry out of range", head + table + macro("@m", 1, 1, 0) + u32(0), "error: x.xmb: Bad macro definition @m"},
        {"order shorter than the parameters", head + table + macro("@m", 0, 0, 0) + u32(0),
         "error: x.xmb: Bad macro definition @m"},
        {"flag neither 0 nor 1", head + table + macro("@m", 1, 0, 2) + u32(0), "error: x.xmb: Bad macro definition @m"},
        {"macro name without @", head + table + macro("m", 1, 0, 0) + u32(0), "error: x.xmb: Bad macro definition m"},
        {"nested too deeply", deep, "error: x.xmb: Elements nested too deeply"},
        {"a sound macro root", head + table + macro("@m", 1, 0, 1) + u32(0), "macro @m expression ($p#0) \"body\"\n"},
        {"a node of another kind has no fields", head + table + u32(3) + u32(0), "node 0\n"},
        {"not compiled XML", "XMB\x01" + table, "version"},
        {"another version", std::string("XML\x02", 4) + table, "version"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_back(c.bytes), c.result);
    }
}

// Includes within includes can make a tree this deep; every recursive walk
// of the engine (read, write, copy, delete) must handle it.
TEST_F(XMLDocumentTest, TheDeepestTreeAllowedReadsWritesAndCopies)
{
    std::string bytes = std::string("XML\x01", 4) + u32(1) + std::string("d\0", 2);
    // Writes MAX_TREE_DEPTH - 1 elements with one child each; the leaf added after the loop brings
    // the chain to exactly the limit. The leaf's last zero is the dependency count of the file.
    for (int i = 1; i < XMLDocument::MAX_TREE_DEPTH; ++i)
        bytes += u32(1) + u32(0) + u32(0) + u32(1);
    bytes += u32(1) + u32(0) + u32(0) + u32(0) + u32(0);
    XMLDocument document;
    Archive in = file_archive(bytes, "deep.xmb");
    ASSERT_TRUE(document.read_binary(in));
    EXPECT_EQ(compiled_bytes(document), bytes);
    // Copies the document as a plain node with its whole subtree. When the test ends, copy and
    // document are both destroyed, which runs the delete walk at full depth as well.
    const XMLNode copy(document);
    // Starts at 1 for the root and adds one per step down, so the count is in elements, the same
    // unit as MAX_TREE_DEPTH.
    int depth = 1;
    for (const XMLNode *node = &copy; node->num_children() == 1; node = node->child(0))
        ++depth;
    EXPECT_EQ(depth, XMLDocument::MAX_TREE_DEPTH);
}

TEST_F(XMLDocumentTest, QuietLoadsOfDamagedFilesLeaveAnEmptyDocument)
{
    XMLDocument::set_throw_errors(false);
    XMLDocument document;
    document.set_file_name("x.xml");
    // The table has one string and the root's name index is 5. The archive is named x.xmb and the
    // document x.xml, and the log below shows that the error names the archive.
    Archive in = file_archive(std::string("XML\x01", 4) + u32(1) + std::string("r\0", 2) + u32(1) + u32(5), "x.xmb");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(document.read_binary(in));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[XMLDocument]x.xmb: String index 5 beyond the table of 1 strings\n");
    // The root element had already been started when the index failed, so this checks that no
    // half-read tree is left.
    EXPECT_EQ(document.type(), XMLNode::NONE);
    EXPECT_EQ(document.num_children(), 0);
}

// ---- text parses ----

TEST_F(XMLDocumentTest, TextParseResults)
{
    // The field result is what parse returns. An empty file and an unknown entity answer false
    // without raising, even with errors thrown, while a syntax error raises or, when quiet, logs
    // and empties the document.
    struct Case {
        const char *name;
        std::string text;
        bool throw_errors;
        bool result;
        const char *tree;
        const char *log;
    };
    const Case cases[] = {
        {"empty file", "", true, false, "node 0\n", "[XMLDocument] doc.xml is empty\n"},
        {"unknown entity keeps the tree", "<r>&nbsp;</r>", true, false, "<r>\n  text \"&nbsp;\"\n",
         "[XMLDocument] doc.xml had unknown variables\n"},
        {"quiet error empties the document", "<r>\n<a>\n</b>\n</r>", false, false, "node 0\n",
         "[XMLDocument]doc.xml (3): Identifiers must match\n"},
        {"plain document", "<r a='1'/>", true, true, "<r>\n  @a=\"1\"\n", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        XMLDocument::set_throw_errors(c.throw_errors);
        XMLDocument document;
        testing::internal::CaptureStderr();
        document.set_file_name("doc.xml");
        Archive in = file_archive(c.text, "doc.xml");
        EXPECT_EQ(document.parse(in), c.result);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.log);
        EXPECT_EQ(dump(document), c.tree);
    }
    XMLDocument::set_throw_errors(true);
    // Repeats the mismatched tag with errors thrown. The message is the same, without the log
    // prefix.
    XMLDocument document;
    EXPECT_EQ(vko::testing::message_of([&] { parse_text(document, "<r>\n<a>\n</b>\n</r>"); }),
              "doc.xml (3): Identifiers must match");
    // Thrown on with the type it was raised with, so that callers can tell
    // a bad file from a refused one.
    EXPECT_THROW(parse_text(document, "<r>\n<a>\n</b>\n</r>"), vko::ErrorWithCStack);
}

TEST_F(XMLDocumentTest, FileNameSplitsIntoDirectoryAndBaseName)
{
    XMLDocument document;
    // The given name is kept as it is, while the directory is normalized: the leading slash is
    // dropped, the double slash is merged, separators become backslashes and one is left at the
    // end. A bare file name has an empty directory.
    document.set_file_name("/data//units/tank.xml");
    EXPECT_EQ(document.file_name(), "/data//units/tank.xml");
    EXPECT_EQ(document.directory(), "data\\units\\");
    EXPECT_EQ(document.base_name(), "tank.xml");
    document.set_file_name("tank.xml");
    EXPECT_EQ(document.directory(), "");
    EXPECT_EQ(document.base_name(), "tank.xml");
}

// ---- loading files: compiled or text ----

TEST_F(XMLDocumentTest, CompileOnLoadWritesTheCompiledFormAndTheNextLoadReadsIt)
{
    files.dir.write("data/levels/a.xml", "<a><xi:include href='../common/b.xml'/><own v='1'/></a>");
    files.dir.write("data/common/b.xml", "<b><item n='x'/>text<item n='y'/></b>");
    XMLDocument::set_compile_on_load(true);

    XMLDocument first;
    // The line for b.xml comes first because the included file is loaded and compiled while a.xml
    // is still being parsed.
    EXPECT_EQ(load(first, "data/levels/a.xml"),
              "[XMLDocument] Compiling xml file data/common/b.xml -> compiled/win32/data/common/b.xmb\n"
              "[XMLDocument] Compiling xml file data/levels/a.xml -> compiled/win32/data/levels/a.xmb\n");
    // The include brings in the child elements of b's root, without the root itself and without
    // its text. The own element follows them.
    const std::string tree = "<a>\n  <item>\n    @n=\"x\"\n  <item>\n    @n=\"y\"\n  <own>\n    @v=\"1\"\n";
    EXPECT_EQ(dump(first), tree);
    EXPECT_EQ(first.dependencies(), (std::set<std::string>{"data\\common\\b.xml"}));
    ASSERT_TRUE(files.dir.exists("compiled/win32/data/levels/a.xmb"));
    ASSERT_TRUE(files.dir.exists("compiled/win32/data/common/b.xmb"));
    // Nothing but the compiled files is left behind.
    size_t written = 0;
    // Adds one for each regular file and zero for each directory, so a temporary file left by the
    // compile step would raise the sum above 2.
    for (const auto &entry : std::filesystem::recursive_directory_iterator(files.dir / "compiled"))
        written += entry.is_regular_file();
    EXPECT_EQ(written, 2u);
    EXPECT_EQ(files.dir.read("compiled/win32/data/levels/a.xmb"), compiled_bytes(first));

    // The text files are older than the compiled ones; a text that no longer
    // parses shows that only the compiled form is read.
    files.dir.write("data/levels/a.xml", "<a><broken></a>");
    files.set_age("data/levels/a.xml", -100);
    // The included file has to be aged too: the compiled file lists it as a dependency, and a
    // newer one would cause a new parse, as the third load shows.
    files.set_age("data/common/b.xml", -100);
    XMLDocument second;
    EXPECT_EQ(load(second, "data/levels/a.xml"), "");
    EXPECT_EQ(dump(second), tree);
    EXPECT_EQ(second.dependencies(), first.dependencies());

    // A newer included file makes the text be parsed, and compiled, again.
    files.dir.write("data/levels/a.xml", "<a><xi:include href='../common/b.xml'/><own v='2'/></a>");
    // Writing the file made it new again. It is aged so that b.xml is the one file that can cause
    // the new parse.
    files.set_age("data/levels/a.xml", -100);
    files.set_age("data/common/b.xml", 100);
    XMLDocument third;
    const std::string log = load(third, "data/levels/a.xml");
    // Looks just for the line about a.xml, since the log may hold others, such as one for the
    // included file.
    EXPECT_NE(log.find("Compiling xml file data/levels/a.xml"), std::string::npos) << log;
    EXPECT_EQ(dump(third), "<a>\n  <item>\n    @n=\"x\"\n  <item>\n    @n=\"y\"\n  <own>\n    @v=\"2\"\n");
}

TEST_F(XMLDocumentTest, ADiskWithAFileTreeKnowsTheCompiledFile)
{
    files.dir.write("data/a.xml", "<a v='1'/>");
    // This file system keeps a tree of names built from a scan, so a file created afterwards has
    // to be entered in it before it can be found.
    auto *tree = new vko::DiskFileSystemWithFileTree(files.dir.path(), "");
    auto *root = new vko::PriorityFileSystem();
    root->mount("/", tree, 400, vko::PriorityFileSystem::SEARCH_LIST, true);
    // The same object serves searching and writing, so the compiled file is written through the
    // tree that later looks it up.
    root->mount("/", tree, 200, vko::PriorityFileSystem::WRITE_LIST, false);
    files.vfs.set_root(root, true);
    XMLDocument::set_compile_on_load(true);
    XMLDocument first;
    load(first, "data/a.xml");
    EXPECT_TRUE(tree->exists("compiled\\win32\\data\\a.xmb"));
    std::vector<std::string> names;
    tree->list(names, "compiled\\win32\\data", false);
    EXPECT_EQ(names, std::vector<std::string>{"a.xmb"});

    // This text cannot be parsed and is older than the compiled file, so a good result can just
    // come from the compiled file found through the tree.
    files.dir.write("data/a.xml", "<broken");
    files.set_age("data/a.xml", -100);
    XMLDocument second;
    EXPECT_EQ(load(second, "data/a.xml"), "");
    EXPECT_EQ(dump(second), "<a>\n  @v=\"1\"\n");
}

TEST_F(XMLDocumentTest, ACompiledFileThatCannotBeMovedIntoPlaceIsDropped)
{
    files.dir.write("data/a.xml", "<a/>");
    // Writes below "compiled" go to a file system that cannot rename.
    auto *fake = new vko::testing::FakeFileSystem("fake", {});
    // The cast needs the fixture's root to be a PriorityFileSystem. Paths reach the mounted file
    // system relative to its mount point, so the names below start at win32 and not at compiled.
    static_cast<vko::PriorityFileSystem *>(files.vfs.root())
        ->mount("/compiled", fake, 10, vko::PriorityFileSystem::WRITE_LIST, true);
    XMLDocument::set_compile_on_load(true);
    XMLDocument document;
    const std::string log = load(document, "data/a.xml");
    ASSERT_EQ(fake->opened.size(), 1u);
    // The last two characters of the record are not part of the file name and are cut off. What is
    // left must start with the final name and a dot, which shows that the compiled form is first
    // written under a temporary name and moved afterwards.
    const std::string temporary = fake->opened[0].substr(0, fake->opened[0].size() - 2);
    EXPECT_EQ(temporary.rfind("win32\\data\\a.xmb.", 0), 0u) << temporary;
    EXPECT_NE(log.find("[XMLDocument] Cannot move compiled/win32/data/a.xmb."), std::string::npos) << log;
    // A failed move costs the compiled file and a log line, not the load: load has already checked
    // that it returned true, and the parsed tree is complete.
    EXPECT_EQ(dump(document), "<a>\n");
}

TEST_F(XMLDocumentTest, ANewerTextFileIsParsedInsteadOfTheCompiledOne)
{
    files.dir.write("data/a.xml", "<a v='text'/>");
    XMLDocument text;
    // The two forms hold different values of v, so the dump tells which of them was read.
    parse_text(text, "<a v='compiled'/>");
    files.dir.write("compiled/win32/data/a.xmb", compiled_bytes(text));
    files.set_age("compiled/win32/data/a.xmb", -100);

    XMLDocument document;
    ASSERT_TRUE(document.parse_from_file("data/a.xml", 0));
    EXPECT_EQ(dump(document), "<a>\n  @v=\"text\"\n");
    // Not compiled: the run does not ask for it.
    EXPECT_EQ(files.dir.read("compiled/win32/data/a.xmb"), compiled_bytes(text));

    // Skipping compiled files reads the text even when it is older.
    files.set_age("compiled/win32/data/a.xmb", 100);
    XMLDocument skipping;
    // This setting belongs to one document, unlike the static switches. The next document, without
    // it, reads the compiled file from the same disk state.
    skipping.set_skip_compiled(true);
    ASSERT_TRUE(skipping.parse_from_file("data/a.xml", 0));
    EXPECT_EQ(dump(skipping), "<a>\n  @v=\"text\"\n");
    XMLDocument compiled;
    ASSERT_TRUE(compiled.parse_from_file("data/a.xml", 0));
    EXPECT_EQ(dump(compiled), "<a>\n  @v=\"compiled\"\n");
}

// The choice is made once per process, so it is shown in a process of its
// own that reads a settings file with "bundled_build = true".
TEST_F(XMLDocumentTest, ABundledBuildTrustsItsCompiledFiles)
{
    files.dir.write("veskox.cfg", "[all]\nbundled_build = true\n");
    files.dir.write("data/a.xml", "<a v='text'/>");
    XMLDocument compiled;
    parse_text(compiled, "<a v='compiled'/>");
    files.dir.write("compiled/win32/data/a.xmb", compiled_bytes(compiled));
    // There is no gone.xml, so this load can succeed just from the compiled file. The other one,
    // a.xmb, is older than its text and would lose to it in an ordinary run.
    files.dir.write("compiled/win32/data/gone.xmb", compiled_bytes(compiled));
    files.set_age("compiled/win32/data/a.xmb", -100);
    // Runs in the child process, so the setting loaded here does not reach the other tests. The
    // child can report just an exit code, so the four conditions are folded into one: 0 if they
    // held, 1 if not.
    auto bundled_loads = [&] {
        vko::ConfigFile::load(files.dir / "veskox.cfg", {});
        XMLDocument newer_text, missing_text;
        const bool newer = newer_text.parse_from_file("data/a.xml", 0);
        const bool missing = missing_text.parse_from_file("data/gone.xml", 0);
        const std::string expected = "<a>\n  @v=\"compiled\"\n";
        const bool held = newer && missing && dump(newer_text) == expected && dump(missing_text) == expected;
        // Exiting skips the fixture's teardown: the child's scratch directory goes here.
        std::filesystem::remove_all(files.dir.path());
        std::exit(held ? 0 : 1);
    };
    // In this style the child starts the test binary anew and runs this test from its beginning.
    // It therefore has its own fixture and files, and a process in which the choice has not been
    // made yet.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(bundled_loads(), ::testing::ExitedWithCode(0), "");
}

TEST_F(XMLDocumentTest, CompiledFilesOfAnotherVersionAreRebuilt)
{
    files.dir.write("data/a.xml", "<a/>");
    files.dir.write("compiled/win32/data/a.xmb", std::string("XML\x02", 4) + "whatever");
    // The text is older, so by age alone the compiled file would be used. Its version number is
    // the one thing that can cause the rebuild.
    files.set_age("data/a.xml", -100);
    XMLDocument::set_compile_on_load(true);
    XMLDocument document;
    load(document, "data/a.xml");
    EXPECT_EQ(dump(document), "<a>\n");
    EXPECT_EQ(files.dir.read("compiled/win32/data/a.xmb"), compiled_bytes(document));
}

TEST_F(XMLDocumentTest, DamagedCompiledFilesFailTheLoadWithoutATextParse)
{
    files.dir.write("data/a.xml", "<a/>");
    // The header is valid and promises five strings, but two bytes without an ending zero follow.
    // Good version and damaged content is the case that must fail, in contrast to another version,
    // which is rebuilt.
    files.dir.write("compiled/win32/data/a.xmb", std::string("XML\x01", 4) + u32(5) + "ab");
    files.set_age("data/a.xml", -100);
    XMLDocument document;
    EXPECT_EQ(vko::testing::message_of([&] { document.parse_from_file("data/a.xml", 0); }),
              "Archive::checked_read() Attempt to read past end of archive 'compiled/win32/data/a.xmb'");

    XMLDocument::set_throw_errors(false);
    XMLDocument quiet;
    EXPECT_EQ(load(quiet, "data/a.xml", false),
              "[XMLDocument]Archive::checked_read() Attempt to read past end of archive "
              "'compiled/win32/data/a.xmb'\n");
    EXPECT_EQ(quiet.type(), XMLNode::NONE);
}

TEST_F(XMLDocumentTest, AStaleCompiledFileWithoutItsTextFailsWithBothLines)
{
    files.dir.write("data/a.xml", "<a><xi:include href='b.xml'/></a>");
    files.dir.write("data/b.xml", "<b><c/></b>");
    XMLDocument::set_compile_on_load(true);
    XMLDocument first;
    load(first, "data/a.xml");

    // The compiled a.xmb is now out of date because b.xml is newer, and the text it would be
    // rebuilt from is gone.
    std::filesystem::remove(files.dir / "data/a.xml");
    files.set_age("data/b.xml", 100);
    XMLDocument document;
    // Errors are thrown in this test, yet a file that is not found is logged and answered with
    // false.
    EXPECT_EQ(load(document, "data/a.xml", false),
              "[xml] xmb file compiled/win32/data/a.xmb depends on newer xml files but there is no xml file to "
              "compile\n"
              "[XMLDocument:parse_from_file]data/a.xml not found.\n");
    // The dependencies had to be read from the compiled file to find it out of date. They must not
    // stay behind in a document that failed to load.
    EXPECT_TRUE(document.dependencies().empty());

    // Without the dependency check the compiled file stands.
    XMLDocument::set_dependency_check(false);
    XMLDocument unchecked;
    EXPECT_TRUE(unchecked.parse_from_file("data/a.xml", 0));
    // The content is the one compiled earlier, including what came from b.xml, even though b.xml
    // is still newer.
    EXPECT_EQ(dump(unchecked), "<a>\n  <c>\n");
    XMLDocument::set_dependency_check(true);
}

TEST_F(XMLDocumentTest, MissingFilesAndBadNames)
{
    XMLDocument document;
    EXPECT_EQ(load(document, "data/none.xml", false), "[XMLDocument:parse_from_file]data/none.xml not found.\n");
    // A name without the .xml ending is raised as an error, while a missing file with a proper
    // name answers false.
    EXPECT_EQ(vko::testing::message_of([&] { document.parse_from_file("data/none.txt", 0); }),
              "collections/inplace:54 path.compare(pos, 4, \".xml\") == 0 xml file name does not end in .xml");
}

// Entries of the data tree that are no XML files: each load fails at once
// with the file and the reason, through either kind of disk file system.
TEST_F(XMLDocumentTest, HostileDataTreeEntriesFailWithTheirFileAndReason)
{
    using vko::testing::HostileKind;
    struct Case {
        HostileKind kind;
        const char *reason;   // after the quoted path of the open; null: the load answers false
    } cases[] = {
        {HostileKind::FIFO, " => error code 5: Not a regular file ("},
        {HostileKind::DEVICE, " => error code 5: Not a regular file ("},
        {HostileKind::DIRECTORY, " => error code 5: Is a directory ("},
        {HostileKind::UNREADABLE, " => error code 5: Permission denied ("},
        {HostileKind::EMPTY, nullptr},
    };
    std::vector<std::string> fifos;
    std::vector<const Case *> made;
    for (const Case &c : cases) {
        const std::string path = files.dir / "data/" + vko::testing::hostile_name(c.kind) + ".xml";
        std::filesystem::create_directories(files.dir / "data");
        // Not each kind can be made everywhere; a file without read permission, for example, can
        // still be read by root. Such a kind is left out, so both passes below go through made and
        // not through cases.
        if (!vko::testing::make_hostile(c.kind, path)) {
            std::printf("%s: cannot be made on this machine, left out\n", vko::testing::hostile_name(c.kind));
            continue;
        }
        made.push_back(&c);
        if (c.kind == HostileKind::FIFO)
            fifos.push_back(path);
    }
    // Opening a FIFO for reading can block until a writer appears. This guard is there to free a
    // load that hangs and to record that it had to, so it must live across both passes.
    vko::testing::FifoRelease release(fifos);
    for (const bool tree : {false, true}) {
        if (tree) {
            // Scanned with the entries in place.
            auto *disk = new vko::DiskFileSystemWithFileTree(files.dir.path(), "");
            auto *root = new vko::PriorityFileSystem();
            // A search mount is enough here, because compiling on load is off and nothing is
            // written.
            root->mount("/", disk, 400, vko::PriorityFileSystem::SEARCH_LIST, true);
            files.vfs.set_root(root, true);
        }
        for (const Case *c : made) {
            const std::string name = std::string("data/") + vko::testing::hostile_name(c->kind) + ".xml";
            SCOPED_TRACE(name + (tree ? " in a file tree" : " on disk"));
            XMLDocument document;
            // An empty file opens normally and fails later, as a document without content, so it
            // gives a log line and false where the other kinds raise an error on opening.
            if (!c->reason) {   // named as the archive names it, in the engine's form
                EXPECT_EQ(load(document, name, false), "[XMLDocument] data/empty.xml is empty\n");
                continue;
            }
            const std::string error = vko::testing::message_of([&] { document.parse_from_file(name, 0); });
            // Compares just the start of the message, up to the opening bracket, since what
            // follows can differ between machines.
            EXPECT_EQ(error.rfind("[File] Cannot open \"" + files.dir / name + "\"" + c->reason, 0), 0u) << error;
        }
    }
    EXPECT_FALSE(release.released) << "a load waited on the FIFO";
}

// ---- includes ----

TEST_F(XMLDocumentTest, IncludesSelectCopyAndRecord)
{
    // The last item uses @size, which the including document defines, and @unit, which is defined
    // here. Its value "4 cm" shows that the macros of the including document are visible inside
    // the included file.
    files.dir.write("data/parts.xml", "<parts><xdefine name='unit' value='cm'/>lead"
                                      "<group><item n='1'/><other/><item n='2'/></group>"
                                      "<set><item n='3'/></set><item n='@size @unit'/></parts>");
    files.dir.write("data/x.xml", "<x><y/></x>");
    files.dir.write("data/sub/deeper/z.xml", "<z/>");
    struct Case {
        const char *name;
        const char *main;
        const char *tree;
        const char *log;
        const char *dependencies;
    };
    const Case cases[] = {
        {"no fragment: elements and macros of the root, no text",
         "<r><xdefine name='size' value='4'/><xi:include href='parts.xml'/><u v='@unit'/></r>",
         "<r>\n  macro @size () \"4\"\n  <group>\n    <item>\n      @n=\"1\"\n    <other>\n    <item>\n"
         "      @n=\"2\"\n  <set>\n    <item>\n      @n=\"3\"\n  <item>\n    @n=\"4 cm\"\n  <u>\n    @v=\"cm\"\n",
         "", "data\\parts.xml"},
        {"xpointer path", "<r><xdefine name='size' value='4'/><xi:include href='parts.xml#xpointer(/parts/group/item)'/></r>",
         "<r>\n  macro @size () \"4\"\n  <item>\n    @n=\"1\"\n  <item>\n    @n=\"2\"\n", "", "data\\parts.xml"},
        {"star", "<r><xinclude:include href='parts.xml#xpointer( /parts/*/item )'/></r>",
         "<r>\n  <item>\n    @n=\"1\"\n  <item>\n    @n=\"2\"\n  <item>\n    @n=\"3\"\n", "", "data\\parts.xml"},
        {"the root itself", "<r><xi:include href='x.xml#xpointer(/x)'/></r>", "<r>\n  <x>\n    <y>\n", "",
         "data\\x.xml"},
        {"a bare path", "<r><xi:include href='x.xml#/x/y'/></r>", "<r>\n  <y>\n", "", "data\\x.xml"},
        {"ending slash", "<r><xi:include href='x.xml#xpointer(/x/y//)'/></r>", "<r>\n  <y>\n",
         "[XML:gather_xpath_nodes]Found ending \"/\".. it was ignored\n", "data\\x.xml"},
        {"wrong root", "<r><xi:include href='x.xml#xpointer(/s/*)'/></r>", "<r>\n",
         "[XML] Empty xi:include data/main.xml : data/x.xml\n", "data\\x.xml"},
        {"../ href", "<r><xi:include href='../x.xml'/></r>", "<r>\n  <y>\n", "", "data\\x.xml"},
        {"rooted href", "<r><xi:include href='/data/sub/deeper/z.xml#xpointer(/z)'/></r>", "<r>\n  <z>\n", "",
         "data\\sub\\deeper\\z.xml"},
        {"missing file", "<r><xi:include href='gone.xml'/><a/></r>", "<r>\n  <a>\n",
         "[XMLDocument:parse_from_file]data/gone.xml not found.\n", "data\\gone.xml"},
        {"text include", "<r>\n<xi:include href='x.xml' parse='text'/><a/></r>", "<r>\n  <a>\n",
         "[XMLDocument:replace_xinclude] Text include not supported  from: data/main.xml line: 2\n", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const bool nested = std::string(c.name) == "../ href";
        // The "../" case needs a main file one directory down, because an href is resolved against
        // the directory of the document that holds it. The other cases overwrite the same
        // main.xml, which works since no compiled copy is ever made here.
        const std::string path = nested ? "data/sub/main.xml" : "data/main.xml";
        files.dir.write(path, c.main);
        XMLDocument document;
        EXPECT_EQ(load(document, path), c.log);
        EXPECT_EQ(dump(document), c.tree);
        std::string dependencies;
        for (const std::string &d : document.dependencies())
            dependencies += (dependencies.empty() ? "" : " ") + d;
        EXPECT_EQ(dependencies, c.dependencies);
        // Every macro scope of the parse, the included file's included, ended.
        EXPECT_EQ(document.macros()->size(), 0u);
    }
}

TEST_F(XMLDocumentTest, IncludedDependenciesAndEntitiesTravelUp)
{
    files.dir.write("data/a.xml", "<a><xi:include href='b.xml'/></a>");
    files.dir.write("data/b.xml", "<b><xi:include href='c.xml'/><v t='&lt;'/></b>");
    files.dir.write("data/c.xml", "<c><w/></c>");
    XMLDocument document;
    ASSERT_TRUE(document.parse_from_file("data/a.xml", 0));
    EXPECT_EQ(dump(document), "<a>\n  <w>\n  <v>\n    @t=\"<\"\n");
    // c.xml is included just by b.xml, yet a.xml lists it too. With the nested file in the list, a
    // compiled a.xml can be found out of date when c.xml changes.
    EXPECT_EQ(document.dependencies(), (std::set<std::string>{"data\\b.xml", "data\\c.xml"}));
}

TEST_F(XMLDocumentTest, IncludeCyclesEndInAnErrorNamingTheChain)
{
    files.dir.write("data/self.xml", "<s>\n<xi:include href='self.xml'/></s>");
    files.dir.write("data/a.xml", "<a><xi:include href='b.xml'/></a>");
    // The href is spelled C.xml while the file on disk is c.xml, so the lookup ignores case. The
    // error chain keeps the spelling of the href.
    files.dir.write("data/b.xml", "<b>\n\n<xi:include href='C.xml'/></b>");
    files.dir.write("data/c.xml", "<c><xi:include href='a.xml'/></c>");
    EXPECT_EQ(vko::testing::message_of([] { XMLDocument().parse_from_file("data/self.xml", 0); }),
              "data/self.xml (2): Include cycle data/self.xml -> data/self.xml");
    EXPECT_EQ(vko::testing::message_of([] { XMLDocument().parse_from_file("data/a.xml", 0); }),
              "data/C.xml (1): Include cycle data/a.xml -> data/b.xml -> data/C.xml -> data/a.xml");

    // Quietly, the document that closes the cycle fails and the others go
    // on without its content.
    XMLDocument::set_throw_errors(false);
    XMLDocument document;
    // C.xml fails on the cycle, so b.xml goes on without it and ends up with no elements. The
    // include of b.xml in a.xml is then reported as empty, and a.xml itself still loads with true.
    EXPECT_EQ(load(document, "data/a.xml"),
              "[XMLDocument]data/C.xml (1): Include cycle data/a.xml -> data/b.xml -> data/C.xml -> data/a.xml\n"
              "[XML] Empty xi:include data/a.xml : data/b.xml\n");
    EXPECT_EQ(dump(document), "<a>\n");
}

TEST_F(XMLDocumentTest, IncludesNestedTooDeeplyEndInAnError)
{
    // The files are all different, so the cycle check does not apply, and there are more of them
    // than the limit allows, so the chain meets the limit before it meets a missing file.
    for (int i = 0; i <= XMLDocument::MAX_INCLUDE_DEPTH + 1; ++i)
        files.dir.write("data/n" + std::to_string(i) + ".xml",
                        "<n><xi:include href='n" + std::to_string(i + 1) + ".xml'/></n>");
    const std::string error = vko::testing::message_of([] { XMLDocument().parse_from_file("data/n0.xml", 0); });
    // The text names n15 itself, so it has to be adapted if MAX_INCLUDE_DEPTH changes.
    EXPECT_EQ(error.rfind("data/n15.xml (1): Includes nested too deeply data/n0.xml -> data/n1.xml", 0), 0u)
        << error;
}

TEST_F(XMLDocumentTest, IncludesThatMultiplyEndInAnError)
{
    // Each level includes the next twice: 2^12 loads, over the limit.
    for (int i = 0; i < 12; ++i) {
        const std::string next = "m" + std::to_string(i + 1) + ".xml";
        files.dir.write("data/m" + std::to_string(i) + ".xml",
                        "<m><xi:include href='" + next + "'/><xi:include href='" + next + "'/></m>");
    }
    files.dir.write("data/m12.xml", "<m><leaf/></m>");
    const std::string error = vko::testing::message_of([] { XMLDocument().parse_from_file("data/m0.xml", 0); });
    // The chain m0 to m12 is 13 files long, short enough for the depth limit, so what stops it is
    // the count of includes. The count is reported for the outermost document.
    EXPECT_NE(error.find("Too many includes in data/m0.xml"), std::string::npos) << error;

    // Below the limit the same files load in full.
    XMLDocument document;
    ASSERT_TRUE(document.parse_from_file("data/m2.xml", 0));
    // From m2 there are ten doubling levels, so the leaf arrives 2^10 = 1024 times. Each include
    // passes on just the children of the included root, which is why the leaves end up directly
    // below the outer root and not nested.
    EXPECT_EQ(document.num_children(), 1024);
}

} // namespace
