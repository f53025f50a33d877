/*
 * Turns the bytes of an XML document into characters, names, attribute values and text runs for a
 * parser above it. The encoding is judged from the first four bytes, and parse_prolog, which
 * belongs before other reads, may still change it. Characters climb from decode_unit through
 * decode and read_raw to next_decoded, gaining folded line ends, pushed-back characters and
 * comment skipping. Shortcuts scan the buffer directly where it is plain and must leave _position
 * and _line as the character path would. Names pass through a hash table in front of the symbol
 * table; entities and macros are expanded while text is read.
 */
#include "veskox/xml/xmlreader.h"

#include "platform/files.h"

#include "veskox/files/archive.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"
#include "veskox/utility/text.h"
#include "veskox/xml/xmlmacro.h"
#include "veskox/xml/xmlscan.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace vko {

namespace {

// Decoding errors name this source, as they always have.
constexpr const char XML_SOURCE[] = "engine/veskox/veskox/utility/xml";

// The lines these checks report: handlers match on them, so each is named once.
constexpr int UTF8_TWO_BYTES_LINE = 215;
constexpr int UTF8_THREE_BYTES_LINE = 220;
constexpr int UTF8_FOUR_BYTES_LINE = 226;
constexpr int UTF8_LEAD_BYTE_LINE = 236;
constexpr int UTF16LE_SURROGATE_LINE = 251;
constexpr int UTF16BE_SURROGATE_LINE = 254;

constexpr int32_t LF = '\n';
constexpr int32_t CR = '\r';
constexpr int32_t BYTE_ORDER_MARK = 0xFEFF;
constexpr int32_t LAST_CODE_POINT = 0x10FFFF;

bool is_letter(int32_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(int32_t c) { return c >= '0' && c <= '9'; }
// A carriage return is missing here because decode() hands line ends out as line feeds.
bool is_blank(int32_t c) { return c == ' ' || c == '\t' || c == LF; }
// A hyphen may start a name here, which the XML standard does not allow; digits and the colon
// count from the second character on.
bool is_identifier_start(int32_t c) { return is_letter(c) || c == '_' || c == '-'; }
bool is_identifier_char(int32_t c) { return is_identifier_start(c) || is_digit(c) || c == ':'; }


using xmlscan::BYTE_CLASSES;
using xmlscan::ByteClass;

} // namespace

void XMLParseContext::add_standard_entities(XMLEntityTable &entities)
{
    // Interned once: every parse adds them.
    static const std::pair<idstring, const char *> standard[] = {
        {idstring::keep("lt"), "<"},     {idstring::keep("gt"), ">"},  {idstring::keep("apos"), "'"},
        {idstring::keep("quot"), "\""}, {idstring::keep("amp"), "&"}, {idstring::keep("#10"), "\n"},
    };
    for (const auto &[name, text] : standard)
        entities.insert_or_assign(name, std::string(text));
}

// Finds the name in the context's hash table and goes to the shared symbol table on a miss. For
// names of up to eight bytes a slot is matched by fingerprint and length alone, so fingerprint_of
// has to differ for two such names of equal length.
idstring XMLParseContext::intern_slow(std::string_view name)
{
    // The symbol table cannot hold longer names; say where the file has one.
    if (name.size() >= SymbolTable::BUFFER_SIZE)
        reader.raise("Identifier too long");
    const uint64_t fingerprint = fingerprint_of(name);
    uint64_t mixed = (fingerprint ^ name.size()) * HASH_MIX;
    // Bytes after the first eight are mixed in as eight-byte words, the last one moved back to end
    // with the name: for 13 bytes it covers bytes 5 to 12, so the load stays inside the name.
    for (size_t i = 8; i < name.size(); i += 8) {
        const size_t at = std::min(i, name.size() - 8);
        mixed = (mixed ^ xmlscan::load64(reinterpret_cast<const unsigned char *>(name.data()) + at)) * HASH_MIX;
    }
    const uint32_t hash = static_cast<uint32_t>(mixed >> 32);
    NameTable &names = *_names;
    const NameSlot *const slots = names.slots.data();
    // Linear probing. The step wraps through the mask, which works because the slot count starts
    // at 64 and doubles, staying a power of two. The search ends at an unused slot, and the limit
    // on filling below makes sure there is one.
    for (size_t i = hash & names.mask; slots != nullptr; i = (i + 1) & names.mask) {
        const NameSlot &slot = slots[i];
        if (!slot.used)
            break;
        if (slot.fingerprint == fingerprint && slot.length == name.size() &&
            (name.size() <= 8 || std::memcmp(slot.id.c_str(), name.data(), name.size()) == 0))
            return slot.id;
    }
    // At most half the slots are filled: 64 slots take 32 names, and the 33rd asks for 66 and
    // doubles the table first. An empty table grows here before its first name.
    if (2 * (names.used + 1) > names.slots.size())
        grow_names();
    // Read after the possible growth, since the mask and slot pointer used by the search above may
    // be out of date by now.
    const size_t mask = names.mask;
    size_t i = hash & mask;
    while (names.slots[i].used)
        i = (i + 1) & mask;
    NameSlot &slot = names.slots[i];
    slot.id = idstring(std::string(name));
    slot.fingerprint = fingerprint;
    slot.hash = hash;
    slot.length = static_cast<uint32_t>(name.size());
    slot.used = true;
    ++names.used;
    return slot.id;
}

void XMLParseContext::grow_names()
{
    NameTable &names = *_names;
    std::vector<NameSlot> old = std::move(names.slots);
    names.slots.assign(old.empty() ? 64 : old.size() * 2, NameSlot());
    const size_t mask = names.slots.size() - 1;
    names.mask = mask;
    for (const NameSlot &slot : old) {
        if (!slot.used)
            continue;
        // The stored hash places the slot again without reading the name.
        size_t i = slot.hash & mask;
        while (names.slots[i].used)
            i = (i + 1) & mask;
        names.slots[i] = slot;
    }
}

namespace {

// Interned names live as long as the process, so a thread's next document
// finds the names of its earlier ones here instead of in the shared symbol
// table, which takes a lock. Past MAX_THREAD_NAMES the table starts again:
// a stream of odd names cannot grow it without end.
constexpr size_t MAX_THREAD_NAMES = 4096;

struct ThreadNames {
    XMLParseContext::NameTable table;
    // Parses after the thread's own end (statics at exit) use tables of their own.
    bool closed = false;
    ~ThreadNames() { closed = true; }
};

thread_local ThreadNames thread_names_of_this_thread;

} // namespace

XMLParseContext::NameTable *XMLParseContext::thread_names()
{
    ThreadNames &names = thread_names_of_this_thread;
    if (names.closed)
        return &_own_names;
    // The limit is looked at when the table is handed out, not when a name is added, so the table
    // can pass it in between. Assigning an empty table keeps its address, so pointers handed out
    // earlier still lead to a table.
    if (names.table.used > MAX_THREAD_NAMES)
        names.table = NameTable();
    return &names.table;
}

idstring XMLParseContext::file_symbol()
{
    if (!_file_interned) {
        _file_symbol = idstring(file_name);
        _file_interned = true;
    }
    return _file_symbol;
}

int XMLReader::detect_encoding(const std::string &name, const char *data, size_t size)
{
    if (size < 4)
        throw DataError("Archive " + platform::shown_path(name) + " empty");
    const auto *b = reinterpret_cast<const unsigned char *>(data);
    const char *warning = nullptr;
    // Byte-order marks are tried first, then the places of the zero bytes that ASCII characters
    // leave in the wider encodings. Without either sign the bytes count as ISO-8859-1, which the
    // declaration may still change to UTF-8.
    int result = ISO_8859_1;
    if (b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) {
        result = UTF8;
    } else if (b[0] == 0xEF && b[1] == 0xBB) {
        result = ISO_8859_1;
    } else if (b[0] == 0xFE && b[1] == 0xFF) {
        result = UTF16BE;
    } else if (b[0] == 0xFF && b[1] == 0xFE && b[2] == 0 && b[3] == 0) {
        // This mark begins with FF FE, the whole mark of little-endian UTF-16, so it has to be
        // tried before that one.
        result = UTF32LE;
    } else if (b[0] == 0xFF && b[1] == 0xFE) {
        result = UTF16LE;
    } else if (b[0] == 0 && b[1] == 0 && b[2] == 0xFE && b[3] == 0xFF) {
        result = UTF32BE;
    } else if (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0x3C) {
        result = UTF32BE;
    } else if (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] != 0) {
        result = UTF32BE;
        warning = " setting encoding to UTF-32be";
    } else if (b[0] == 0 && b[1] == 0 && b[2] == 0) {
        throw DataError("Error in archive " + platform::shown_path(name));
    } else if (b[0] == 0 && b[1] != 0 && b[2] == 0) {
        result = UTF16BE;
        // 00 3C 00 3F is "<?", the expected start. Other characters are taken for the same
        // encoding, but with a warning.
        if (!(b[1] == 0x3C && b[3] == 0x3F))
            warning = " setting encoding to UTF-16be";
    } else if (b[0] == 0 && b[1] == 0 && b[2] != 0 && b[3] == 0) {
        result = UTF16LE;
        warning = " setting encoding to UTF-16le";
    } else if (b[0] != 0 && b[1] == 0 && b[2] == 0 && b[3] == 0) {
        result = UTF32LE;
        if (b[0] != 0x3C)
            warning = " setting encoding to UTF-32le";
    } else if (b[0] != 0 && b[1] == 0 && b[2] != 0 && b[3] == 0) {
        result = UTF16LE;
        if (!(b[0] == 0x3C && b[2] == 0x3F))
            warning = " setting encoding to UTF-16le";
    } else if (b[0] == 0x4C && b[1] == 0x6F && b[2] == 0xA7 && b[3] == 0x94) {
        // These four bytes are "<?xm" in EBCDIC.
        throw DataError("Error in archive " + platform::shown_path(name) + " EBCDIC not supported");
    }
    if (warning)
        WRN << "[XMLDocument:parse_prolog]Unexpected token" << " the beginning of " << platform::shown_path(name) << warning << '\n'
            << std::flush;
    return result;
}

