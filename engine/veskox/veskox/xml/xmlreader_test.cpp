/*
 * Exercises the XML reader from guessing the encoding of raw bytes up to prologs, attributes and
 * expanded text. Most cases build a Reading, which joins the bytes, the reader over them and the
 * context that entity and macro expansion need, then call a reading operation and compare its
 * result and often the line reached. Failures are compared by message, mostly through error_of,
 * while detection warnings arrive through a console observer in a list shared by the cases. A zero
 * byte ends the input quietly, so texts read by code_points carry one; running off the bytes
 * without it raises an error.
 */
#include "veskox/xml/xmlreader.h"

#include "veskox/files/archive.h"
#include "veskox/console/consoleserver.h"
#include "veskox/utility/error.h"
#include "veskox/xml/xmlmacro.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using vko::XMLReader;

// A reader over a text with the context a document would give it.
struct Reading {
    explicit Reading(std::string text, int encoding = XMLReader::UTF8)
        : bytes(std::move(text)), reader("r.xml", bytes.data(), bytes.size(), encoding),
          context(reader, "r.xml", entities, &unknown, &macros, nullptr)
    {
        // Added once the context exists; the entity tests resolve names such as lt and amp through
        // that same context.
        vko::XMLParseContext::add_standard_entities(entities);
    }

    // Every code point up to the end of input.
    std::vector<int32_t> code_points()
    {
        std::vector<int32_t> out;
        // The ending 0 is not stored. A text without a zero byte makes next() raise here instead
        // of ending the loop.
        for (int32_t c = reader.next(); c != 0; c = reader.next())
            out.push_back(c);
        return out;
    }

    // Members are initialised in this order, so the string must come before the reader, which is
    // given a pointer into it, and the reader, entities and macros before the context built from
    // them.
    std::string bytes;
    XMLReader reader;
    vko::XMLEntityTable entities;
    // Becomes true when a reference cannot be resolved and is left in the text as written.
    bool unknown = false;
    vko::XMLMacroTable macros;
    vko::XMLParseContext context;
};

// Answers the message of what f raised, or an empty string when it raised nothing, so comparing
// with "" also checks for success. Anything not derived from std::exception passes through and
// fails the test.
template <class F> std::string error_of(F f)
{
    try {
        f();
    } catch (const std::exception &error) {
        return error.what();
    }
    return std::string();
}

// Outlives each case, so it has to be cleared before a detection whose warnings are compared.
std::vector<std::string> warnings;

void record_warning(const std::string &channel, const std::string &line)
{
    // Lines of other channels are dropped, so they cannot upset the comparison of warnings.
    if (channel == "WRN")
        warnings.push_back(line);
}

// Bytes that are no XML fail as the file's data, named as data paths are
// shown, with '/'.
TEST(XMLReader, BytesThatAreNoXMLAreDataErrorsNamingTheFile)
{
    // Three bytes are already too few, so "<r>" counts as empty. The zero bytes are given with
    // their length because a string made from the bare literal would end at the first zero.
    const std::pair<std::string, std::string> cases[] = {
        {"<r>", "Archive data/levels/f.xml empty"},
        {std::string("\0\0\0\0", 4), "Error in archive data/levels/f.xml"},
        {"\x4C\x6F\xA7\x94", "Error in archive data/levels/f.xml EBCDIC not supported"},
    };
    for (const auto &[bytes, message] : cases) {
        SCOPED_TRACE(testing::PrintToString(bytes));
        // Stays in place when nothing is raised, so the comparison fails with a readable text.
        std::string error = "(nothing raised)";
        // The type matters here as well as the message: an exception other than DataError is not
        // caught and fails the test.
        try {
            XMLReader::detect_encoding("data\\levels\\f.xml", bytes.data(), bytes.size());
        } catch (const vko::DataError &refusal) {
            error = refusal.what();
        }
        EXPECT_EQ(error, message);
    }
}

