#include "veskox/xml/xmlelementparser.h"

#include "veskox/xml/xmlmacro.h"
#include "veskox/xml/xmlnode.h"
#include "veskox/xml/xmlreader.h"
#include "veskox/xml/xmlscan.h"
#include "veskox/xml/xmltree.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vko {

namespace {

bool is_blank_run(std::string_view run)
{
    for (const char c : run) {
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f')
            return false;
    }
    return true;
}

// A stack of records whose slots are handed out as they are and filled by
// the caller: pushing costs no construction.
template <class T> class PendingStack {
public:
    T &push()
    {
        if (_size == _capacity)
            grow();
        return _slots[_size++];
    }
    size_t size() const { return _size; }
    T *from(size_t mark) { return _slots.get() + mark; }
    void cut(size_t mark) { _size = mark; }

private:
    // Rare, and kept out of the callers so that a push stays small enough to inline.
    [[gnu::noinline]] void grow()
    {
        const size_t capacity = std::max<size_t>(16, 2 * _capacity);
        std::unique_ptr<T[]> larger(new T[capacity]);
        std::copy(_slots.get(), _slots.get() + _size, larger.get());
        _slots = std::move(larger);
        _capacity = capacity;
    }

    std::unique_ptr<T[]> _slots;
    size_t _size = 0;
    size_t _capacity = 0;
};

// What led up to each attribute value of the last element of a name: the
// blanks, the name, "=" and the quote, as bytes. Elements of one name mostly
// repeat them, and one compare of sixteen bytes then stands for the scans of
// the name and the blanks and the name's look-up. Only leads read by the
// plain path are kept, so a match is read exactly as that path would read it.
class AttributeLeads {
public:
    static constexpr size_t MAX_LENGTH = 16;

    struct Lead {
        uint64_t bytes[2];
        uint64_t mask[2];
        idstring key;
        uint8_t length;
        uint8_t lines;  // line feeds among the blanks
    };

    // The leads of the element name, forgotten when another name held its slot.
    Lead *of(idstring element)
    {
        // Interned names lie close together: the multiplication spreads them.
        Slot &slot = _slots[(std::bit_cast<uintptr_t>(element.c_str()) * 0x9E3779B97F4A7C15u) >> (64 - SLOT_BITS)];
        if (slot.element != element) {
            slot.element = element;
            slot.count = 0;
        }
        _current = &slot;
        return slot.leads;
    }
    size_t count() const { return _current->count; }
    // The lead of attribute `index` when the bytes from p start with it.
    const Lead *match(size_t index, const unsigned char *p) const
    {
        if (index >= _current->count)
            return nullptr;
        const Lead &lead = _current->leads[index];
        const uint64_t differ = ((xmlscan::load64(p) ^ lead.bytes[0]) & lead.mask[0]) |
                                ((xmlscan::load64(p + 8) ^ lead.bytes[1]) & lead.mask[1]);
        return differ == 0 ? &lead : nullptr;
    }
    // Keeps what led to attribute `index`, from p up to and with the quote;
    // sixteen bytes from p must be readable.
    void keep(size_t index, const unsigned char *p, size_t length, int lines, idstring key)
    {
        if (index >= MAX_LEADS || length > MAX_LENGTH || index > _current->count)
            return;
        Lead &lead = _current->leads[index];
        for (size_t half = 0; half < 2; ++half) {
            const size_t in_half = std::min<size_t>(8, length - std::min(length, 8 * half));
            lead.mask[half] = in_half == 8 ? ~uint64_t(0) : (uint64_t(1) << (8 * in_half)) - 1;
            lead.bytes[half] = xmlscan::load64(p + 8 * half) & lead.mask[half];
        }
        lead.key = key;
        lead.length = static_cast<uint8_t>(length);
        lead.lines = static_cast<uint8_t>(lines);
        _current->count = static_cast<uint8_t>(index + 1);
    }

private:
    static constexpr int SLOT_BITS = 5;
    static constexpr size_t SLOTS = size_t(1) << SLOT_BITS;
    static constexpr size_t MAX_LEADS = 8;
    struct Slot {
        idstring element = idstring::lowest();
        uint8_t count = 0;
        Lead leads[MAX_LEADS];
    };