int XMLReader::detect_encoding(Archive &archive)
{
    if (archive.size() < 4)
        throw DataError("Archive " + archive.shown_name() + " empty");
    const uint64_t position = archive.position();
    char first[4];
    archive.checked_read(first, sizeof first);
    // The bytes were only looked at: the position goes back so that a reader made from the archive
    // still finds them.
    archive.set_position(position, 0);
    return detect_encoding(archive.name(), first, sizeof first);
}

// Keeps the pointer and makes no copy, so the bytes must outlive the reader and the views that
// read_identifier and read_plain_quoted hand out.
XMLReader::XMLReader(const std::string &name, const char *data, size_t size, int encoding)
    : _name(name), _data(reinterpret_cast<const unsigned char *>(data)), _size(size), _encoding(encoding)
{
    update_plain();
}

XMLReader::XMLReader(Archive &archive, int encoding) : _name(archive.name()), _encoding(encoding)
{
    // One copy instead of a store read per character; what the store cannot
    // deliver is missing from the copy, and reading there fails as it would
    // have failed on the archive.
    _copy = archive.read_rest(_size);
    _data = reinterpret_cast<const unsigned char *>(_copy.get());
    update_plain();
}

// ---- decoding ----

void XMLReader::raise_past_end() const
{
    // The document's name and line say more of a cut file than the
    // archive's own words would.
    raise("Unexpected end of file");
}

