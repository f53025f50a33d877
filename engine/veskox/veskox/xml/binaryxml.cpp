// The compiled form of a document: "XML", a version byte, one table of every
// name and text, the tree by indices into it, and the files the document's
// content came from. Every count, index and nesting level read is checked
// against the file; a file that ends early raises the archive's own error.
//
// A read takes the file into memory in one go and builds the tree straight
// in the document's storage: the table is copied there once, and the texts
// of the tree point into that copy.

#include "veskox/files/archive.h"
#include "veskox/utility/error.h"
#include "veskox/xml/xmldocument.h"
#include "veskox/xml/xmlmacro.h"
#include "veskox/xml/xmltree.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vko {

namespace {

const char HEADER[3] = {'X', 'M', 'L'};

// The table of the written form: every name and text once, numbered in
// the order first met.
class WrittenTable {
public:
    uint32_t add(std::string_view text)
    {
        const auto [it, added] = _index_of.try_emplace(text, static_cast<uint32_t>(_texts.size()));
        if (added)
            _texts.push_back(text);
        return it->second;
    }
    uint32_t index(std::string_view text) const { return _index_of.at(text); }
    const std::vector<std::string_view> &texts() const { return _texts; }

private:
    std::unordered_map<std::string_view, uint32_t> _index_of;
    std::vector<std::string_view> _texts;
};

std::string_view symbol_text(idstring symbol) { return symbol.c_str() ? symbol.c_str() : std::string_view(); }

// Collects the output and hands it to the archive in large pieces.
class CompiledWriter {
public:
    static constexpr size_t CHUNK = 64 * 1024;

    explicit CompiledWriter(Archive &archive) : _archive(archive) { _out.reserve(CHUNK + 1024); }

    void u32(size_t value)
    {
        const uint32_t v = static_cast<uint32_t>(value);
        bytes(&v, 4);
    }
    void bytes(const void *data, size_t size)
    {
        _out.append(static_cast<const char *>(data), size);
        if (_out.size() >= CHUNK)
            flush();
    }
    // The text and its zero byte.
    void zero_terminated(std::string_view text)
    {
        bytes(text.data(), text.size());
        bytes("", 1);
    }
    void flush()
    {
        for (size_t done = 0; done < _out.size();) {
            const uint32_t chunk = static_cast<uint32_t>(std::min<size_t>(_out.size() - done, UINT32_MAX));
            _archive.checked_write(_out.data() + done, chunk);
            done += chunk;
        }
        _out.clear();
    }

    void table_texts(const XMLNode &node, WrittenTable &table)
    {
        if (node.type() == XMLNode::ELEMENT) {
            table.add(symbol_text(node.name()));
            for (const auto &[key, value] : node.parameters()) {
                table.add(symbol_text(key));
                table.add(value.view());
            }
            for (const XMLNode *child : node.children())
                table_texts(*child, table);
        } else if (node.type() == XMLNode::TEXT) {
            table.add(node.text());
        }
    }

    void write_node(const XMLNode &node, const WrittenTable &table)
    {
        u32(static_cast<uint32_t>(node.type()));
        switch (node.type()) {
        case XMLNode::ELEMENT:
            u32(table.index(symbol_text(node.name())));
            u32(node.parameters().size());
            for (const auto &[key, value] : node.parameters()) {
                u32(table.index(symbol_text(key)));
                u32(table.index(value.view()));
            }
            u32(node.children().size());
            for (const XMLNode *child : node.children())
                write_node(*child, table);
            break;
        case XMLNode::TEXT:
            u32(table.index(node.text()));
            break;
        case XMLNode::MACRO: {
            const XMLMacro &macro = node.macro();
            zero_terminated(macro.name);
            u32(macro.parameters.size());
            for (const std::string &parameter : macro.parameters)
                zero_terminated(parameter);
            u32(macro.order.size());
            for (const int entry : macro.order)
                u32(static_cast<uint32_t>(entry));
            zero_terminated(macro.body);
            const uint8_t flag = macro.is_expression ? 1 : 0;
            bytes(&flag, 1);
            break;
        }
        default:
            break;
        }
    }

private:
    Archive &_archive;
    std::string _out;
};

// Reads the compiled form into a document's tree, through a window of the
// archive that moves along (a whole file read at once would be copied into
// memory nothing else touches).
class CompiledReader {
public:
    static constexpr size_t WINDOW = 64 * 1024;

