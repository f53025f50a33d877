#pragma once

// The in-memory XML tree every reader of the engine walks. Element and
// attribute names are interned, so lookups compare pointers, never text.
//
// A tree lives in the memory of its root: the node that was constructed
// (a document, or a node made on its own) owns the storage where every node
// below it, every attribute list and every longer text sits, and gives it
// back in one go when it is destroyed. Nodes below a root are never deleted
// one by one; a node that drops its children only forgets them. What
// scripts hold of a node is kept beside the tree, made when a script first
// asks for the node.

#include "veskox/collections/symboltable.h"
#include "veskox/math/dicolor.h"
#include "veskox/math/vector3.h"
#include "veskox/script/scriptclass.h"
#include "veskox/script/scriptvalue.h"
#include "veskox/xml/xmlmacro.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

struct lua_State;

namespace vko {

class XMLDocument;
class XMLNode;
class XMLNodeIterator;
class XMLTreeBuilder;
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

// An attribute value or the data of a text node. Up to fifteen bytes sit
// in the value itself; a longer text lives in its tree's memory and the
// value points at it. Always zero-terminated, valid while its node keeps it.
class XMLText {
public:
    static constexpr size_t INLINE_CAPACITY = 15;

    XMLText() { _bytes[LAST] = INLINE_CAPACITY; _bytes[0] = '\0'; }
    // Texts of up to INLINE_CAPACITY bytes.
    static XMLText inline_copy(std::string_view text)
    {
        // Built in two words from loads that overlap: no loop, and no
        // small stores that the copies of the value would have to wait for.
        const char *from = text.data();
        const size_t n = text.size();
        uint64_t low = 0, high = 0;
        if (n >= 8) {
            low = load(from, 8);
            if (n > 8)
                high = load(from + n - 8, 8) >> (8 * (16 - n));
        } else if (n >= 4) {
            low = load(from, 4) | load(from + n - 4, 4) << (8 * (n - 4));
        } else if (n > 0) {
            low = load(from, 1) | load(from + n / 2, 1) << (8 * (n / 2)) | load(from + n - 1, 1) << (8 * (n - 1));
        }
        high |= uint64_t(INLINE_CAPACITY - n) << 56;
        XMLText out;
        std::memcpy(out._bytes, &low, 8);
        std::memcpy(out._bytes + 8, &high, 8);
        return out;
    }
    // A text that stays where it is: `text[size]` must be a zero.
    static XMLText pointing_to(const char *text, size_t size);

    const char *data() const
    {
        if (is_inline())
            return _bytes;
        const char *text;
        std::memcpy(&text, _bytes, sizeof text);
        return text;
    }
    const char *c_str() const { return data(); }
    size_t size() const
    {
        if (is_inline())
            return INLINE_CAPACITY - static_cast<unsigned char>(_bytes[LAST]);
        uint32_t size;
        std::memcpy(&size, _bytes + sizeof(const char *), sizeof size);
        return size;
    }
    bool empty() const { return size() == 0; }
    std::string_view view() const { return {data(), size()}; }
    std::string str() const { return std::string(data(), size()); }
    operator std::string_view() const { return view(); }
    operator std::string() const { return str(); }

    friend bool operator==(const XMLText &a, std::string_view b) { return a.view() == b; }
    friend std::string operator+(std::string a, const XMLText &b) { return a.append(b.data(), b.size()); }
    friend std::string operator+(const char *a, const XMLText &b) { return std::string(a).append(b.data(), b.size()); }
    friend std::string operator+(const XMLText &a, std::string_view b) { return a.str().append(b); }
    friend std::ostream &operator<<(std::ostream &out, const XMLText &text);

private:
    // The last byte tells the two forms apart: INLINE_CAPACITY minus the
    // length for an inline text (so a full one ends in its own zero), or
    // OUT_OF_LINE, with a pointer and a 32-bit length in front.
    static constexpr size_t LAST = 15;
    static constexpr unsigned char OUT_OF_LINE = 0x80;
    bool is_inline() const { return static_cast<unsigned char>(_bytes[LAST]) <= INLINE_CAPACITY; }
    // Little-endian, as the layout above is.
    static uint64_t load(const char *p, size_t bytes)
    {
        uint64_t word = 0;
        std::memcpy(&word, p, bytes);
        return word;
    }