const unsigned char *XMLReader::take(size_t count)
{
    // Written as a difference because _position + count could wrap; it holds as long as _position
    // does not pass _size. On failure nothing has been consumed.
    if (_size - _position < count)
        raise_past_end();
    const unsigned char *bytes = _data + _position;
    _position += count;
    return bytes;
}

int32_t XMLReader::decode_utf8()
{
    const int32_t lead = *take(1);
    if (lead < 0x80)
        return lead;
    if ((lead & 0xE0) == 0xC0) {
        const int32_t d = *take(1);
        VKO_CHECK_DATA_AT(XML_SOURCE, UTF8_TWO_BYTES_LINE, (d&0xC0)==0x80, "Archive not utf-8 encoded");
        return ((lead & 0x1F) << 6) | (d & 0x3F);
    }
    if ((lead & 0xF0) == 0xE0) {
        const unsigned char *d = take(2);
        VKO_CHECK_DATA_AT(XML_SOURCE, UTF8_THREE_BYTES_LINE, ((d[0]&0xC0)==0x80) && ((d[1]&0xC0)==0x80),
                      "Archive not utf-8 encoded");
        // For example E2 82 AC gives 0x2000 + 0x80 + 0x2C = 0x20AC.
        return ((lead & 0x0F) << 12) | ((d[0] & 0x3F) << 6) | (d[1] & 0x3F);
    }
    if ((lead & 0xF8) == 0xF0) {
        const unsigned char *d = take(3);
        VKO_CHECK_DATA_AT(XML_SOURCE, UTF8_FOUR_BYTES_LINE,
                      ((d[0]&0xc0)==0x80) && ((d[1]&0xc0)==0x80) && ((d[2]&0xc0)==0x80),
                      "Archive not utf-8 encoded");
        const int32_t code_point =
            ((lead & 0x07) << 18) | ((d[0] & 0x3F) << 12) | ((d[1] & 0x3F) << 6) | (d[2] & 0x3F);
        // Four bytes reach 0x1FFFFF, past the last code point.
        if (code_point > LAST_CODE_POINT)
            raise("Undefined character");
        return code_point;
    }
    // Reached by bytes that cannot start a character: 80 to BF, which only continue one, and F8 to
    // FF.
    VKO_CHECK_DATA_AT(XML_SOURCE, UTF8_LEAD_BYTE_LINE, false, "Archive not utf-8 encoded");
    return 0;
}

int32_t XMLReader::decode_utf16()
{
    const bool little = _encoding == UTF16LE;
    const unsigned char *u = take(2);
    const int32_t unit = little ? (u[0] | (u[1] << 8)) : ((u[0] << 8) | u[1]);
    // Units from D800 to DBFF open a surrogate pair and need a second unit; others are returned as
    // they stand.
    if ((unit & 0xFC00) != 0xD800)
        return unit;
    const unsigned char *low = take(2);
    int32_t d;
    if (little) {
        d = low[0] | (low[1] << 8);
        VKO_CHECK_DATA_AT(XML_SOURCE, UTF16LE_SURROGATE_LINE, (d&0xFC00)==0xDC00, "Archive not utf-16le encoded");
    } else {
        d = low[0];
        VKO_CHECK_DATA_AT(XML_SOURCE, UTF16BE_SURROGATE_LINE, (d&0xFC)==0xDC, "Archive not utf-16be encoded");
        d = (low[0] << 8) | low[1];
    }
    // Each half gives ten bits: D83D DE00 becomes 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    return 0x10000 + ((unit & 0x3FF) << 10) + (d & 0x3FF);
}

uint32_t XMLReader::read_unit32()
{
    const unsigned char *u = take(4);
    // The top byte is widened to unsigned first, because shifting 0x80 or more by 24 would
    // overflow a signed int.
    if (_encoding == UTF32LE)
        return u[0] | (u[1] << 8) | (u[2] << 16) | (uint32_t(u[3]) << 24);
    return (uint32_t(u[0]) << 24) | (u[1] << 16) | (u[2] << 8) | u[3];
}

int32_t XMLReader::decode_unit()
{
    switch (_encoding) {
    case ISO_8859_1:
        return *take(1);
    case UTF8:
        return decode_utf8();
    case UTF16LE:
    case UTF16BE:
        return decode_utf16();
    case UTF32LE:
    case UTF32BE: {
        const uint32_t unit = read_unit32();
        // Larger units would turn into negative code points, which stand
        // for single raw bytes in this reader.
        if (unit > uint32_t(LAST_CODE_POINT))
            raise("Undefined character");
        return static_cast<int32_t>(unit);
    }
    default:
        return 0;
    }
}

