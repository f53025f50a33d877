#pragma once

// The configuration XML reader: a small dialect (one root element,
// double-quoted attributes, comments, CDATA sections, leading declarations)
// read into a Node in two passes. The first counts every element's
// attributes and children, so the second sizes each sequence once and never
// moves a node it has built. Node::parse and Node::parse_file are its entry
// points.

#include "veskox/collections/symboltable.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vko {

class Node;

// Elements nested deeper than this are refused: the text may come from data
// files, and both passes recurse per level.
constexpr int XML_CONFIG_MAX_DEPTH = 256;

// Interns a name through the reader's cache of recently read names.
idstring xml_read_name(const char *text, size_t length);

// Node::parse that also gives the line (from 1) on which each element
// starts, in document order with the root first: readers of data files name
// the line of an element they refuse.
void xml_parse_with_lines(Node &node, const std::string &text, std::vector<uint32_t> &element_lines);

// Decodes the five named entities and character references of an attribute
// value; other "&name" runs are copied back with a ";".
std::string xml_decode_entities(const char *value, size_t length);

} // namespace vko
