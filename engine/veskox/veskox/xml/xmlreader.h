#pragma once

// The XML text reader: turns the bytes of a file into a stream of code
// points (six encodings, line ends folded, comments removed) and offers the
// small reading operations the element parser, the prolog and the macros are
// built from. A code point of 0 means end of input everywhere.

#include "veskox/collections/symboltable.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vko {

class Archive;
class XMLDocument;
class XMLMacroTable;
class XMLNode;
class XMLReader;

using XMLEntityTable = std::map<idstring, std::string>;

// The state one parse shares between the element parser, the macros and
// the include handler.
struct XMLParseContext {
    // Carries out an include element into its parent. Documents install
    // theirs; without one an include element is dropped.
    using IncludeHandler = void (*)(XMLNode &parent, XMLNode &include, XMLParseContext &context);

    XMLParseContext(XMLReader &reader_, std::string file_name_, XMLEntityTable &entities_, bool *unknown_entity_,
                    XMLMacroTable *macros_, XMLDocument *document_)
        : reader(reader_), file_name(std::move(file_name_)), entities(entities_), unknown_entity(unknown_entity_),
          macros(macros_), document(document_), _names(thread_names())
    {
    }
    XMLParseContext(const XMLParseContext &) = delete;
    XMLParseContext &operator=(const XMLParseContext &) = delete;

    XMLReader &reader;
    std::string file_name;  // used in messages and given to every node
    XMLEntityTable &entities;
    bool *unknown_entity;   // set when a reference names no entity; may be null
    XMLMacroTable *macros;  // may be null: no macros are defined or expanded
    XMLDocument *document;
    IncludeHandler include = nullptr;

    // The entries every document starts with: lt, gt, apos, quot, amp, #10.
    static void add_standard_entities(XMLEntityTable &entities);
    // The file name, interned once per parse.
    idstring file_symbol();
    // An element or attribute name. A parse meets the same few names again
    // and again; they are looked up here before the shared symbol table.
    idstring intern(std::string_view name)
    {
        // Names of up to sixteen bytes, nearly all of them, are told apart
        // by their first and last eight bytes.
        const size_t n = name.size();
        const NameTable &names = *_names;
        if (n - 1 < 16 && names.mask != 0) {
            const uint64_t fingerprint = fingerprint_of(name);
            uint64_t mixed = (fingerprint ^ n) * HASH_MIX;
            uint64_t tail = 0;
            if (n > 8) {
                tail = last_eight(name.data(), n);
                mixed = (mixed ^ tail) * HASH_MIX;
            }
            for (size_t i = (mixed >> 32) & names.mask;; i = (i + 1) & names.mask) {
                const NameSlot &slot = names.slots[i];
                if (slot.fingerprint == fingerprint && slot.length == n &&
                    (n <= 8 || last_eight(slot.id.c_str(), n) == tail))
                    return slot.id;
                if (!slot.used)
                    break;
            }
        }
        return intern_slow(name);
    }

private:
    struct NameSlot {
        idstring id;
        uint64_t fingerprint = 0;  // tells names of up to eight bytes apart
        uint32_t hash = 0;
        uint32_t length = 0;
        bool used = false;
    };
    static constexpr uint64_t HASH_MIX = 0x9E3779B97F4A7C15u;
    // The first eight bytes of a name, zeros after a shorter one; loads
    // that overlap cover any length without a loop.
    static uint64_t fingerprint_of(std::string_view name)
    {
        const char *p = name.data();
        const size_t n = name.size();
        uint64_t word = 0;
        if (n >= 8) {
            std::memcpy(&word, p, 8);
        } else if (n >= 4) {
            uint32_t first, last;
            std::memcpy(&first, p, 4);
            std::memcpy(&last, p + n - 4, 4);
            word = first | uint64_t(last) << (8 * (n - 4));
        } else if (n > 0) {
            const auto byte = [p](size_t i) { return uint64_t(static_cast<unsigned char>(p[i])) << (8 * i); };
            word = byte(0) | byte(n / 2) | byte(n - 1);
        }
        return word;
    }
    static uint64_t last_eight(const char *name, size_t size)
    {
        uint64_t word;
        std::memcpy(&word, name + size - 8, sizeof word);
        return word;
    }
    idstring intern_slow(std::string_view name);
    void grow_names();

public:
    // The names a parse has met, by their bytes.
    struct NameTable {
        std::vector<NameSlot> slots;
        size_t used = 0;
        size_t mask = 0;  // the table's size less one, once it has slots
    };

private:
    // The table of the calling thread, which its later parses find filled;
    // the context's own where the thread has none (any more).
    NameTable *thread_names();