int32_t XMLReader::decode()
{
    const size_t start = _position;
    const int32_t c = decode_unit();
    // The end of input stays the end: a zero is not consumed, so every
    // later read sees it again instead of whatever follows it.
    if (c == 0) {
        _position = start;
        return 0;
    }
    // UTF-32 folds and counts line ends too, so that line numbers do not
    // depend on the encoding.
    if (c == CR) {
        // Looks one character past the carriage return and steps back unless it is a line feed, so
        // CR LF comes out as one line feed and counts one line, while CR x leaves the x to be
        // read.
        const size_t after_cr = _position;
        if (decode_unit() != LF)
            _position = after_cr;
        ++_line;
        return LF;
    }
    if (c == LF)
        ++_line;
    return c;
}

int32_t XMLReader::read_raw()
{
    if (!_pushed_back.empty()) {
        // Pushed-back characters come before the input, the last one pushed first. Reading them
        // leaves _line alone: those from the file were counted when decoded, and expanded macro
        // text stands on no line of it.
        const int32_t c = _pushed_back.back();
        _pushed_back.pop_back();
        update_plain();
        return c;
    }
    // The comparison rests on the order of the encoding constants: those up to ISO_8859_1 must
    // store ASCII as single bytes. Zeros, carriage returns and bytes from 0x80 on go to decode(),
    // which ends, folds or decodes them.
    if (_encoding <= ISO_8859_1 && _position < _size) {
        const unsigned char b = _data[_position];
        if (b < 0x80 && b != CR && b != 0) {
            ++_position;
            if (b == LF)
                ++_line;
            return b;
        }
    }
    return decode();
}

int32_t XMLReader::next_decoded()
{
    for (;;) {
        const int32_t c = read_raw();
        if (c != '<' || !_skip_comments)
            return c;
        const int32_t bang = read_raw();
        if (bang != '!') {
            // What turned out not to open a comment goes back in reverse order. For "<!-x" the
            // pushes further down are x, - and !, so after the "<" the reader gives !, - and x
            // again.
            push_back(bang);
            return '<';
        }
        const int32_t dash1 = read_raw();
        if (dash1 != '-') {
            push_back(dash1);
            push_back('!');
            return '<';
        }
        const int32_t dash2 = read_raw();
        if (dash2 != '-') {
            push_back(dash2);
            push_back('-');
            push_back('!');
            return '<';
        }
        // Counts the dashes directly before the current character. Two or more and a ">" end the
        // comment, so "--->" ends it too, while "-- >" does not, as the blank sets the count to 0.
        int dashes = 0;
        for (;;) {
            const int32_t d = read_raw();
            if (d == 0)
                raise("XML parser: expected -->");
            if (d == '>' && dashes >= 2)
                break;
            dashes = d == '-' ? dashes + 1 : 0;
        }
    }
}

void XMLReader::push_back_text(const std::string &text)
{
    _pushed_back.reserve(_pushed_back.size() + text.size());
    for (size_t i = text.size(); i-- > 0;) {
        // Bytes from 0x80 on become negative, which marks them as raw: C3 A9 goes in as -61 and
        // -87, and append_code_point stores both bytes unchanged. Without the sign each would be
        // taken for a character and encoded a second time. Zeros are dropped because they would
        // read as the end of input.
        const int32_t b = static_cast<signed char>(text[i]);
        if (b != 0)
            push_back(b);
    }
}

void XMLReader::raise(const std::string &message) const
{
    // The line is where the reader stands now, which for something left open is where the search
    // gave up, not where it began.
    throw DataError(platform::shown_path(_name) + " (" + std::to_string(_line) + "): " + message);
}

void XMLReader::append_code_point(std::string &text, int32_t code_point) const
{
    if (code_point < 0x80 && code_point != 0) {
        text.push_back(static_cast<char>(code_point));
        return;
    }
    if (code_point == 0 || code_point > LAST_CODE_POINT)
        raise("Undefined character");
    char buffer[4];
    text.append(buffer, utf8_encode(code_point, buffer));
}

// ---- reading operations ----

bool XMLReader::lookahead(std::string_view text)
{
    // Compared in place, so neither answer has anything to undo. If a character that is not simple
    // turns up, the long way starts again from the same position.
    if (plain()) {
        // Plain bytes compare as they are; anything else takes the long way.
        size_t k = 0;
        for (; k < text.size() && simple_at(_position + k); ++k) {
            if (_data[_position + k] != static_cast<unsigned char>(text[k]))
                return false;
        }
        if (k == text.size())
            return true;
    }
    constexpr size_t MAX_LOOKAHEAD = 16;
    VKO_ASSERT(text.size() <= MAX_LOOKAHEAD, "lookahead text too long");
    int32_t read[MAX_LOOKAHEAD];
    size_t count = 0;
    bool match = true;
    for (const char expected : text) {
        const int32_t c = next();
        read[count++] = c;
        if (c != static_cast<unsigned char>(expected)) {
            match = false;
            break;
        }
    }
    // Returned last first, with the character that failed among them, so that a match consumes
    // nothing either and the caller still has to read the text.
    while (count > 0)
        push_back(read[--count]);
    return match;
}

void XMLReader::raise_expected(char c) const { raise(std::string("Expected ") + c); }

void XMLReader::expect_text(std::string_view text)
{
    for (const char c : text)
        expect(c);
}

int32_t XMLReader::peek_decoded()
{
    const int32_t c = next();
    // A zero needs no push: decode() left it unconsumed, so the next read meets it again.
    if (c != 0)
        push_back(c);
    return c;
}