    CompiledReader(Archive &archive, XMLDocument &document)
        : _archive(archive), _builder(document), _file(document.file_name())
    {
        const uint64_t size = archive.size();
        _unread = size > archive.position() ? size - archive.position() : 0;
    }

    // The strings, copied into the tree's memory a window at a time.
    void read_table()
    {
        const uint32_t count = u32();
        // No room is reserved from the count beyond what the file can
        // hold: every text takes at least its zero byte.
        _table.reserve(static_cast<size_t>(std::min<uint64_t>(count, remaining())));
        std::vector<std::pair<size_t, uint32_t>> spans;
        const unsigned char *batch = _p;
        for (uint32_t i = 0; i < count; ++i) {
            const void *zero = std::memchr(_p, 0, available());
            while (zero == nullptr) {
                keep_texts(batch, spans);
                if (!ensure(available() + 1))
                    raise_past_end();
                batch = _p;
                zero = std::memchr(_p, 0, available());
            }
            const size_t size = static_cast<size_t>(static_cast<const unsigned char *>(zero) - _p);
            spans.emplace_back(static_cast<size_t>(_p - batch), static_cast<uint32_t>(size));
            _p += size + 1;
        }
        keep_texts(batch, spans);
        _text_count = _table.size();
    }

    // The tree below the root, depth first in file order. The nodes being
    // read stand on a stack of their own, not on the thread's, so that the
    // deepest tree allowed needs no more of it than a flat one.
    void read_tree(XMLNode &root)
    {
        struct Level {
            XMLNode *nodes;
            uint32_t count;
            uint32_t next;
        };
        std::vector<Level> levels;
        XMLNode *node = &root;
        for (;;) {
            const uint32_t count = read_fields(*node);
            if (count != 0) {
                // The root is at depth 1, its children one deeper.
                if (levels.size() + 1 >= static_cast<size_t>(XMLDocument::MAX_TREE_DEPTH))
                    raise("Elements nested too deeply");
                if (count > remaining() / 4)
                    read_beyond_the_end(count, static_cast<int>(levels.size()) + 2);
                XMLNode **children = _builder.arena().allocate_array<XMLNode *>(count);
                XMLNode *nodes = _builder.new_nodes(count);
                for (uint32_t i = 0; i < count; ++i)
                    children[i] = nodes + i;
                XMLTreeBuilder::adopt_children(*node, children, count);
                levels.push_back({nodes, count, 0});
            }
            while (!levels.empty() && levels.back().next == levels.back().count)
                levels.pop_back();
            if (levels.empty())
                return;
            Level &level = levels.back();
            node = level.nodes + level.next++;
        }
    }

    void read_dependencies(XMLDocument &document)
    {
        const uint32_t count = u32();
        for (uint32_t i = 0; i < count; ++i)
            document.add_dependency(std::string(terminated()));
    }

private:
    // Each node takes four bytes at least: a child count the rest of the
    // file cannot hold gets no list, and reading on ends in the file's
    // error (or in another that a node raises first).
    [[noreturn, gnu::noinline]] void read_beyond_the_end(uint32_t count, int depth)
    {
        for (uint32_t i = 0; i < count; ++i)
            read_subtree(depth);
        raise_past_end();
    }

    // One node with everything below it, thrown away.
    void read_subtree(int depth)
    {
        const uint32_t children = read_fields(*_builder.new_node());
        if (children == 0)
            return;
        if (depth >= XMLDocument::MAX_TREE_DEPTH)
            raise("Elements nested too deeply");
        if (children > remaining() / 4)
            read_beyond_the_end(children, depth + 1);
        for (uint32_t i = 0; i < children; ++i)
            read_subtree(depth + 1);
    }

    size_t available() const { return static_cast<size_t>(_end - _p); }
    // What is left of the file, in the window and behind it.
    uint64_t remaining() const { return available() + _unread; }