    idstring _file_symbol;
    bool _file_interned = false;
    NameTable _own_names;
    NameTable *_names;
};

class XMLReader {
public:
    enum Encoding { UTF8 = 0, ISO_8859_1 = 1, UTF16LE = 2, UTF16BE = 3, UTF32LE = 4, UTF32BE = 5 };

    // From the first four bytes; a byte-order mark is left to be read again.
    static int detect_encoding(const std::string &name, const char *data, size_t size);
    // The same for an archive, from its current position, which is kept.
    static int detect_encoding(Archive &archive);

    // Reads the bytes in place: the caller keeps them alive and unchanged.
    XMLReader(const std::string &name, const char *data, size_t size, int encoding);
    // Reads the archive from its current position to its end into a copy of
    // its own, which it then reads in place; errors name the archive.
    XMLReader(Archive &archive, int encoding);
    XMLReader(const XMLReader &) = delete;
    XMLReader &operator=(const XMLReader &) = delete;

    const std::string &name() const { return _name; }
    int line() const { return _line; }
    int encoding() const { return _encoding; }

    int32_t read_raw();
    // read_raw with comments removed; every operation below reads through it.
    int32_t next()
    {
        if (plain() && simple_at(_position))
            return _data[_position++];
        return next_decoded();
    }
    void push_back(int32_t code_point)
    {
        _pushed_back.push_back(code_point);
        _plain = false;
    }
    // The bytes come back one by one, in order; bytes from 0x80 up as
    // negative values, which append_code_point writes back unchanged.
    void push_back_text(const std::string &text);

    // "name (line): message".
    [[noreturn]] void raise(const std::string &message) const;

    bool lookahead(std::string_view text);
    // lookahead("</"), told from the bytes where they show it.
    bool at_end_tag()
    {
        if (plain() && _position + 1 < _size && _data[_position] == '<' && _data[_position + 1] != '!')
            return _data[_position + 1] == '/';
        return lookahead("</");
    }
    void expect(char c)
    {
        if (next() != static_cast<unsigned char>(c))
            raise_expected(c);
    }
    void expect_text(std::string_view text);
    int32_t peek()
    {
        const int32_t ahead = peek_plain();
        return ahead >= 0 ? ahead : peek_decoded();
    }
    void skip_whitespace();
    std::string read_identifier();
    // The same, as a view into the input where it can be, else into scratch.
    std::string_view read_identifier(std::string &scratch);
    // An identifier interned through the context.
    idstring read_name(XMLParseContext &context);
    // Up to (not including) the first of the terminator characters. With
    // expand, entities are replaced and macros applied.
    std::string read_text_until(XMLParseContext &context, bool expand, std::string_view terminators);
    // Up to (not including) the terminator text.
    std::string read_until(XMLParseContext &context, bool expand, std::string_view terminator);
    std::string read_quoted(XMLParseContext &context, char quote);
    std::string read_unquoted(XMLParseContext &context);
    std::pair<std::string, std::string> read_attribute(XMLParseContext &context);
    // What follows an attribute's name: "=" and its value, or nothing (an
    // empty value). The value is a view into the input where the input
    // holds it unchanged, else into `scratch`.
    std::string_view read_attribute_value(XMLParseContext &context, std::string &scratch);
    // In plain input, the text up to the next tag when none of it needs
    // the general path (entities, macro references, comments, CDATA,
    // decoding, or line ends to fold in text that is kept): a view into the
    // input, and whether it is whitespace only; the position then stands at
    // the "<". False, with nothing read, otherwise.
    // Entity references written plainly are replaced as the general path
    // replaces them, while no macro is defined; the text then goes to
    // `scratch`.
    bool read_plain_run(XMLParseContext &context, std::string &scratch, std::string_view &run, bool &blank);
    // Direct reading of plain input, for scans that look at many bytes at
    // once: the bytes from the position to the end, or none where the input
    // is not plain.
    struct PlainBytes {
        const unsigned char *begin;
        const unsigned char *end;
    };
    PlainBytes plain_bytes() const
    {
        return plain() ? PlainBytes{_data + _position, _data + _size} : PlainBytes{nullptr, nullptr};
    }
    // Moves over plain bytes read directly, up to `to`; they held `lines`
    // line ends.
    void skip_plain(const unsigned char *to, int lines)
    {
        _position = static_cast<size_t>(to - _data);
        _line += lines;
    }
    // The same with the name interned through the context.
    std::pair<idstring, std::string> read_attribute_symbol(XMLParseContext &context);
    std::string read_entity(XMLParseContext &context);
    // The declaration and everything before the root element.
    void parse_prolog();