void XMLReader::skip_whitespace()
{
    for (;;) {
        if (plain()) {
            while (_position < _size) {
                const unsigned char b = _data[_position];
                if (b == LF) {
                    ++_line;
                } else if (b == CR && _position + 1 < _size) {
                    // One line end, with or without its line feed.
                    if (_data[_position + 1] == LF)
                        ++_position;
                    ++_line;
                } else if (b != ' ' && b != '\t') {
                    break;
                }
                ++_position;
            }
            if (peek_plain() >= 0)
                return;
        }
        // Decides what the direct scan could not. It may skip a comment and land on another blank,
        // after which the direct scan is tried again.
        const int32_t c = next();
        if (is_blank(c))
            continue;
        if (c != 0)
            push_back(c);
        return;
    }
}

std::string XMLReader::read_identifier()
{
    int32_t c = next();
    if (!is_identifier_start(c))
        raise("Expected identifier");
    std::string out(1, static_cast<char>(c));
    for (;;) {
        if (plain()) {
            const size_t start = _position;
            while (_position < _size && xmlscan::is_name_byte(_data[_position]))
                ++_position;
            out.append(reinterpret_cast<const char *>(_data) + start, _position - start);
        }
        // The direct scan may stop at something it cannot judge. If the character read here
        // belongs to the name, the scan goes on behind it; otherwise it goes back for the caller.
        c = next();
        if (!is_identifier_char(c))
            break;
        out.push_back(static_cast<char>(c));
    }
    if (c != 0)
        push_back(c);
    return out;
}

// The view points into the input when the name lies there plainly, else at `scratch`, so it is
// good only while both the reader's bytes and an unchanged `scratch` last. Nothing has moved when
// the slow way takes over.
std::string_view XMLReader::read_identifier(std::string &scratch)
{
    if (plain() && _position < _size && is_identifier_start(_data[_position])) {
        size_t end = _position + 1;
        while (end < _size && xmlscan::is_name_byte(_data[end]))
            ++end;
        // The character after the name must be one that next() would read
        // and push back with no other effect.
        if (end < _size && (_data[end] == 0 || simple_at(end))) {
            const std::string_view name(reinterpret_cast<const char *>(_data) + _position, end - _position);
            _position = end;
            return name;
        }
    }
    scratch = read_identifier();
    return scratch;
}

idstring XMLReader::read_name(XMLParseContext &context)
{
    std::string scratch;
    return context.intern(read_identifier(scratch));
}

const XMLReader::ScanTable &XMLReader::scan_table(bool expand, std::string_view terminators)
{
    VKO_ASSERT(terminators.size() <= 7, "too many terminators");
    // The key packs the flag into its lowest byte and the terminators above it, which is why seven
    // is the limit: expanding up to a double quote, 0x22, gives 0x2201. The same terminators in
    // another order make another key.
    uint64_t key = expand ? 1 : 0;
    for (size_t i = 0; i < terminators.size(); ++i)
        key |= uint64_t(static_cast<unsigned char>(terminators[i])) << (8 * (i + 1));
    // On a miss the least recently used table is overwritten. read_text_until keeps its reference
    // while read_entity_name asks for a second table, so _scan_tables needs at least two entries
    // and the newest must not be the one replaced.
    ScanTable *oldest = &_scan_tables[0];
    for (ScanTable &table : _scan_tables) {
        if (table.key == key) {
            table.last_use = ++_scan_clock;
            return table;
        }
        if (table.last_use < oldest->last_use)
            oldest = &table;
    }
    ScanTable &table = *oldest;
    table.key = key;
    table.last_use = ++_scan_clock;
    // A direct scan leaves to next() the end, line ends (to fold and count),
    // comment starts, entities, the terminators and every byte that needs
    // decoding.
    for (int b = 0; b < 256; ++b)
        table.stop[b] = b >= 0x80;
    for (bool &e : table.end)
        e = false;
    for (const unsigned char special : {0, CR, LF, int32_t('<')})
        table.stop[special] = true;
    if (expand)
        table.stop[static_cast<unsigned char>('&')] = true;
    for (const char t : terminators) {
        table.stop[static_cast<unsigned char>(t)] = true;
        // `stop` breaks off the direct scan, while `end` marks the characters that truly finish
        // the text. Terminators must be ASCII, since the index keeps seven bits.
        table.end[static_cast<unsigned char>(t) & 0x7F] = true;
    }
    // A zero must not pass for a terminator, or the end of input would look like the end of the
    // text.
    table.end[0] = false;
    return table;
}

