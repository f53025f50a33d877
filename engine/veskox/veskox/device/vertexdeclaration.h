#pragma once

// The vertex declaration of a render template: the channels its shaders
// take, read from a "vertex_declaration" element. A "custom_channel" also
// describes up to four components for editors (name and value range).

#include "veskox/collections/symboltable.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace vko {

class XMLNode;

struct CustomChannelComponent {
    idstring ui_name;
    idstring unused; // stays empty
    float min = 0;
    float max = 0;
    float step = 0;
    float default_value = 0;
};

struct CustomChannel {
    CustomChannelComponent components[4];
};

struct VertexDeclarationEntry {
    uint32_t type = 0;
    uint32_t semantic = 0;
    std::unique_ptr<CustomChannel> custom; // null for a plain channel
};

// Appends an entry per "channel" and "custom_channel" child in document
// order, "component" (the semantic) and "type" read as atoi does. An
// attribute a child leaves out keeps the value read last, from an earlier
// child too, as authors rely on; the first reads start from 0 and the
// empty name.
void read_vertex_declaration(const XMLNode &element, std::vector<VertexDeclarationEntry> &entries);

} // namespace vko
