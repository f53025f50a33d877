#pragma once

// Reads one XML element, with everything inside it, into a node. This is
// where the dialect's xdefine elements become macros and include elements
// are handed to the include handler.

namespace vko {

class XMLNode;
struct XMLParseContext;

// Nesting deeper than this is refused: the parser recurses per level and
// real data stays far below it.
constexpr int XML_MAX_ELEMENT_DEPTH = 256;

// Reads the element at the reader's position into the node, which must be
// new or cleared. Every failure is raised through the reader; it answers
// true otherwise.
bool parse_element(XMLNode &node, XMLParseContext &context);

// What a document does with the text of a file once its reader and context
// stand: the prolog, the six standard entities, then the root element.
bool parse_root_element(XMLNode &root, XMLParseContext &context);

} // namespace vko