std::string XMLReader::read_text_until(XMLParseContext &context, bool expand, std::string_view terminators)
{
    // Collects text up to the first terminator, which stays unread for the caller. The direct scan
    // takes what it can, next() takes one difficult character, and the two alternate; reaching the
    // end of input first is an error.
    const ScanTable &table = scan_table(expand, terminators);
    const bool line_feed_ends = table.end[LF];
    const auto is_terminator = [&](int32_t c) { return c > 0 && c < 0x80 && table.end[c]; };
    std::string text;
    for (;;) {
        if (plain()) {
            const unsigned char *p = _data + _position;
            const unsigned char *const end = _data + _size;
            const unsigned char *const start = p;
            while (p < end) {
                const unsigned char b = *p;
                if (!table.stop[b]) {
                    ++p;
                    continue;
                }
                // Line feeds are stops in every table. Where they do not end the text, the scan
                // counts them here and runs on.
                if (b != LF || line_feed_ends)
                    break;
                ++_line;
                ++p;
            }
            text.append(reinterpret_cast<const char *>(start), p - start);
            _position = static_cast<size_t>(p - _data);
        }
        // A terminator that plain input shows directly stays where it is,
        // as good as read and pushed back.
        if (!is_terminator(peek_plain())) {
            const int32_t c = next();
            if (c == 0)
                raise("Unexpected end of file");
            if (!is_terminator(c)) {
                // The replacement goes straight into the text and is not matched against the
                // terminators here, so a &quot; does not close a value in double quotes.
                if (c == '&' && expand)
                    text += read_entity_name(context);
                else
                    append_code_point(text, c);
                continue;
            }
            push_back(c);
        }
        if (expand && context.macros && context.macros->size() != 0 && text.find('@') != std::string::npos) {
            std::string expanded = context.macros->expand_macros(text, context);
            // An unchanged text means there was nothing to expand, and this ends the loop.
            if (expanded != text) {
                // The result is read again, so its entities and macro
                // references count as well.
                _expanded_bytes += expanded.size();
                ++_expansions;
                // A macro that yields itself again would keep this loop going. Both totals run
                // over the reader's whole life and grow with the input: 1000 bytes allow 4000
                // expanded bytes and 2000 rounds beyond the fixed allowances.
                if (_expanded_bytes > EXPANSION_BYTE_ALLOWANCE + 4 * _size ||
                    _expansions > EXPANSION_COUNT_ALLOWANCE + 2 * _size)
                    raise("Macro expansion limit exceeded");
                // The terminator is still unread or already pushed back, so the expansion lands in
                // front of it and the next round reads both in the right order.
                push_back_text(expanded);
                text.clear();
                continue;
            }
        }
        return text;
    }
}

std::string XMLReader::read_until(XMLParseContext &context, bool expand, std::string_view terminator)
{
    std::string out;
    for (;;) {
        out += read_text_until(context, expand, terminator.substr(0, 1));
        if (lookahead(terminator))
            return out;
        // A false start: the first character matched but the rest did not, so it belongs to the
        // text. With "]]>" as terminator, "a]b]]>" gives "a]b" and leaves the "]]>" for the
        // caller.
        out.push_back(static_cast<char>(next()));
    }
}

std::string XMLReader::read_quoted(XMLParseContext &context, char quote)
{
    expect(quote);
    // The other kind of quote is ordinary text here, so a value in single quotes may hold double
    // ones.
    std::string value = read_text_until(context, true, std::string_view(&quote, 1));
    expect(quote);
    return value;
}

std::string XMLReader::read_unquoted(XMLParseContext &context)
{
    // Entities and macros stay as written. The slash ends a value too, so a=1/> gives "1" and
    // leaves the "/>" to be read.
    return read_text_until(context, false, " \n\t\r>/");
}

std::string_view XMLReader::read_attribute_value(XMLParseContext &context, std::string &scratch)
{
    // An attribute without "=" gets an empty value, not an error. As with read_identifier, the
    // result points into the input or at `scratch` and must be used before either goes away.
    skip_whitespace();
    if (peek() != '=')
        return std::string_view();
    expect('=');
    skip_whitespace();
    const int32_t quote = peek();
    if (quote == '"' || quote == '\'') {
        std::string_view value;
        if (read_plain_quoted(value))
            return value;
        scratch = read_quoted(context, static_cast<char>(quote));
    } else {
        scratch = read_unquoted(context);
    }
    return scratch;
}

std::pair<std::string, std::string> XMLReader::read_attribute(XMLParseContext &context)
{
    skip_whitespace();
    std::string name = read_identifier();
    std::string scratch;
    const std::string_view value = read_attribute_value(context, scratch);
    // The value is copied because it may point at the local `scratch`.
    return {std::move(name), std::string(value)};
}

std::pair<idstring, std::string> XMLReader::read_attribute_symbol(XMLParseContext &context)
{
    skip_whitespace();
    const idstring name = read_name(context);
    std::string scratch;
    const std::string_view value = read_attribute_value(context, scratch);
    return {name, std::string(value)};
}

bool XMLReader::read_plain_quoted(std::string_view &value)
{
    if (!plain() || _position >= _size)
        return false;
    const unsigned char *const start = _data + _position + 1;
    int lines = 0;
    // With no closing quote that can be reached plainly the answer is false and nothing has moved,
    // so read_quoted starts at the same opening quote. `lines` takes the line ends passed, for
    // skip_plain to add.
    const unsigned char *const close = xmlscan::plain_value_end(start, _data + _size, _data[_position], lines);
    if (close == nullptr)
        return false;
    value = std::string_view(reinterpret_cast<const char *>(start), static_cast<size_t>(close - start));
    skip_plain(close + 1, lines);
    return true;
}