    alignas(8) char _bytes[16];
};
static_assert(std::endian::native == std::endian::little, "XMLText's layout is little-endian");

class XMLNode {
public:
    // The script class's identifier; scripts see nodes as "XMLNode".
    static constexpr uint32_t TYPE_ID = 0x14C37EF0;

    // Node kinds are single bits so that iterators can select by mask.
    static constexpr int NONE = 0;
    static constexpr int ELEMENT = 1;
    static constexpr int TEXT = 2;
    static constexpr int MACRO = 4;
    static constexpr int ELEMENTS_AND_TEXT = ELEMENT | TEXT;
    static constexpr int ELEMENTS_AND_MACROS = ELEMENT | MACRO;

    struct Parameter {
        idstring key;
        XMLText value;
    };

    // A list of the tree, seen in place.
    template <class T> class List {
    public:
        List(T *items, size_t size) : _items(items), _size(size) {}
        T *begin() const { return _items; }
        T *end() const { return _items + _size; }
        size_t size() const { return _size; }
        bool empty() const { return _size == 0; }
        T &operator[](size_t index) const { return _items[index]; }

    private:
        T *_items;
        size_t _size;
    };
    using Children = List<XMLNode *const>;
    using Parameters = List<const Parameter>;

    // Walks the children of one node, stopping only at kinds in its mask.
    class ChildIterator {
    public:
        ChildIterator(const XMLNode *node, size_t start, int mask);

        XMLNode *operator*() const { return _node->children()[_position]; }
        XMLNode *operator->() const { return **this; }
        ChildIterator &operator++()
        {
            next();
            return *this;
        }
        void next();
        bool at_end() const { return _position >= _node->children().size(); }
        // Every iterator past the last child of a node equals that node's end.
        bool operator==(const ChildIterator &other) const;

    private:
        void skip_other_kinds();

        const XMLNode *_node;
        size_t _position;
        int _mask;
    };

    struct ChildRange {
        ChildIterator first;
        ChildIterator last;
        ChildIterator begin() const { return first; }
        ChildIterator end() const { return last; }
    };

    // A root: the node of a tree of its own.
    XMLNode();
    // A deep copy, a root of its own; it takes the source's read-only flag.
    XMLNode(const XMLNode &source);
    XMLNode &operator=(const XMLNode &) = delete;
    // A root gives back its tree; script handles of its nodes then read as gone.
    ~XMLNode();

    // The script side. Every push is a handle of its own, so the last one
    // to go is known; a node with a document goes with its last handle.
    static void register_script_class(lua_State *L);
    void push(lua_State *L);
    // The node's process-wide key, as scripts see it.
    uint32_t key();
    // The node of a handle; null for nil, a gone node or another class.
    static XMLNode *from_script(lua_State *L, int index);

    // Deep copy of kind, name, parameters, flag, text, line, file, macro and
    // children; the parent and document links stay this node's own.
    void assign(const XMLNode &source);

    void clear();
    void make_text(std::string_view text);
    // Name, parameters and children stay; the parser calls it on an xdefine.
    void make_macro(const XMLMacro &macro);
    void set_name(idstring name);
    void set_read_only(bool read_only);
    void add_child_copy(const XMLNode &source);
    void clear_children();

    // Used by the code that builds trees.
    void make_element(idstring name);
    void set_line(int line) { _line = line; }
    void set_file(idstring file) { _file = file; }
    void add_parameter(idstring key, std::string_view value);
    // The child joins this tree as a copy, which is answered; the parent
    // links below it are those of a copy.
    XMLNode &append_child(std::unique_ptr<XMLNode> child);
    // A copy of the node (as the copy constructor makes it) as last child.
    XMLNode &append_copy(const XMLNode &source);
    void set_parent(XMLNode *parent) { _parent = parent; }
    void set_document(XMLDocument *document);