    // At least `need` bytes in the window, moving it on (and making it
    // larger for a longer piece); false when the file has fewer left.
    bool ensure(size_t need)
    {
        if (available() >= need)
            return true;
        if (available() + _unread < need)
            return false;
        const size_t kept = available();
        // A small file takes a small window.
        const size_t capacity =
            std::max({_capacity, need, static_cast<size_t>(std::min<uint64_t>(WINDOW, kept + _unread))});
        if (capacity != _capacity) {
            std::unique_ptr<unsigned char[]> larger(new unsigned char[capacity]);
            if (kept != 0)
                std::memcpy(larger.get(), _p, kept);
            _window = std::move(larger);
            _capacity = capacity;
        } else if (kept != 0) {
            std::memmove(_window.get(), _p, kept);
        }
        const uint32_t wanted = static_cast<uint32_t>(std::min<uint64_t>(_capacity - kept, _unread));
        const uint32_t got = _archive.checked_read(_window.get() + kept, wanted);
        // A store that delivers less than the archive's size ends there.
        _unread = got < wanted ? 0 : _unread - got;
        _p = _window.get();
        _end = _p + kept + got;
        return available() >= need;
    }

    // The texts found in the window since `batch`, copied into the tree's
    // memory in one piece.
    void keep_texts(const unsigned char *batch, std::vector<std::pair<size_t, uint32_t>> &spans)
    {
        if (spans.empty())
            return;
        const size_t length = static_cast<size_t>(_p - batch);
        char *copy = static_cast<char *>(_builder.arena().allocate(length));
        std::memcpy(copy, batch, length);
        for (const auto &[offset, size] : spans)
            _table.push_back({XMLText::pointing_to(copy + offset, size), idstring(static_cast<const char *>(nullptr))});
        spans.clear();
    }

    // Everything of a node but its children; answers the child count.
    uint32_t read_fields(XMLNode &node)
    {
        switch (u32()) {
        case XMLNode::ELEMENT: {
            uint32_t count;
            if (ensure(8)) {
                // The name and the parameter count, side by side: the name
                // is checked first, as it is read first.
                XMLTreeBuilder::start_element(node, symbol(checked(word_at(0))), _file, 0);
                count = word_at(4);
                _p += 8;
            } else {
                XMLTreeBuilder::start_element(node, symbol(index()), _file, 0);
                count = u32();
            }
            if (count > remaining() / 8) {
                // Reading on ends in the file's error, or in an index's.
                for (uint64_t i = 0; i < 2 * uint64_t(count); ++i)
                    index();
                raise_past_end();
            }
            // The pairs are all there: only their indices are checked.
            XMLNode::Parameter *parameters = _builder.arena().allocate_array<XMLNode::Parameter>(count);
            // Parameters that stand in the window together are read from
            // locals: stores into the nodes could otherwise be this reader's
            // own fields, to be read again after each.
            uint32_t i = 0;
            if (ensure(size_t(8) * count))
                i = read_pairs(parameters, count);
            for (; i < count; ++i) {
                ensure(8);
                const idstring key = symbol(checked(word_at(0)));
                const XMLText &value = _table[checked(word_at(4))].text;
                _p += 8;
                parameters[i].key = key;
                parameters[i].value = value;
            }
            XMLTreeBuilder::adopt_parameters(node, parameters, count);
            return u32();
        }
        case XMLNode::TEXT:
            XMLTreeBuilder::start_text(node, _table[index()].text, _file, 0);
            return 0;
        case XMLNode::MACRO:
            node.set_file(_file);
            node.make_macro(read_macro());
            return 0;
        default:
            // Nothing follows a node of another kind.
            node.set_file(_file);
            return 0;
        }
    }

    uint32_t u32()
    {
        if (available() < 4 && !ensure(4))
            raise_past_end();
        uint32_t value;
        std::memcpy(&value, _p, 4);
        _p += 4;
        return value;
    }

    size_t index() { return checked(u32()); }

    // The pairs in the window; answers how many (all of them).
    uint32_t read_pairs(XMLNode::Parameter *parameters, uint32_t count)
    {
        const unsigned char *p = _p;
        Entry *const table = _table.data();
        const size_t texts = _text_count;
        for (uint32_t i = 0; i < count; ++i, p += 8) {
            uint32_t key, value;
            std::memcpy(&key, p, 4);
            std::memcpy(&value, p + 4, 4);
            if (key >= texts || value >= texts) {
                _p = p;
                checked(key);
                checked(value);
            }
            Entry &name = table[key];
            if (name.symbol.c_str() == nullptr)
                name.symbol = idstring(name.text.c_str());
            parameters[i].key = name.symbol;
            parameters[i].value = table[value].text;
        }
        _p = p;
        return count;
    }

    size_t checked(uint32_t index) const
    {
        if (index >= _text_count)
            raise("String index " + std::to_string(index) + " beyond the table of " + std::to_string(_text_count) +
                  " strings");
        return index;
    }