// A byte order mark settles the encoding; otherwise the places of the zero bytes give width and
// byte order. For 0 0 0 'a' the three leading zeros mean UTF-32BE, but as the character is not '<'
// a warning goes with it. Four bytes without zeros or a full mark give ISO-8859-1, as EF BB 'a'
// '<' does.
TEST(XMLReader, DetectsTheEncodingFromTheFirstFourBytes)
{
    struct Case {
        std::string bytes;
        int encoding; // -1: an error
        // The error's text when encoding is -1, otherwise the expected warning without its line
        // end, empty for none.
        std::string message;
    };
    const std::string w = "[XMLDocument:parse_prolog]Unexpected token the beginning of f.xml setting encoding to ";
    const Case cases[] = {
        {"\xEF\xBB\xBF<", XMLReader::UTF8, ""},
        {"\xEF\xBB" "a<", XMLReader::ISO_8859_1, ""},
        {std::string("\xFE\xFF\0<", 4), XMLReader::UTF16BE, ""},
        {std::string("\xFF\xFE\0\0", 4), XMLReader::UTF32LE, ""},
        {std::string("\xFF\xFE<\0", 4), XMLReader::UTF16LE, ""},
        {std::string("\0\0\xFE\xFF", 4), XMLReader::UTF32BE, ""},
        {std::string("\0\0\0<", 4), XMLReader::UTF32BE, ""},
        {std::string("\0\0\0a", 4), XMLReader::UTF32BE, w + "UTF-32be"},
        {std::string("\0\0\0\0", 4), -1, "Error in archive f.xml"},
        {std::string("\0<\0?", 4), XMLReader::UTF16BE, ""},
        {std::string("\0a\0b", 4), XMLReader::UTF16BE, w + "UTF-16be"},
        {std::string("\0\0a\0", 4), XMLReader::UTF16LE, w + "UTF-16le"},
        {std::string("<\0\0\0", 4), XMLReader::UTF32LE, ""},
        {std::string("a\0\0\0", 4), XMLReader::UTF32LE, w + "UTF-32le"},
        {std::string("<\0?\0", 4), XMLReader::UTF16LE, ""},
        {std::string("a\0b\0", 4), XMLReader::UTF16LE, w + "UTF-16le"},
        {"\x4C\x6F\xA7\x94", -1, "Error in archive f.xml EBCDIC not supported"},
        {"<?xm", XMLReader::ISO_8859_1, ""},
        {"<r/>", XMLReader::ISO_8859_1, ""},
        {"<r>", -1, "Archive f.xml empty"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        // Built before detection runs, so that a warning can reach the observer.
        vko::ConsoleServer server;
        server.set_line_observer(&record_warning);
        warnings.clear();
        // Keeps -1 when detection raises, since the assignment is then never reached; one
        // comparison serves both outcomes.
        int encoding = -1;
        const std::string error =
            error_of([&] { encoding = XMLReader::detect_encoding("f.xml", c.bytes.data(), c.bytes.size()); });
        EXPECT_EQ(encoding, c.encoding);
        if (c.encoding < 0) {
            EXPECT_EQ(error, c.message);
            EXPECT_TRUE(warnings.empty());
        } else {
            EXPECT_EQ(error, "");
            EXPECT_EQ(warnings,
                      c.message.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.message + "\n"});
        }
    }
}

TEST(XMLReader, DecodesEveryEncoding)
{
    // "Aé€𝄞" and a line end in each form.
    const std::vector<int32_t> expected = {'A', 0xE9, 0x20AC, 0x1D11E, '\n'};
    struct Case {
        int encoding;
        std::string bytes;
    };
    // The code points take one, two, three and four bytes in UTF-8. In UTF-16 the last needs a
    // surrogate pair: 0x1D11E less 0x10000 is 0xD11E, whose upper ten bits 0x34 give D834 and
    // lower ten bits 0x11E give DD1E.
    const Case cases[] = {
        {XMLReader::UTF8, "A\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E\n"},
        {XMLReader::UTF16LE, std::string("A\0\xE9\0\xAC\x20\x34\xD8\x1E\xDD\n\0", 12)},
        {XMLReader::UTF16BE, std::string("\0A\0\xE9\x20\xAC\xD8\x34\xDD\x1E\0\n", 12)},
        {XMLReader::UTF32LE, std::string("A\0\0\0\xE9\0\0\0\xAC\x20\0\0\x1E\xD1\x01\0\n\0\0\0", 20)},
        {XMLReader::UTF32BE, std::string("\0\0\0A\0\0\0\xE9\0\0\x20\xAC\0\x01\xD1\x1E\0\0\0\n", 20)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.encoding);
        // Four zero bytes hold a whole zero unit even in UTF-32; narrower encodings stop at the
        // first unit.
        Reading r(c.bytes + std::string(4, '\0'), c.encoding);
        EXPECT_EQ(r.code_points(), expected);
        EXPECT_EQ(r.reader.line(), 2);
    }
    // ISO-8859-1: every byte is its code point.
    Reading latin1(std::string("A\xE9\xFF\0", 4), XMLReader::ISO_8859_1);
    EXPECT_EQ(latin1.code_points(), (std::vector<int32_t>{'A', 0xE9, 0xFF}));
}

