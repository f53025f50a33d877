// The compiled form of a document: "XML", a version byte, one table of every
// name and text, the tree by indices into it, and the files the document's
// content came from. Every count, index and nesting level read is checked
// against the file; a file that ends early raises the archive's own error.

#include "veskox/files/archive.h"
#include "veskox/utility/error.h"
#include "veskox/xml/stringpool.h"
#include "veskox/xml/xmldocument.h"
#include "veskox/xml/xmlmacro.h"

#include <memory>
#include <string>

namespace vko {

namespace {

const char HEADER[3] = {'X', 'M', 'L'};

void write_u32(Archive &archive, size_t value)
{
    const uint32_t v = static_cast<uint32_t>(value);
    archive.checked_write(&v, 4);
}

void write_index(Archive &archive, StringPool &pool, const std::string &text)
{
    write_u32(archive, static_cast<uint32_t>(pool.add(text)));
}

void pool_texts(const XMLNode &node, StringPool &pool)
{
    if (node.type() == XMLNode::ELEMENT) {
        pool.add(node.name());
        for (const auto &[key, value] : node.parameters()) {
            pool.add(key);
            pool.add(value);
        }
        for (const auto &child : node.children())
            pool_texts(*child, pool);
    } else if (node.type() == XMLNode::TEXT) {
        pool.add(node.data());
    }
}

void write_node(Archive &archive, const XMLNode &node, StringPool &pool)
{
    write_u32(archive, static_cast<uint32_t>(node.type()));
    switch (node.type()) {
    case XMLNode::ELEMENT:
        write_index(archive, pool, node.name().s());
        write_u32(archive, node.parameters().size());
        for (const auto &[key, value] : node.parameters()) {
            write_index(archive, pool, key.s());
            write_index(archive, pool, value);
        }
        write_u32(archive, node.children().size());
        for (const auto &child : node.children())
            write_node(archive, *child, pool);
        break;
    case XMLNode::TEXT:
        write_index(archive, pool, node.data());
        break;
    case XMLNode::MACRO: {
        const XMLMacro &macro = node.macro();
        archive.write_cstring(macro.name);
        write_u32(archive, macro.parameters.size());
        for (const std::string &parameter : macro.parameters)
            archive.write_cstring(parameter);
        write_u32(archive, macro.order.size());
        for (const int entry : macro.order)
            write_u32(archive, static_cast<uint32_t>(entry));
        archive.write_cstring(macro.body);
        const uint8_t flag = macro.is_expression ? 1 : 0;
        archive.checked_write(&flag, 1);
        break;
    }
    default:
        break;
    }
}

class BinaryXMLReader {
public:
    BinaryXMLReader(Archive &archive, idstring file) : _archive(archive), _pool(4), _file(file) {}

    void read_table() { _pool.read(_archive); }

    // Only the child loop recurses; the rest stays out of its frame, so
    // that the deepest tree allowed fits on any engine thread's stack.
    void read_node(XMLNode &node, int depth)
    {
        const uint32_t children = read_fields(node);
        if (children > 0 && depth >= XMLDocument::MAX_TREE_DEPTH)
            raise("Elements nested too deeply");
        for (uint32_t i = 0; i < children; ++i) {
            auto child = std::make_unique<XMLNode>();
            read_node(*child, depth + 1);
            node.append_child(std::move(child));
        }
    }

    void read_dependencies(XMLDocument &document)
    {
        const uint32_t count = u32();
        std::string path;
        for (uint32_t i = 0; i < count; ++i) {
            read_terminated(_archive, path);
            document.add_dependency(path);
        }
    }

private:
    // Everything of a node but its children; answers the child count.
    [[gnu::noinline]] uint32_t read_fields(XMLNode &node)
    {
        node.set_file(_file);
        switch (u32()) {
        case XMLNode::ELEMENT: {
            node.make_element(_pool.symbol(index()));
            // Counts are never trusted for reservations: each entry takes
            // bytes of the file, so a false count ends at the file's end.
            const uint32_t parameters = u32();
            for (uint32_t i = 0; i < parameters; ++i) {
                const idstring key = _pool.symbol(index());
                node.add_parameter(key, _pool.string_at(index()));
            }
            return u32();
        }
        case XMLNode::TEXT:
            node.make_text(_pool.string_at(index()));
            return 0;
        case XMLNode::MACRO:
            node.make_macro(read_macro());
            return 0;
        default:
            // Nothing follows a node of another kind.
            return 0;
        }
    }

    uint32_t u32()
    {
        uint32_t value = 0;
        _archive.checked_read(&value, 4);
        return value;
    }

    size_t index()
    {
        const uint32_t value = u32();
        if (value >= _pool.size())
            raise("String index " + std::to_string(value) + " beyond the table of " + std::to_string(_pool.size()) +
                  " strings");
        return value;
    }

    // A definition that the text reader could have made: the expander
    // relies on it (non-empty names, an order that is a permutation).
    XMLMacro read_macro()
    {
        XMLMacro macro;
        read_terminated(_archive, macro.name);
        const uint32_t parameters = u32();
        for (uint32_t i = 0; i < parameters; ++i) {
            macro.parameters.emplace_back();
            read_terminated(_archive, macro.parameters.back());
        }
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
        read_terminated(_archive, macro.body);
        uint8_t flag = 0;
        _archive.checked_read(&flag, 1);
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
        throw ErrorWithCStack(_archive.name() + ": " + message);
    }

    Archive &_archive;
    StringPool _pool;
    idstring _file;
};

} // namespace

void XMLDocument::write_binary(Archive &archive) const
{
    archive.checked_write(HEADER, 3);
    const uint8_t version = BINARY_VERSION;
    archive.checked_write(&version, 1);
    StringPool pool(4);
    pool_texts(*this, pool);
    pool.write(archive);
    write_node(archive, *this, pool);
    write_u32(archive, _dependencies.size());
    for (const std::string &path : _dependencies)
        archive.write_cstring(path);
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
        BinaryXMLReader reader(archive, idstring(_file_name));
        reader.read_table();
        empty_tree();
        reader.read_node(*this, 1);
        reader.read_dependencies(*this);
        return true;
    });
}

} // namespace vko