    uint32_t word_at(size_t offset) const
    {
        uint32_t value;
        std::memcpy(&value, _p + offset, 4);
        return value;
    }

    idstring symbol(size_t index)
    {
        Entry &entry = _table[index];
        if (entry.symbol.c_str() == nullptr)
            entry.symbol = idstring(entry.text.c_str());
        return entry.symbol;
    }

    // A zero-terminated text, valid until the window moves on; the file's
    // end before the zero is its error.
    std::string_view terminated()
    {
        const void *zero = std::memchr(_p, 0, available());
        while (zero == nullptr) {
            if (!ensure(available() + 1))
                raise_past_end();
            zero = std::memchr(_p, 0, available());
        }
        const std::string_view text(reinterpret_cast<const char *>(_p),
                                    static_cast<size_t>(static_cast<const unsigned char *>(zero) - _p));
        _p += text.size() + 1;
        return text;
    }

    // A definition that the text reader could have made: the expander
    // relies on it (non-empty names, an order that is a permutation).
    XMLMacro read_macro()
    {
        XMLMacro macro;
        macro.name = terminated();
        const uint32_t parameters = u32();
        for (uint32_t i = 0; i < parameters; ++i)
            macro.parameters.emplace_back(terminated());
        const uint32_t order = u32();
        if (order != parameters)
            raise("Bad macro definition " + macro.name);
        std::vector<bool> seen(parameters, false);
        for (uint32_t i = 0; i < order; ++i) {
            const uint32_t entry = u32();
            if (entry >= parameters || seen[entry])
                raise("Bad macro definition " + macro.name);
            seen[entry] = true;
            macro.order.push_back(static_cast<int>(entry));
        }
        macro.body = terminated();
        if (!ensure(1))
            raise_past_end();
        const uint8_t flag = *_p++;
        if (flag > 1 || macro.name.empty() || macro.name[0] != '@')
            raise("Bad macro definition " + macro.name);
        for (const std::string &parameter : macro.parameters) {
            if (parameter.empty() || parameter[0] != '$')
                raise("Bad macro definition " + macro.name);
        }
        macro.is_expression = flag == 1;
        return macro;
    }

    [[noreturn, gnu::noinline]] void raise(const std::string &message) const
    {
        throw DataError(_archive.shown_name() + ": " + message);
    }
    // The archive's own words, as if each field had been read from it.
    [[noreturn, gnu::noinline]] void raise_past_end() const
    {
        _archive.raise_past_end("checked_read", "read");
    }

    Archive &_archive;
    XMLTreeBuilder _builder;
    idstring _file;
    std::unique_ptr<unsigned char[]> _window;
    size_t _capacity = 0;
    const unsigned char *_p = nullptr;
    const unsigned char *_end = nullptr;
    uint64_t _unread = 0;
    // A text of the table and, once a name has needed it, its identifier.
    struct Entry {
        XMLText text;
        idstring symbol;
    };
    std::vector<Entry> _table;
    size_t _text_count = 0;
};

} // namespace

void XMLDocument::write_binary(Archive &archive) const
{
    CompiledWriter out(archive);
    out.bytes(HEADER, 3);
    const uint8_t version = BINARY_VERSION;
    out.bytes(&version, 1);
    WrittenTable table;
    out.table_texts(*this, table);
    out.u32(table.texts().size());
    for (const std::string_view text : table.texts())
        out.zero_terminated(text);
    out.write_node(*this, table);
    out.u32(_dependencies.size());
    for (const std::string &path : _dependencies)
        out.zero_terminated(path);
    out.flush();
}

int XMLDocument::read_binary_version(Archive &archive)
{
    if (archive.size() < 4)
        return 0;
    char header[4];
    archive.checked_read(header, 4);
    archive.set_position(0, 0);
    if (header[0] != HEADER[0] || header[1] != HEADER[1] || header[2] != HEADER[2])
        return -1;
    return static_cast<unsigned char>(header[3]);
}

bool XMLDocument::read_binary(Archive &archive)
{
    return guarded([&] {
        char header[4];
        archive.checked_read(header, 4);
        empty_tree();
        CompiledReader reader(archive, *this);
        reader.read_table();
        reader.read_tree(*this);
        reader.read_dependencies(*this);
        return true;
    });
}

} // namespace vko
