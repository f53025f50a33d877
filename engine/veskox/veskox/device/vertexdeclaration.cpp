/*
 * Turns the children of a vertex declaration element into entries, carrying values forward from
 * child to child. The running semantic, type and component live in read_vertex_declaration for one
 * call, and the helpers overwrite them only where an attribute is present. Each finished state is
 * then copied into the entry, so later children do not change earlier entries.
 */
#include "veskox/device/vertexdeclaration.h"

#include "veskox/xml/xmlnode.h"

#include <cstdlib>
#include <string>

namespace vko {

namespace {

struct Words {
    idstring channel{"channel"}, custom_channel{"custom_channel"}, component{"component"}, type{"type"},
        ui_name{"ui_name"}, min{"min"}, max{"max"}, step{"step"}, default_value{"default"};
};

// Built on the first call and kept, so the names become idstrings once and not for each element
// read.
const Words &words()
{
    static const Words w;
    return w;
}

// Leaves the value alone when the attribute is absent.
void read_int(const XMLNode &node, idstring key, uint32_t &value)
{
    // Present but unreadable is not absent: "uv" sets 0, and "2x" sets 2.
    if (const XMLText *text = node.find_parameter(key))
        value = static_cast<uint32_t>(std::atoi(text->str().c_str()));
}

void read_float(const XMLNode &node, idstring key, float &value)
{
    if (const XMLText *text = node.find_parameter(key))
        value = static_cast<float>(std::atof(text->str().c_str()));
}

void read_components(const XMLNode &node, CustomChannel &custom, CustomChannelComponent &last)
{
    const Words &w = words();
    size_t index = 0;
    for (const XMLNode *child : node.children(XMLNode::ELEMENT)) {
        if (index == 4) // a channel has four components at most; the rest are ignored
            break;
        if (const XMLText *text = child->find_parameter(w.ui_name))
            last.ui_name = idstring(text->str());
        read_float(*child, w.min, last.min);
        read_float(*child, w.max, last.max);
        read_float(*child, w.step, last.step);
        read_float(*child, w.default_value, last.default_value);
        custom.components[index++] = last; // what a component leaves out it takes from the one before
    }
}

} // namespace

void read_vertex_declaration(const XMLNode &element, std::vector<VertexDeclarationEntry> &entries)
{
    const Words &w = words();
    uint32_t semantic = 0, type = 0;
    // Shared by the whole element, so a second custom channel starts from what the last component
    // read before it left.
    CustomChannelComponent last;
    for (const XMLNode *child : element.children(XMLNode::ELEMENT)) {
        const idstring name = child->name();
        // Other elements add no entry and leave the carried values as they are.
        if (name != w.channel && name != w.custom_channel)
            continue;
        // Carried over from the channel before when absent.
        read_int(*child, w.component, semantic);
        read_int(*child, w.type, type);
        VertexDeclarationEntry entry{type, semantic, nullptr};
        if (name == w.custom_channel) {
            entry.custom = std::make_unique<CustomChannel>();
            read_components(*child, *entry.custom, last);
        }
        entries.push_back(std::move(entry));
    }
}

} // namespace vko
