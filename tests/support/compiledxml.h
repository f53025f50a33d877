#pragma once

// The compiled form of XML documents as fuzz targets check it: a tree
// written and read again must come back the same.

#include "tests/support/memoryarchive.h"
#include "veskox/xml/xmldocument.h"
#include "veskox/xml/xmlmacro.h"

#include <cstdlib>
#include <string>

namespace vko::testing {

// The tree as the compiled form keeps it: of a macro node only its
// definition, not the element that made it; no lines.
inline void dump_compiled_tree(const XMLNode &node, std::string &out)
{
    if (node.type() == XMLNode::MACRO) {
        const XMLMacro &m = node.macro();
        out += "macro " + m.name + "=" + m.body + (m.is_expression ? " expression" : "");
        for (const std::string &p : m.parameters)
            out += " " + p;
        out += "\n";
        return;
    }
    out += std::to_string(node.type()) + " " + node.name().s() + " [" + node.data() + "]";
    for (const auto &[key, value] : node.parameters())
        out += " " + key.s() + "=" + value;
    out += "\n";
    for (const auto &child : node.children())
        dump_compiled_tree(*child, out);
}

inline std::string compiled_bytes(const XMLDocument &document)
{
    Archive out = writable_archive("out.xmb");
    document.write_binary(out);
    return archive_bytes(out);
}

// Aborts unless the document's compiled form reads back into the same tree
// with the same dependencies and writes the same bytes again.
inline void check_compiled_round_trip(const XMLDocument &document)
{
    const std::string bytes = compiled_bytes(document);
    Archive in = file_archive(bytes, "again.xmb");
    XMLDocument again;
    if (!again.read_binary(in) || again.dependencies() != document.dependencies())
        std::abort();
    std::string a, b;
    dump_compiled_tree(document, a);
    dump_compiled_tree(again, b);
    if (a != b || compiled_bytes(again) != bytes)
        std::abort();
}

} // namespace vko::testing