    // UTF-8 of the code point; negative values as one byte. 0 and values
    // above U+10FFFF raise "Undefined character".
    void append_code_point(std::string &text, int32_t code_point) const;

    // Macros that keep producing new references end with an error instead
    // of filling memory: over the reader's life, the text pushed back by
    // expansions is limited to this many bytes plus four times the input,
    // and the number of expansions to this many plus twice the input's bytes.
    static constexpr size_t EXPANSION_BYTE_ALLOWANCE = size_t(16) << 20;
    static constexpr size_t EXPANSION_COUNT_ALLOWANCE = 1024;

private:
    int32_t decode();
    int32_t decode_unit();
    int32_t decode_utf8();
    int32_t decode_utf16();
    uint32_t read_unit32();
    const unsigned char *take(size_t count);
    [[noreturn]] void raise_past_end() const;
    std::string read_entity_name(XMLParseContext &context);
    // What the entity of that name stands for, appended; an unknown name
    // stays as it is written and sets `unknown`. False for a character
    // reference to no character.
    bool append_entity(const XMLParseContext &context, std::string_view name, std::string &out, bool &unknown) const;
    const std::string *find_entity(const XMLParseContext &context, std::string_view name) const;
    // Whether the bytes can be read directly instead of through next().
    bool plain() const { return _plain; }
    // Called whenever what plain() answers may change.
    void update_plain() { _plain = _pushed_back.empty() && _encoding <= ISO_8859_1; }
    // In plain input: whether next() at the position would yield the byte
    // itself with no other effect (no decoding, line end or comment).
    bool simple_at(size_t position) const
    {
        if (position >= _size)
            return false;
        const unsigned char b = _data[position];
        if (b >= 0x80 || b == '\r' || b == '\n' || b == 0)
            return false;
        if (b != '<')
            return true;
        // next() reads one character after a "<" to rule out a comment.
        if (position + 1 >= _size)
            return false;
        const unsigned char after = _data[position + 1];
        return after < 0x80 && after != '\r' && after != '\n' && after != 0 && after != '!';
    }
    // What peek() answers, when that can be told from the bytes without
    // reading; -1 otherwise.
    int32_t peek_plain() const
    {
        if (!plain() || _position >= _size)
            return -1;
        if (_data[_position] == 0)
            return 0;
        return simple_at(_position) ? _data[_position] : -1;
    }
    int32_t next_decoded();
    int32_t peek_decoded();
    [[noreturn]] void raise_expected(char c) const;
    // The same for a quoted value at the position.
    bool read_plain_quoted(std::string_view &value);
    void read_declaration();

    // Which bytes end a direct scan of text, and which code points end the
    // text, for one set of terminators. The sets used last are kept; an
    // entity read inside a text uses a second one while the first is held.
    struct ScanTable {
        uint64_t key = ~uint64_t(0);
        uint64_t last_use = 0;
        bool stop[256];
        bool end[128];
    };
    const ScanTable &scan_table(bool expand, std::string_view terminators);

    std::string _name;
    std::unique_ptr<char[]> _copy; // the bytes of an archive
    const unsigned char *_data;
    size_t _size;
    size_t _position = 0;
    int _line = 1;
    int _encoding;
    bool _skip_comments = true;
    std::vector<int32_t> _pushed_back;
    // Nothing pushed back, and a one-byte encoding: the bytes are the
    // characters, so scans may read them directly.
    bool _plain = false;
    size_t _expanded_bytes = 0;
    size_t _expansions = 0;
    ScanTable _scan_tables[4];
    uint64_t _scan_clock = 0;
    // The entity found last: a document uses one or two again and again.
    struct FoundEntity {
        const XMLEntityTable *table = nullptr;
        uint64_t name = 0;  // up to eight bytes, zeros after a shorter name
        size_t length = 0;
        const std::string *replacement = nullptr;
    };
    mutable FoundEntity _found_entity;
};

} // namespace vko