TEST(XMLReader, BadSequencesRaiseTheDecodingAssertions)
{
    // Only the path at the front is compared, so the assertions may move within their source.
    const std::string source = "engine/veskox/veskox/utility/xml:";
    struct Case {
        int encoding;
        std::string bytes;
        std::string condition; // the tested expression and message
    };
    // '(' is 0x28, and 0x28 & 0xC0 is 0, not the 0x80 a continuation byte needs. 0x80 and 0xF8 fit
    // no lead byte form and reach the "false" assertion. In UTF-16 an 'A' follows the high
    // surrogate where a low one is due.
    const Case cases[] = {
        {XMLReader::UTF8, "\xC3(", "(d&0xC0)==0x80 Archive not utf-8 encoded"},
        {XMLReader::UTF8, "\xE2\x82(", "((d[0]&0xC0)==0x80) && ((d[1]&0xC0)==0x80) Archive not utf-8 encoded"},
        {XMLReader::UTF8, "\xF0\x9D\x84(",
         "((d[0]&0xc0)==0x80) && ((d[1]&0xc0)==0x80) && ((d[2]&0xc0)==0x80) Archive not utf-8 encoded"},
        {XMLReader::UTF8, "\x80", "false Archive not utf-8 encoded"},
        {XMLReader::UTF8, "\xF8\x80\x80\x80\x80", "false Archive not utf-8 encoded"},
        {XMLReader::UTF16LE, std::string("\x34\xD8" "A\0", 4), "(d&0xFC00)==0xDC00 Archive not utf-16le encoded"},
        {XMLReader::UTF16BE, std::string("\xD8\x34\0A", 4), "(d&0xFC)==0xDC Archive not utf-16be encoded"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.condition);
        Reading r(c.bytes, c.encoding);
        const std::string error = error_of([&] { r.reader.next(); });
        // rfind from position 0 can match only at the start. ASSERT leaves the test here, so the
        // cut below works on a message of the expected shape.
        ASSERT_EQ(error.rfind(source, 0), 0u) << error;
        EXPECT_EQ(error.substr(error.find(' ') + 1), c.condition);
    }
    // A lone low surrogate passes; code points past U+10FFFF do not.
    Reading lone(std::string("\x00\xDC\0\0", 4), XMLReader::UTF16LE);
    EXPECT_EQ(lone.code_points(), std::vector<int32_t>{0xDC00});
    // The bytes are well formed but decode to 4 << 18 plus 0x10 << 12, which is 0x110000, one
    // above the limit. The error therefore names the document and line rather than a source path.
    Reading big("\xF4\x90\x80\x80", XMLReader::UTF8);
    EXPECT_EQ(error_of([&] { big.reader.next(); }), "r.xml (1): Undefined character");
}

// CR LF and a lone CR each come out as one line feed, in wide encodings too. The nine units of the
// sample become seven code points, and its three line ends move the count from 1 to 4.
TEST(XMLReader, FoldsLineEndsAndCountsLines)
{
    struct Case {
        int encoding;
        std::string bytes;
    };
    // a CR LF b CR c LF d, then the end.
    const Case cases[] = {
        {XMLReader::UTF8, std::string("a\r\nb\rc\nd\0", 9)},
        {XMLReader::ISO_8859_1, std::string("a\r\nb\rc\nd\0", 9)},
        {XMLReader::UTF16LE, std::string("a\0\r\0\n\0b\0\r\0c\0\n\0d\0\0\0", 18)},
        {XMLReader::UTF32BE, std::string("\0\0\0a\0\0\0\r\0\0\0\n\0\0\0b\0\0\0\r\0\0\0c\0\0\0\n\0\0\0d\0\0\0\0", 36)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.encoding);
        Reading r(c.bytes, c.encoding);
        EXPECT_EQ(r.code_points(), (std::vector<int32_t>{'a', '\n', 'b', '\n', 'c', '\n', 'd'}));
        EXPECT_EQ(r.reader.line(), 4);
    }
}