bool XMLReader::read_plain_run(XMLParseContext &context, std::string &scratch, std::string_view &run, bool &blank)
{
    using namespace xmlscan;
    if (!plain())
        return false;
    // Finds the text up to the next tag and hands it out without a copy where it can. _position
    // and _line change only on success, so after a false the general path reads the same bytes
    // from the start; `scratch` may have been overwritten by then.
    const unsigned char *const start = _data + _position;
    const unsigned char *const end = _data + _size;
    // Most runs are the blanks between two tags.
    if (end - start >= 16) {
        const Bytes16 bytes = load16(start);
        const Marks16 others = not_blanks(bytes);
        if (others.any()) {
            const size_t gap = others.first();
            // The gap must be below 15 so that the byte after the "<" is still among the sixteen
            // loaded. For a line feed and four blanks before "<b>" the gap is 5.
            if (gap < 15 && start[gap] == '<' && start[gap + 1] != '!') {
                run = std::string_view(reinterpret_cast<const char *>(start), gap);
                blank = true;
                skip_plain(start + gap, line_feeds_before(bytes, gap));
                return true;
            }
        }
    }
    int lines = 0;
    bool text = false;
    bool carriage_return = false;
    bool unknown_entity = false;
    // Where the bytes not yet copied begin, once an entity made a copy.
    const unsigned char *copied = nullptr;
    const unsigned char *p = start;
    for (;; ++p) {
        if (end - p >= 16) {
            const Bytes16 bytes = load16(p);
            const Marks16 stops = text_stops(bytes);
            if (!stops.any()) {
                text = text || not_spaces(bytes).any();
                // Fifteen, because the loop's own step adds the sixteenth.
                p += 15;
                continue;
            }
            // The bytes before the stop are printable: text unless spaces.
            const size_t plain_bytes = stops.first();
            text = text || not_spaces(bytes).any_before(plain_bytes);
            p += plain_bytes;
        } else if (p >= end) {
            return false;
        }
        const ByteClass kind = BYTE_CLASSES[*p];
        if (kind == ByteClass::TEXT || kind == ByteClass::QUOTE) {
            text = true;
        } else if (kind == ByteClass::LINE_FEED) {
            ++lines;
        } else if (kind == ByteClass::CARRIAGE_RETURN) {
            // Counted here unless a line feed follows, which counts itself.
            carriage_return = true;
            if (p + 1 >= end || p[1] != LF)
                ++lines;
        } else if (kind == ByteClass::TAG) {
            break;
        } else if (kind == ByteClass::AMPERSAND) {
            // An entity written plainly; with macros about, what it gives
            // could be a reference the general path would expand.
            if (context.macros != nullptr && context.macros->size() != 0)
                return false;
            const unsigned char *const name = p + 1;
            const unsigned char *semicolon = name;
            // Relies on the order of ByteClass: the classes up to QUOTE are the ones a plainly
            // written entity name may hold. Meeting another class or the end before the semicolon
            // leaves the entity to the general path.
            while (semicolon < end && BYTE_CLASSES[*semicolon] <= ByteClass::QUOTE && *semicolon != ';')
                ++semicolon;
            if (semicolon >= end || *semicolon != ';')
                return false;
            // The first entity turns the run into a copy. For "a&lt;b" followed by a tag, "a" is
            // copied, "<" appended, and "b" added when the tag is reached, giving "a<b".
            if (copied == nullptr) {
                scratch.clear();
                copied = start;
            }
            scratch.append(reinterpret_cast<const char *>(copied), static_cast<size_t>(p - copied));
            const size_t before = scratch.size();
            if (!append_entity(context, std::string_view(reinterpret_cast<const char *>(name), semicolon - name),
                               scratch, unknown_entity))
                return false;  // the general path raises it at its line
            // What an entity gives decides about blankness like written text: "&#10;" alone leaves
            // the run blank, "&lt;" makes it text.
            for (size_t i = before; i < scratch.size() && !text; ++i)
                text = BYTE_CLASSES[static_cast<unsigned char>(scratch[i])] != ByteClass::BLANK &&
                       scratch[i] != LF && scratch[i] != CR;
            p = semicolon;
            copied = semicolon + 1;
        } else if (kind == ByteClass::OTHER) {
            return false;
        }
    }
    // A comment or CDATA may follow; a kept text must have its line ends
    // folded; the end of the input is the general path's to report.
    if (p + 1 >= end || p[1] == '!' || (carriage_return && text))
        return false;
    if (copied != nullptr) {
        scratch.append(reinterpret_cast<const char *>(copied), static_cast<size_t>(p - copied));
        run = scratch;
    } else {
        run = std::string_view(reinterpret_cast<const char *>(start), static_cast<size_t>(p - start));
    }
    // Reported only now that the run is accepted; after a false the general path meets the entity
    // again and reports it itself.
    if (unknown_entity && context.unknown_entity)
        *context.unknown_entity = true;
    blank = !text;
    skip_plain(p, lines);
    return true;
}

std::string XMLReader::read_entity(XMLParseContext &context)
{
    expect('&');
    return read_entity_name(context);
}

const std::string *XMLReader::find_entity(const XMLParseContext &context, std::string_view name) const
{
    // Compared by text: interning every name met after an "&" would let a
    // hostile file fill the symbol table.
    uint64_t bytes = 0;
    // Names of up to eight bytes fit into one word, so the last one found is kept and answered
    // without a search when it repeats. The length is compared too, because the word is padded
    // with zeros, and the table's address because contexts may differ.
    const bool short_name = name.size() <= sizeof bytes;
    if (short_name) {
        std::memcpy(&bytes, name.data(), name.size());
        const FoundEntity &last = _found_entity;
        if (last.table == &context.entities && last.name == bytes && last.length == name.size())
            return last.replacement;
    }
    const char first = name.empty() ? '\0' : name[0];
    for (const auto &entry : context.entities) {
        if (entry.first.c_str()[0] == first && name == entry.first.c_str()) {  // the first byte spares most lengths
            if (short_name)  // the table's entries stay where they are while it is read
                _found_entity = {&context.entities, bytes, name.size(), &entry.second};
            return &entry.second;
        }
    }
    return nullptr;
}