    Slot _slots[SLOTS];
    Slot *_current = _slots;
};

// Reads elements straight into the storage of the tree that holds the
// first node. The children and attributes of the elements being read wait
// on two stacks until their element is complete, and then get lists of
// exactly their length.
class ElementParser {
public:
    ElementParser(XMLNode &node, XMLParseContext &context)
        : _builder(node), _context(context), _reader(context.reader), _file(context.file_symbol())
    {
    }

    void parse(XMLNode &node, int depth);

private:
    // How a start tag ends: "/>" read, ">" read, or not read yet.
    enum class TagEnd { EMPTY, OPEN, UNREAD };

    idstring read_start(int depth, int &line, size_t &length);
    TagEnd parse_attributes(XMLNode &node);
    TagEnd read_plain_attributes(idstring element, bool keep);
    void add_parameter(idstring key, std::string_view value);
    void define_macro(XMLNode &node, const std::string &body, bool is_expression);
    void parse_content(XMLNode &node, int depth, size_t name_length);
    std::string_view read_run(bool &blank);
    bool read_plain_end_tag(const XMLNode &node, size_t name_length);
    void flush_children(XMLNode &node, size_t mark);

    const XMLWords &_words = XMLWords::get();
    XMLTreeBuilder _builder;
    XMLParseContext &_context;
    XMLReader &_reader;
    const idstring _file;
    PendingStack<XMLNode *> _children;
    PendingStack<XMLNode::Parameter> _parameters;
    std::string _value;  // attribute values the reader had to change
    std::string _run;    // text runs the reader had to change
    AttributeLeads _leads;
};

void ElementParser::parse(XMLNode &node, int depth)
{
    int line = 0;
    size_t name_length = 0;
    const idstring name = read_start(depth, line, name_length);
    if (depth == 1) {
        // The node handed in may hold an earlier tree.
        node.make_element(name);
        node.set_file(_file);
        node.set_line(line);
        // A tree takes about twice its text, more where attributes are dense.
        const XMLReader::PlainBytes rest = _reader.plain_bytes();
        _builder.arena().expect(2 * static_cast<size_t>(rest.end - rest.begin));
    } else {
        XMLTreeBuilder::start_element(node, name, _file, line);
    }
    TagEnd end = parse_attributes(node);
    if (end == TagEnd::UNREAD) {
        const int32_t c = _reader.peek();
        if (c == 0)
            _reader.raise("Unexpected end of file");
        if (c == '/') {
            _reader.expect('/');
            _reader.expect('>');
            end = TagEnd::EMPTY;
        } else {
            _reader.expect('>');
            end = TagEnd::OPEN;
        }
    }
    if (end == TagEnd::EMPTY) {
        if (name == _words.xdefine) {
            const std::string expression = node.parameter_or(_words.expression, std::string());
            if (!expression.empty())
                define_macro(node, expression, true);
            else
                define_macro(node, node.parameter_or(_words.value, std::string()), false);
        }
        return;
    }
    if (name == _words.xdefine) {
        const std::string body = _reader.read_until(_context, true, "</xdefine>");
        _reader.expect_text("</xdefine>");
        define_macro(node, body, false);
        return;
    }
    parse_content(node, depth, name_length);
}

// "<" and the element's name; the line is the one of the "<". Too deep a
// nesting is raised between the two, as it always was. The bytes
// that end the name stay in the input, as the general path leaves them. A
// "<" right after it is left to the general path, which takes a comment
// there out of the name.
idstring ElementParser::read_start(int depth, int &line, size_t &length)
{
    const XMLReader::PlainBytes bytes = _reader.plain_bytes();
    const unsigned char *const p = bytes.begin;
    if (p != nullptr && bytes.end - p >= 2 && p[0] == '<' && xmlscan::is_name_start(p[1])) {
        const unsigned char *const stop = xmlscan::name_end(p + 2, bytes.end);
        if (stop < bytes.end && *stop != '<') {  // a name that reaches the end of the bytes may go on past them
            line = _reader.line();
            _reader.skip_plain(p + 1, 0);
            if (depth > XML_MAX_ELEMENT_DEPTH)
                _reader.raise("Elements nested too deeply");
            length = static_cast<size_t>(stop - (p + 1));
            const idstring name = _context.intern(std::string_view(reinterpret_cast<const char *>(p + 1), length));
            _reader.skip_plain(stop, 0);
            return name;
        }
    }
    _reader.expect('<');
    line = _reader.line();
    if (depth > XML_MAX_ELEMENT_DEPTH)
        _reader.raise("Elements nested too deeply");
    const idstring name = _reader.read_name(_context);
    length = std::strlen(name.c_str());
    return name;
}

ElementParser::TagEnd ElementParser::parse_attributes(XMLNode &node)
{
    const size_t mark = _parameters.size();
    const bool keep = !node.read_only();
    TagEnd end;
    while ((end = read_plain_attributes(node.name(), keep)) == TagEnd::UNREAD) {
        _reader.skip_whitespace();
        const int32_t c = _reader.peek();
        if (c == 0 || c == '/' || c == '>')
            break;
        const idstring key = _reader.read_name(_context);
        const std::string_view value = _reader.read_attribute_value(_context, _value);
        if (keep)
            add_parameter(key, value);
    }
    _builder.append_parameters(node, _parameters.from(mark), _parameters.size() - mark);
    _parameters.cut(mark);
    return end;
}

// Attributes written as name="value" (or with single quotes) with values
// the general path would keep as they are, read straight from the bytes,
// and the end of the start tag after them. UNREAD at the first thing left
// to the general path, with everything before it read.
ElementParser::TagEnd ElementParser::read_plain_attributes(idstring element, bool keep)
{
    using namespace xmlscan;
    const XMLReader::PlainBytes bytes = _reader.plain_bytes();
    if (bytes.begin == nullptr)
        return TagEnd::UNREAD;
    const unsigned char *const end = bytes.end;
    const unsigned char *read = bytes.begin;
    int read_lines = 0;
    _leads.of(element);
    for (size_t index = 0;; ++index) {
        int lines = read_lines;
        const unsigned char *value;
        idstring key;
        const AttributeLeads::Lead *lead =
            end - read >= static_cast<ptrdiff_t>(AttributeLeads::MAX_LENGTH) ? _leads.match(index, read) : nullptr;
        if (lead != nullptr) {
            value = read + lead->length;
            lines += lead->lines;
            key = lead->key;
        } else {
            const unsigned char *const name = skip_blanks(read, end, lines);
            if (name >= end || !is_name_start(*name)) {
                if (name < end && *name == '>') {
                    _reader.skip_plain(name + 1, lines);
                    return TagEnd::OPEN;
                }
                if (end - name >= 2 && name[0] == '/' && name[1] == '>') {
                    _reader.skip_plain(name + 2, lines);
                    return TagEnd::EMPTY;
                }
                break;
            }
            const unsigned char *const name_stop = name_end(name + 1, end);
            const unsigned char *p = skip_blanks(name_stop, end, lines);
            if (p >= end || *p != '=')
                break;  // anything unusual is the general path's, which reads or raises as it always has
            p = skip_blanks(p + 1, end, lines);
            if (p >= end || (*p != '"' && *p != '\''))
                break;
            // A name too long for the symbol table is the general path's to
            // report, at its own line.
            if (name_stop - name >= static_cast<ptrdiff_t>(SymbolTable::BUFFER_SIZE))
                break;
            value = p + 1;
            key = _context.intern(std::string_view(reinterpret_cast<const char *>(name), name_stop - name));
            if (end - read >= static_cast<ptrdiff_t>(AttributeLeads::MAX_LENGTH))
                _leads.keep(index, read, static_cast<size_t>(value - read), lines - read_lines, key);
        }
        const unsigned char *const close = plain_value_end(value, end, value[-1], lines);
        if (close == nullptr)
            break;
        if (keep)
            add_parameter(key, std::string_view(reinterpret_cast<const char *>(value), close - value));
        read = close + 1;
        read_lines = lines;
    }
    _reader.skip_plain(read, read_lines);  // whole attributes only: the general path resumes right after them
    return TagEnd::UNREAD;
}

void ElementParser::add_parameter(idstring key, std::string_view value)
{
    // Filled in place: a whole record built aside and copied in would be
    // read back before its parts are written.
    XMLNode::Parameter &parameter = _parameters.push();
    parameter.key = key;
    parameter.value = _builder.text(value);
}

void ElementParser::define_macro(XMLNode &node, const std::string &body, bool is_expression)
{
    auto macro = std::make_unique<XMLMacro>();
    macro->define(node.parameter_or(_words.name, std::string()), body, _context);
    macro->is_expression = is_expression;
    node.make_macro(*macro);
    if (_context.macros)
        _context.macros->add(std::move(macro));
}

// One run of text up to the next tag: text and CDATA with no tag between
// them make one run.
std::string_view ElementParser::read_run(bool &blank)
{
    // Between two tags there is mostly nothing, or a line end and an indent.
    const XMLReader::PlainBytes bytes = _reader.plain_bytes();
    if (bytes.begin != nullptr) {
        int lines = 0;
        const unsigned char *const tag = xmlscan::skip_blanks(bytes.begin, bytes.end, lines);
        if (bytes.end - tag >= 2 && tag[0] == '<' && tag[1] != '!') {  // a comment or CDATA may follow
            _reader.skip_plain(tag, lines);
            blank = true;
            return std::string_view(reinterpret_cast<const char *>(bytes.begin), tag - bytes.begin);
        }
    }
    std::string_view run;
    if (_reader.read_plain_run(_context, _run, run, blank))
        return run;
    _run = _reader.read_text_until(_context, true, "<");
    while (_reader.lookahead("<![CDATA[")) {
        _reader.expect_text("<![CDATA[");
        _run += _reader.read_until(_context, false, "]]>");
        _reader.expect_text("]]>");
        _run += _reader.read_text_until(_context, true, "<");
    }
    blank = is_blank_run(_run);
    return _run;
}

void ElementParser::flush_children(XMLNode &node, size_t mark)
{
    _builder.append_children(node, _children.from(mark), _children.size() - mark);
    _children.cut(mark);
}

void ElementParser::parse_content(XMLNode &node, int depth, size_t name_length)
{
    const XMLWords &words = _words;

    // A scope of macros: what is defined in the element goes at its end.
    const size_t macros = _context.macros ? _context.macros->size() : 0;
    const size_t mark = _children.size();
    for (;;) {
        const int run_line = _reader.line();
        bool blank = true;
        const std::string_view run = read_run(blank);
        // Runs of whitespace only are dropped.
        if (!blank) {
            XMLNode *text = _builder.new_node();
            XMLTreeBuilder::start_text(*text, _builder.text(run), _file, run_line);
            _children.push() = text;
        }
        if (_reader.at_end_tag())
            break;
        XMLNode *child = _builder.new_node();
        parse(*child, depth + 1);
        const idstring child_name = child->name();
        if (child_name == words.xinclude_include || child_name == words.xi_include) {
            // The handler appends to the node itself: what was read before
            // the include goes first.
            if (_context.include) {
                flush_children(node, mark);
                _context.include(node, *child, _context);
            }
        } else {
            _children.push() = child;
        }
    }
    flush_children(node, mark);
    if (!read_plain_end_tag(node, name_length)) {
        _reader.expect_text("</");
        std::string scratch;
        if (_reader.read_identifier(scratch) != node.name().c_str())
            _reader.raise("Identifiers must match");
        _reader.skip_whitespace();
        _reader.expect('>');
    }
    if (_context.macros && _context.macros->size() > macros)
        _context.macros->truncate(macros);
}

// The node's end tag written plainly: "</", its name, blanks, ">". False,
// with nothing read, for anything else, which the general path reads (and
// raises about).
bool ElementParser::read_plain_end_tag(const XMLNode &node, size_t name_length)
{
    using namespace xmlscan;
    const XMLReader::PlainBytes bytes = _reader.plain_bytes();
    const unsigned char *p = bytes.begin;
    if (p == nullptr || static_cast<size_t>(bytes.end - p) < name_length + 3 || p[0] != '<' || p[1] != '/' ||
        std::memcmp(p + 2, node.name().c_str(), name_length) != 0)
        return false;
    p += 2 + name_length;
    if (NAME_BYTES[*p])
        return false;  // a longer name that starts with this one: not this element's end
    int lines = 0;
    p = skip_blanks(p, bytes.end, lines);
    if (p >= bytes.end || *p != '>')
        return false;
    _reader.skip_plain(p + 1, lines);
    return true;
}

} // namespace

bool parse_element(XMLNode &node, XMLParseContext &context)
{
    ElementParser parser(node, context);
    parser.parse(node, 1);
    return true;
}

bool parse_root_element(XMLNode &root, XMLParseContext &context)
{
    context.reader.parse_prolog();
    XMLParseContext::add_standard_entities(context.entities);
    return parse_element(root, context);
}

} // namespace vko