TEST(XMLReader, ReadingPastTheEndRaisesUnexpectedEndOfFileWithTheNameAndLine)
{
    Reading r("a\nb");
    r.reader.next();
    r.reader.next();
    r.reader.next();
    EXPECT_EQ(error_of([&] { r.reader.next(); }), "r.xml (2): Unexpected end of file");
    // A zero byte is the end, and stays so.
    Reading z(std::string("a\0b", 3));
    EXPECT_EQ(z.reader.next(), 'a');
    EXPECT_EQ(z.reader.next(), 0);
    EXPECT_EQ(z.reader.next(), 0);
}

// A comment vanishes wherever it stands, even inside quotes, and joins the text around it. Double
// hyphens within it do not close it, and an extra hyphen before the end is accepted. A start that
// turns out not to be a comment, such as "<!- x", is read back in full.
TEST(XMLReader, RemovesComments)
{
    struct Case {
        std::string text;
        std::string read;
    };
    const Case cases[] = {
        {"a<!-- c -->b", "ab"},
        {"a<!--x--><!--y-->b", "ab"},
        {"a<!-- - -- --->b", "ab"},
        {"<!- x", "<!- x"},
        {"<!x", "<!x"},
        {"<a", "<a"},
        {"\"<!--in a value-->\"", "\"\""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        Reading r(c.text + '\0');
        std::string read;
        for (const int32_t cp : r.code_points())
            read.push_back(static_cast<char>(cp));
        EXPECT_EQ(read, c.read);
    }
    Reading open(std::string("a<!-- x ->\0", 11));
    // Takes the 'a', so the next call is the one that meets the unclosed comment.
    open.reader.next();
    EXPECT_EQ(error_of([&] { open.reader.next(); }), "r.xml (1): XML parser: expected -->");
    Reading lines("<!--\n\n-->\nx");
    EXPECT_EQ(lines.reader.next(), '\n');
    EXPECT_EQ(lines.reader.line(), 4);
}

TEST(XMLReader, ReplacesEntities)
{
    struct Case {
        std::string text;
        std::string value;
        bool unknown;
    };
    // Decimal 65 and hexadecimal 41 are both 'A', with either case of x. An unknown name and "&#;"
    // stay as written and set the flag instead of raising.
    const Case cases[] = {
        {"&lt;&gt;&apos;&quot;&amp;", "<>'\"&", false},
        {"&#65;&#x41;&#X41;&#10;", "AAA\n", false},
        {"&#x10FFFF;&#233;", "\xF4\x8F\xBF\xBF\xC3\xA9", false},
        {"&nbsp;x", "&nbsp;x", true},
        {"&#;", "&#;", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        Reading r("\"" + c.text + "\"");
        EXPECT_EQ(r.reader.read_quoted(r.context, '"'), c.value);
        EXPECT_EQ(r.unknown, c.unknown);
    }
    // Zero, a missing hexadecimal number, a negative one and values above 0x10FFFF, which is
    // 1114111, raise. The longest has too many digits for a 64-bit integer and must not wrap into
    // a valid code point.
    for (const char *bad : {"&#0;", "&#x;", "&#1114112;", "&#x110000;", "&#-1;", "&#99999999999999999999;"}) {
        SCOPED_TRACE(bad);
        Reading r(std::string("\"") + bad + "\"");
        EXPECT_EQ(error_of([&] { r.reader.read_quoted(r.context, '"'); }), "r.xml (1): Undefined character");
    }
    // Without expansion "&" is plain text.
    Reading plain("a&amp;b>");
    EXPECT_EQ(plain.reader.read_unquoted(plain.context), "a&amp;b");
}

TEST(XMLReader, SmallReadingOperations)
{
    Reading r("  \t\nname-1:x.rest=\"v\"  flag 'q'");
    r.reader.skip_whitespace();
    EXPECT_EQ(r.reader.line(), 2);
    // Looking ahead consumes nothing: the identifier read below still starts at the 'n'. It
    // compares a prefix only, so "name" matches within "name-1:x".
    EXPECT_TRUE(r.reader.lookahead("name"));
    EXPECT_FALSE(r.reader.lookahead("namex"));
    // Hyphen, digits and colon belong to an identifier, but a dot ends it and stays unread.
    EXPECT_EQ(r.reader.read_identifier(), "name-1:x");
    EXPECT_EQ(r.reader.peek(), '.');
    EXPECT_EQ(error_of([&] { r.reader.read_identifier(); }), "r.xml (2): Expected identifier");
    EXPECT_EQ(error_of([&] { r.reader.expect('x'); }), "r.xml (2): Expected x");

    Reading attributes("b.c=\"1\" _d = 'two' -e f=g/>");
    // The name ends at the dot, and as no '=' follows the value is empty. The next attribute would
    // have to start with that dot, so it fails.
    EXPECT_EQ(attributes.reader.read_attribute(attributes.context), (std::pair<std::string, std::string>{"b", ""}));
    EXPECT_EQ(error_of([&] { attributes.reader.read_attribute(attributes.context); }),
              "r.xml (1): Expected identifier");
    Reading more("_d = 'two' -e f=g/>");
    // Blanks may stand around '='. A name without '=' gives an empty value, and an unquoted value
    // ends before '/'.
    EXPECT_EQ(more.reader.read_attribute(more.context), (std::pair<std::string, std::string>{"_d", "two"}));
    EXPECT_EQ(more.reader.read_attribute(more.context), (std::pair<std::string, std::string>{"-e", ""}));
    EXPECT_EQ(more.reader.read_attribute(more.context), (std::pair<std::string, std::string>{"f", "g"}));

    Reading until("one ]] two ]]> three");
    // "]]" alone does not stop the reading, and the terminator itself is left for expect_text to
    // take.
    EXPECT_EQ(until.reader.read_until(until.context, false, "]]>"), "one ]] two ");
    until.reader.expect_text("]]>");
    EXPECT_EQ(until.reader.next(), ' ');
}

TEST(XMLReader, PushedBackTextComesBackByteForByte)
{
    Reading r("<r");
    r.reader.push_back_text(std::string("a\xC3\xA9\0z", 5));
    std::string text;
    // The five bytes hold four code points: 'a', U+00E9, zero and 'z'. The zero does not end the
    // input here, and append_code_point adds nothing for it, so the text has no gap.
    for (int i = 0; i < 4; ++i)
        r.reader.append_code_point(text, r.reader.next());
    EXPECT_EQ(text, "a\xC3\xA9z");
    EXPECT_EQ(r.reader.next(), '<');
}

TEST(XMLReader, ReadsTheProlog)
{
    struct Case {
        std::string text;
        int encoding;
        int after; // the encoding once the prolog is read
        std::string error;
    };
    // A declared UTF-8 switches a reader that began as ISO-8859-1, in any letter case. "utf8" is
    // refused there, yet the unknown name "x" passes when the reader is already in UTF-8. White
    // space, a DOCTYPE and comments before the root are skipped, as is a byte order mark.
    const Case cases[] = {
        {"\xEF\xBB\xBF<r/>", XMLReader::UTF8, XMLReader::UTF8, ""},
        {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<r/>", XMLReader::ISO_8859_1, XMLReader::UTF8, ""},
        {"<?XmL encoding='utf-8' standalone=yes ?>  <r/>", XMLReader::ISO_8859_1, XMLReader::UTF8, ""},
        {"<?xml encoding=\"iso-8859-1\"?><r/>", XMLReader::ISO_8859_1, XMLReader::ISO_8859_1, ""},
        {"<?xml version='1.0'?>\n<!DOCTYPE r [x]>\n<!-- c -->\n<r/>", XMLReader::ISO_8859_1, XMLReader::ISO_8859_1,
         ""},
        {"\n <r/>", XMLReader::ISO_8859_1, XMLReader::ISO_8859_1, ""},
        {"<?xml encoding=\"utf8\"?><r/>", XMLReader::ISO_8859_1, -1, "r.xml (1): Encoding utf8 not valid"},
        {"<?xml encoding=\"x\"?><r/>", XMLReader::UTF8, XMLReader::UTF8, ""},
        {"<?xml 1=\"x\"?><r/>", XMLReader::UTF8, -1, "r.xml (1): Expected > or identifier"},
        {"<?xml a='x", XMLReader::UTF8, -1, "r.xml (1):  Unmatched '"},
        {"<?xml a=\"x", XMLReader::UTF8, -1, "r.xml (1):  Unmatched \""},
        {"<?xml a=\"x\"", XMLReader::UTF8, -1, "r.xml (1): Unexpected end of file"},
        {"text", XMLReader::UTF8, -1, "r.xml (1): Expected <"},
        {"  ", XMLReader::UTF8, -1, "r.xml (1): Unexpected end of file"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        Reading r(c.text + '\0', c.encoding);
        const std::string error = error_of([&] { r.reader.parse_prolog(); });
        EXPECT_EQ(error, c.error);
        if (c.after >= 0) {
            EXPECT_EQ(r.reader.encoding(), c.after);
            // The prolog ends just before the root element, whose '<' is still to be read.
            EXPECT_EQ(r.reader.next(), '<');
            EXPECT_EQ(r.reader.next(), 'r');
        }
    }
    // A processing instruction that is not the declaration stays for the
    // element parser, whole.
    Reading pi(std::string("<?pi x?>", 8) + '\0');
    pi.reader.parse_prolog();
    std::string rest;
    for (const int32_t c : pi.code_points())
        rest.push_back(static_cast<char>(c));
    EXPECT_EQ(rest, "<?pi x?>");
}

TEST(XMLReader, LatinOneTextIsStoredAsUtf8)
{
    // Without a mark or declaration bytes above 0x7F are ISO-8859-1.
    const std::string text = "<r>caf\xE9</r>";
    const int encoding = XMLReader::detect_encoding("l.xml", text.data(), text.size());
    // The zero byte is added only for reading; detection above saw the text without it.
    Reading r(text + '\0', encoding);
    r.reader.parse_prolog();
    r.reader.expect_text("<r>");
    // 0xE9 becomes the code point U+00E9, stored as C3 A9.
    EXPECT_EQ(r.reader.read_text_until(r.context, true, "<"), "caf\xC3\xA9");
}

// The raw run "@x&lt;b>" goes up to the quote and expands to "1<b>". That is read again from its
// start, so the '<' from the entity now stops it after "1".
TEST(XMLReader, ExpandedRunsAreReadAgain)
{
    Reading r("@x&lt;b>\"");
    auto macro = std::make_unique<vko::XMLMacro>();
    // Defined before the move below, which leaves the local pointer empty.
    macro->define("x", "1", r.context);
    r.macros.add(std::move(macro));
    // The entity gave "<", which the second reading takes as a terminator.
    EXPECT_EQ(r.reader.read_text_until(r.context, true, "<\""), "1");
    EXPECT_EQ(r.reader.next(), '<');
}

TEST(XMLReader, ReadsThroughAnArchiveAsFromMemory)
{
    const std::string text = "head<?xml version=\"1.0\"?>\r\n<r a=\"1\">x</r>";
    const auto size = static_cast<uint32_t>(text.size());
    vko::Archive archive("a.xml", new vko::ConstMemoryDataStore(text.data(), size, false), 0, size);
    // Skips "head", so the document begins at byte 4.
    archive.set_position(4, 0);
    // Detection starts where the archive stands and leaves it there.
    EXPECT_EQ(XMLReader::detect_encoding(archive), XMLReader::ISO_8859_1);
    EXPECT_EQ(archive.position(), 4u);

    XMLReader reader(archive, XMLReader::ISO_8859_1);
    EXPECT_EQ(reader.name(), "a.xml");
    std::string read;
    // One turn fewer than the bytes left, because CR LF gives a single code point.
    for (size_t i = 4; i < text.size() - 1; ++i)
        read.push_back(static_cast<char>(reader.next()));
    // The declaration takes 21 bytes from 4, CR and LF are at 25 and 26, and the rest starts at
    // 27.
    EXPECT_EQ(read, text.substr(4, 21) + "\n" + text.substr(27));
    EXPECT_EQ(reader.line(), 2);
    // Past the end the reader names the document and its line.
    EXPECT_EQ(error_of([&] { reader.next(); }), "a.xml (2): Unexpected end of file");

    // Three bytes are one short of what detection needs.
    vko::Archive tiny("t.xml", new vko::ConstMemoryDataStore(text.data(), 3, false), 0, 3);
    EXPECT_EQ(error_of([&] { XMLReader::detect_encoding(tiny); }), "Archive t.xml empty");
}

} // namespace
