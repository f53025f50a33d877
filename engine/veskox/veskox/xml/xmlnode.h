#pragma once

// The in-memory XML tree every reader of the engine walks. Element and
// attribute names are interned, so lookups compare pointers, never text.

#include "veskox/collections/symboltable.h"
#include "veskox/script/scriptclass.h"
#include "veskox/script/scriptvalue.h"
#include "veskox/xml/xmlmacro.h"

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vko {

class XMLDocument;
class XMLNode;
class XMLNodeIterator;
VKO_SCRIPT_CLASS(XMLNode, "XMLNode", NoScriptBase);
VKO_SCRIPT_CLASS(XMLNodeIterator, "XMLNodeIterator", NoScriptBase);

// The fixed words of the XML dialect, interned once on first use.
struct XMLWords {
    idstring text;              // "#text", the reported name of text nodes
    idstring xdefine;
    idstring name;
    idstring value;
    idstring expression;
    idstring href;
    idstring parse;
    idstring xi_include;
    idstring xinclude_include;
    idstring true_word;

    static const XMLWords &get();
};

class XMLNode : public ScriptReferenceBase, public ScriptReference<XMLNode> {
public:
    static constexpr uint32_t TYPE_ID = 0x14C37EF0;
    // Every push is a handle of its own, so the last one to go is known.
    VKO_SCRIPT_OBJECT(XMLNode, push_new_handle)

    // Node kinds are single bits so that iterators can select by mask.
    static constexpr int NONE = 0;
    static constexpr int ELEMENT = 1;
    static constexpr int TEXT = 2;
    static constexpr int MACRO = 4;
    static constexpr int ELEMENTS_AND_TEXT = ELEMENT | TEXT;
    static constexpr int ELEMENTS_AND_MACROS = ELEMENT | MACRO;

    using Children = std::vector<std::unique_ptr<XMLNode>>;
    using Parameters = std::vector<std::pair<idstring, std::string>>;

    // Walks the children of one node, stopping only at kinds in its mask.
    class ChildIterator {
    public:
        ChildIterator(const Children *children, size_t start, int mask, const XMLNode *node);

        XMLNode *operator*() const { return (*_children)[_position].get(); }
        XMLNode *operator->() const { return (*_children)[_position].get(); }
        ChildIterator &operator++()
        {
            next();
            return *this;
        }
        void next();
        bool at_end() const { return _position >= _children->size(); }
        // Every iterator past the last child of a node equals that node's end.
        bool operator==(const ChildIterator &other) const;

    private:
        void skip_other_kinds();

        const Children *_children;
        size_t _position;
        int _mask;
        const XMLNode *_node;
    };

    struct ChildRange {
        ChildIterator first;
        ChildIterator last;
        ChildIterator begin() const { return first; }
        ChildIterator end() const { return last; }
    };

    XMLNode();
    // A deep copy; the copy takes the source's read-only flag.
    XMLNode(const XMLNode &source);
    XMLNode &operator=(const XMLNode &) = delete;
    ~XMLNode() override;

    // A document handed to scripts goes with its last script reference.
    void on_last_reference() override;

    // Deep copy of kind, name, parameters, flag, text, line, file, macro and
    // children; the parent and document links stay this node's own.
    void assign(const XMLNode &source);

    void clear();
    void make_text(std::string text);
    // Name, parameters and children stay; the parser calls it on an xdefine.
    void make_macro(const XMLMacro &macro);
    void set_name(idstring name);
    void set_read_only(bool read_only);
    void add_child_copy(const XMLNode &source);
    void clear_children();

    // Used by the readers that build trees.
    void make_element(idstring name);
    void set_line(int line) { _line = line; }
    void set_file(idstring file) { _file = file; }
    // Most elements have a few of each: room for four at once saves regrowing.
    void add_parameter(idstring key, std::string value)
    {
        if (_parameters.empty())
            _parameters.reserve(4);
        _parameters.emplace_back(key, std::move(value));
    }
    void append_child(std::unique_ptr<XMLNode> child)
    {
        if (_children.empty())
            _children.reserve(4);
        _children.push_back(std::move(child));
    }
    void set_parent(XMLNode *parent) { _parent = parent; }
    void set_document(XMLDocument *document) { _document = document; }

    int type() const { return _type; }
    // "#text" for a text node.
    idstring name() const;
    bool read_only() const { return _read_only; }
    XMLNode *parent() const { return _parent; }
    XMLDocument *document() const { return _document; }
    const XMLMacro &macro() const;
    const Parameters &parameters() const { return _parameters; }
    const Children &children() const { return _children; }

    // Lookups take the first parameter with the key.
    bool has_parameter(idstring key) const;
    std::string parameter_or(idstring key, const std::string &fallback) const;
    idstring parameter_idstring(idstring key, idstring fallback) const;
    // Each answers false when the key is missing and leaves `out` alone.
    // Only the exact text "true" reads as true.
    bool read_bool(bool &out, idstring key) const;
    bool read_int(int &out, idstring key) const;
    bool read_float(float &out, idstring key) const;

    std::string file() const { return _file.s(); }
    int line() const { return _line; }
    XMLNode *child(int index) const;
    int num_children() const { return static_cast<int>(_children.size()); }
    // A text node's own text, else the text of every text node below, in order.
    std::string data() const;

    ChildIterator first_child(int mask) const { return ChildIterator(&_children, 0, mask, this); }
    ChildIterator end_child() const { return ChildIterator(&_children, _children.size(), 0, this); }
    ChildRange children(int mask) const { return {first_child(mask), end_child()}; }

private:
    const std::string *find_parameter(idstring key) const;
    void append_text(std::string &out) const;

    int _type = NONE;
    int _line = 0;
    idstring _name;
    std::string _data;
    // Only macro-definition nodes carry one; most nodes never do.
    std::unique_ptr<XMLMacro> _macro;
    Parameters _parameters;
    Children _children;
    XMLNode *_parent = nullptr;
    bool _read_only = false;
    // Interned: every node of a file shares one copy of the name.
    idstring _file;
    XMLDocument *_document = nullptr;
};

// The state of a script loop over a node's children: the key of the node
// it walks and the index of the child returned last (-1 before the first).
// The loop's function holds the node itself weakly, so a loop kept after
// its document is gone raises a script error instead of reading freed nodes.
class XMLNodeIterator : public ScriptValue<XMLNodeIterator> {
public:
    static constexpr uint32_t TYPE_ID = 0xD69B029D;

    ScriptValueBase *clone() const override { return new XMLNodeIterator(*this); }
    // Not saved.
    void read(Archive &) override {}
    void write(Archive &) const override {}
    void *data() override { return &fields; }
    size_t data_size() const override { return sizeof(fields); }

    struct Fields {
        uint32_t node_key = 0;
        int32_t index = -1;
    } fields;
};

} // namespace vko
