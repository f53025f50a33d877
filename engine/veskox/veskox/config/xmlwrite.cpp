/*
 * Writes a Node tree depth first straight into a stream. Node::to_xml starts with an empty indent
 * and xml_write_node calls itself with four more spaces for each level. Attribute values pass
 * through xml_escape, while names and CDATA text go out unchanged.
 */
#include "veskox/config/xmlwrite.h"

#include "veskox/config/node.h"

#include <sstream>

namespace vko {

// Works byte by byte; the escaped characters are all ASCII, so multi-byte UTF-8 sequences pass
// through whole.
void xml_escape(std::ostream &out, const std::string &value)
{
    for (const char c : value) {
        switch (c) {
        case '"':
            out << "&quot;";
            break;
        case '&':
            out << "&amp;";
            break;
        case '\'':
            out << "&apos;";
            break;
        case '<':
            out << "&lt;";
            break;
        case '>':
            out << "&gt;";
            break;
        default:
            out << c;
        }
    }
}

void xml_write_node(std::ostream &out, const Node &node, const std::string &indent)
{
    const char *name = node.name().c_str();
    out << indent << '<' << name;
    for (const Node::Parameter &parameter : node.parameters()) {
        out << ' ' << parameter.key.c_str() << "=\"";
        xml_escape(out, parameter.value);
        out << '"';
    }
    if (node.num_children() == 0) {
        if (node.data().empty()) {
            out << "/>\n";
        } else {
            out << "><![CDATA[";
            // Written by size, not as a C string, so a zero byte in the data does not cut it
            // short.
            out.write(node.data().data(), static_cast<std::streamsize>(node.data().size()));
            out << "]]></" << name << ">\n";
        }
        return;
    }
    // A node with children keeps its data text to itself.
    out << ">\n";
    const std::string inner = indent + "    ";
    for (const Node &child : node.children())
        xml_write_node(out, child, inner);
    out << indent << "</" << name << ">\n";
}

std::string Node::to_xml() const
{
    std::ostringstream out;
    xml_write_node(out, *this, std::string());
    return out.str();
}

} // namespace vko