std::string XMLReader::read_entity_name(XMLParseContext &context)
{
    // Called behind the "&". Expansion is off, so another "&" before the semicolon is simply part
    // of the name.
    const std::string name = read_text_until(context, false, ";");
    expect(';');
    std::string out;
    bool unknown = false;
    if (!append_entity(context, name, out, unknown))
        raise("Undefined character");
    if (unknown && context.unknown_entity)
        *context.unknown_entity = true;
    return out;
}

bool XMLReader::append_entity(const XMLParseContext &context, std::string_view name, std::string &out,
                              bool &unknown) const
{
    // The table goes first, then numeric references; an unknown name is written back as it stood,
    // "&foo;", and flagged. False means the number names no character, and the caller decides
    // whether to raise or to take another path.
    if (const std::string *replacement = find_entity(context, name)) {
        out += *replacement;
        return true;
    }
    if (name.size() >= 2 && name[0] == '#') {
        const bool hex = name[1] == 'x' || name[1] == 'X';
        // strtoul needs a zero-terminated text, which a view does not promise. "#x41" leaves "41"
        // read as hexadecimal, 65, and "#65" gives the same "A". Without digits the value is 0 and
        // is refused below.
        const std::string digits(name.substr(hex ? 2 : 1));
        const unsigned long value = std::strtoul(digits.c_str(), nullptr, hex ? 16 : 10);
        // A zero would cut the text short; past U+10FFFF there is no character.
        if (value == 0 || value > static_cast<unsigned long>(LAST_CODE_POINT))
            return false;
        append_code_point(out, static_cast<int32_t>(value));
        return true;
    }
    unknown = true;
    out.append("&").append(name).append(";");
    return true;
}

// ---- prolog ----

void XMLReader::parse_prolog()
{
    // Wherever the mark stands in the file's own encoding, it decodes to one character: EF BB BF
    // in UTF-8 also gives 0xFEFF.
    int32_t c = next();
    if (c == BYTE_ORDER_MARK)
        c = next();
    if (c == '<') {
        const int32_t question = next();
        if (question == '?') {
            const int32_t x = next();
            const int32_t m = next();
            const int32_t l = next();
            if ((x == 'x' || x == 'X') && (m == 'm' || m == 'M') && (l == 'l' || l == 'L')) {
                read_declaration();
                c = next();
            } else {
                // Some other instruction than "<?xml": its characters go back last first, and `c`
                // is still the "<" in front of them.
                push_back(l);
                push_back(m);
                push_back(x);
                push_back('?');
            }
        } else {
            push_back(question);
        }
    }
    while (is_blank(c))
        c = next();
    if (c == '<') {
        const int32_t bang = next();
        if (bang == '!') {
            // One document type or similar declaration, skipped whole.
            do {
                c = next();
                if (c == 0)
                    raise("Unexpected end of file");
            } while (c != '>');
            c = next();
            while (is_blank(c))
                c = next();
        } else {
            push_back(bang);
        }
    }
    if (c == 0)
        raise("Unexpected end of file");
    if (c != '<')
        raise("Expected <");
    // The parser that follows starts at the "<" of the first tag. A character read behind it was
    // pushed back earlier, so it comes out after it.
    push_back('<');
}

void XMLReader::read_declaration()
{
    for (;;) {
        // Reads name and value pairs until "?>". Each round starts at the character that ended the
        // previous pair, which was pushed back, so an end of input met inside a pair is raised
        // here as well.
        int32_t c = next();
        while (is_blank(c))
            c = next();
        if (c == '?') {
            // Starting with the question mark just read lets a ">" directly behind it end the
            // declaration; anything else in between is skipped.
            int32_t previous = c;
            for (;;) {
                c = next();
                if (c == 0)
                    raise("Unexpected end of file");
                if (c == '>' && previous == '?')
                    return;
                previous = c;
            }
        }
        if (c == 0)
            raise("Unexpected end of file");
        if (!is_letter(c) && c != '_')
            raise("Expected > or identifier");
        std::string name(1, static_cast<char>(c));
        for (c = next(); is_letter(c) || is_digit(c) || c == '_' || c == ':'; c = next())
            name.push_back(static_cast<char>(c));
        while (is_blank(c))
            c = next();
        std::string value;
        if (c == '=') {
            c = next();
            while (is_blank(c))
                c = next();
            if (c == '"' || c == '\'') {
                const int32_t quote = c;
                for (c = next(); c != quote; c = next()) {
                    if (c == 0)
                        raise(quote == '\'' ? " Unmatched '" : " Unmatched \"");
                    append_code_point(value, c);
                }
                c = next();
            } else {
                for (; c != 0 && !is_blank(c) && c != '>' && c != '/'; c = next())
                    append_code_point(value, c);
            }
            while (is_blank(c))
                c = next();
        }
        // Goes back before the encoding may change. The next read takes it from there and calls
        // update_plain, so the shortcuts are judged by the new encoding. Switching in the middle
        // works because ISO-8859-1 and UTF-8 write ASCII with the same bytes.
        push_back(c);
        // A byte-order mark or a wide encoding is stronger than the declaration.
        if (name == "encoding" && _encoding == ISO_8859_1) {
            if (value == "UTF-8" || value == "utf-8" || value == "Utf-8")
                _encoding = UTF8;
            else if (value != "ISO-8859-1" && value != "Iso-8859-1" && value != "iso-8859-1")
                raise("Encoding " + value + " not valid");
        }
    }
}

} // namespace vko
