#pragma once

// The configuration XML writer: a Node tree as text that the configuration
// reader reads back, indented four spaces a level. The same tree always
// gives the same bytes.

#include <ostream>
#include <string>

namespace vko {

class Node;

// One node and its subtree, each line starting with the indent.
void xml_write_node(std::ostream &out, const Node &node, const std::string &indent);

// An attribute value with the five XML escapes.
void xml_escape(std::ostream &out, const std::string &value);

} // namespace vko