    int type() const { return _type; }
    // "#text" for a text node.
    idstring name() const { return _type == TEXT ? XMLWords::get().text : _name; }
    bool read_only() const { return (_flags & READ_ONLY) != 0; }
    XMLNode *parent() const { return _parent; }
    XMLDocument *document() const;
    const XMLMacro &macro() const;
    Parameters parameters() const
    {
        return _type == TEXT ? Parameters(nullptr, 0) : Parameters(_lists.parameters, _lists.num_parameters);
    }
    Children children() const
    {
        return _type == TEXT ? Children(nullptr, 0) : Children(_lists.children, _lists.num_children);
    }

    // Lookups take the first parameter with the key.
    const XMLText *find_parameter(idstring key) const;
    bool has_parameter(idstring key) const { return find_parameter(key) != nullptr; }
    std::string parameter_or(idstring key, const std::string &fallback) const;
    idstring parameter_idstring(idstring key, idstring fallback) const;
    // Each answers false when the key is missing and leaves `out` alone.
    // Only the exact text "true" reads as true.
    bool read_bool(bool &out, idstring key) const;
    bool read_int(int &out, idstring key) const;
    bool read_float(float &out, idstring key) const;
    // A "%f %f %f" scan: components the text does not give keep their values.
    bool read_vector3(Vector3 &out, idstring key) const;
    // Colour text without colour names (parse_color).
    bool read_color(DIColor &out, idstring key) const;
    // A "%x" scan; a text without hex digits leaves `out` alone but still
    // answers true.
    bool read_hex(uint32_t &out, idstring key) const;

    std::string file() const { return _file.s(); }
    idstring file_symbol() const { return _file; }
    int line() const { return _line; }
    XMLNode *child(int index) const;
    int num_children() const { return static_cast<int>(children().size()); }
    // A text node's own text, else the text of every text node below, in order.
    std::string data() const;
    // A text node's own text in place; empty for other kinds.
    std::string_view text() const { return _type == TEXT ? _text.view() : std::string_view(); }

    ChildIterator first_child(int mask) const { return ChildIterator(this, 0, mask); }
    ChildIterator end_child() const { return ChildIterator(this, children().size(), 0); }
    ChildRange children(int mask) const { return {first_child(mask), end_child()}; }

private:
    friend class XMLTreeBuilder;
    // The storage of a tree and what is kept beside its nodes; see xmltree.h.
    struct Tree;
    struct ArenaNode {};

    enum Flags : uint8_t {
        READ_ONLY = 1,
        OWNS_TREE = 2,            // a root: the tree is this node's
        HAS_EXTRA = 4,            // the tree keeps script state, a document or a macro for it
        CHILDREN_GROWABLE = 8,    // the child list has room up to a power of two
        PARAMETERS_GROWABLE = 16, // the same for the parameter list
    };

    // A member of the tree.
    XMLNode(Tree *tree, ArenaNode) : _tree(tree) {}

    Tree &tree();
    // Forgets the children; what the tree keeps beside them goes.
    void drop_children();
    void drop_parameters();
    void become_element_lists();
    void copy_fields(const XMLNode &source);
    void copy_children(const XMLNode &source);
    void append_text(std::string &out) const;

    uint8_t _type = NONE;
    uint8_t _flags = 0;
    int32_t _line = 0;
    idstring _name;
    // Interned: every node of a file shares one copy of the name.
    idstring _file;
    Tree *_tree = nullptr;
    XMLNode *_parent = nullptr;
    struct Lists {
        XMLNode **children;
        Parameter *parameters;
        uint32_t num_children;
        uint32_t num_parameters;
    };
    // A text node keeps its text where other kinds keep their lists.
    union {
        Lists _lists{};
        XMLText _text;
    };
};

namespace script {
// Nodes as arguments and results of bound methods of other classes.
template <> struct Arg<XMLNode *> {
    static XMLNode *read(lua_State *L, int index) { return XMLNode::from_script(L, index); }
};
template <> struct Result<XMLNode *> {
    static int push(lua_State *L, XMLNode *node);
};
} // namespace script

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
