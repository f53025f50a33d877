#pragma once

// Inside an XML tree: the storage its root owns, what is kept beside its
// nodes, and the calls with which the readers build trees straight in that
// storage. Only the XML code includes this.

#include "veskox/xml/xmlarena.h"
#include "veskox/xml/xmlnode.h"

#include <new>
#include <string_view>
#include <unordered_map>

namespace vko {

class XMLNodeHandle;

// Made for a node when first needed; most nodes never have one.
struct XMLNodeExtra {
    XMLNodeHandle *handle = nullptr;  // what script handles of the node point at
    XMLDocument *document = nullptr;  // deleted when the node's last handle goes
    XMLMacro *macro = nullptr;        // the definition of a macro node
};

struct XMLNode::Tree {
    XMLArena arena;
    std::unordered_map<const XMLNode *, XMLNodeExtra> extras;

    Tree() = default;
    // Handles first, so that scripts see the nodes gone, then the memory.
    ~Tree();
    Tree(const Tree &) = delete;
    Tree &operator=(const Tree &) = delete;

    XMLNodeExtra &extra(XMLNode &node);
    // Deletes what is kept for the node and for every node below it.
    void drop_extras(XMLNode &node);
    // Gives back all memory and everything kept but the root's own.
    void reclaim(const XMLNode &root);
};

class XMLTreeBuilder {
public:
    explicit XMLTreeBuilder(XMLNode &member) : _tree(member.tree()) {}

    XMLArena &arena() { return _tree.arena; }
    // A new node of kind NONE, a member of the tree.
    XMLNode *new_node() { return new (_tree.arena.allocate(sizeof(XMLNode))) XMLNode(&_tree, XMLNode::ArenaNode{}); }
    // As many new nodes, side by side.
    XMLNode *new_nodes(size_t count)
    {
        XMLNode *nodes = _tree.arena.allocate_array<XMLNode>(count);
        for (size_t i = 0; i < count; ++i)
            new (nodes + i) XMLNode(&_tree, XMLNode::ArenaNode{});
        return nodes;
    }
    // The text kept in the tree: inline when short, else copied.
    XMLText text(std::string_view text)
    {
        if (text.size() <= XMLText::INLINE_CAPACITY)
            return XMLText::inline_copy(text);
        return XMLText::pointing_to(_tree.arena.copy_text(text), text.size());
    }

    // A new node becomes an element or a text node (nothing to forget).
    static void start_element(XMLNode &node, idstring name, idstring file, int line)
    {
        node._type = XMLNode::ELEMENT;
        node._name = name;
        node._file = file;
        node._line = line;
    }
    static void start_text(XMLNode &node, XMLText text, idstring file, int line)
    {
        node._type = XMLNode::TEXT;
        new (&node._text) XMLText(text);
        node._file = file;
        node._line = line;
    }

    // Appended to the node's lists, which are made exactly as long as needed.
    void append_children(XMLNode &node, XMLNode *const *children, size_t count);
    void append_parameters(XMLNode &node, const XMLNode::Parameter *parameters, size_t count);
    // Lists made in the tree's memory become the lists of a node without any.
    static void adopt_children(XMLNode &node, XMLNode **children, uint32_t count)
    {
        node._lists.children = children;
        node._lists.num_children = count;
    }
    static void adopt_parameters(XMLNode &node, XMLNode::Parameter *parameters, uint32_t count)
    {
        node._lists.parameters = parameters;
        node._lists.num_parameters = count;
    }

private:
    XMLNode::Tree &_tree;
};

} // namespace vko
