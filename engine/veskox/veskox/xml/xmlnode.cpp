/*
 * Implements the nodes of an XML tree: their storage, deep copying, typed parameter access and
 * their Lua interface. A root owns a Tree whose arena holds descendants, lists and texts, while
 * script handles, macros and document pointers sit in the tree's extras map. Dropping a list
 * merely forgets its arena memory; the arena is released as a whole when a root's content is
 * replaced. Text and lists share one storage area in a node, so the type must be checked before
 * either is touched. Adding or assigning a node copies it into the receiving tree, and scripts
 * reach nodes through one lasting handle each.
 */
#include "veskox/xml/xmlnode.h"

#include "veskox/utility/error.h"
#include "veskox/utility/text.h"
#include "veskox/xml/xmldocument.h"
#include "veskox/xml/xmltree.h"

#include "lauxlib.h"
#include "lua.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <stdexcept>

namespace vko {

// The initialisers are positional and must follow the member order of XMLWords. The words are made
// at the first call and shared from then on.
const XMLWords &XMLWords::get()
{
    static const XMLWords words{
        idstring::keep("#text"),      idstring::keep("xdefine"),    idstring::keep("name"),
        idstring::keep("value"),      idstring::keep("expression"), idstring::keep("href"),
        idstring::keep("parse"),      idstring::keep("xi:include"), idstring::keep("xinclude:include"),
        idstring::keep("true"),
    };
    return words;
}

// ---- texts ----

XMLText XMLText::pointing_to(const char *text, size_t size)
{
    // The length is stored in 32 bits below; a larger size would be cut off by the cast.
    if (size > UINT32_MAX)
        throw std::length_error("[XML] a text of more than 4 GB");
    XMLText out;
    const uint32_t length = static_cast<uint32_t>(size);
    // The pointer comes first, the length right behind it and the marker in the last byte. The
    // characters themselves are not copied, so they must outlive the text.
    std::memcpy(out._bytes, &text, sizeof text);
    std::memcpy(out._bytes + sizeof text, &length, sizeof length);
    out._bytes[LAST] = static_cast<char>(OUT_OF_LINE);
    return out;
}

std::ostream &operator<<(std::ostream &out, const XMLText &text) { return out << text.view(); }

// ---- script handles ----

class XMLNodeHandle;
VKO_SCRIPT_CLASS(XMLNodeHandle, "XMLNode", NoScriptBase);

// What script handles of a node point at. Made when a script first asks
// for the node and kept until the node goes, so the node's key stays one.
class XMLNodeHandle : public ScriptReferenceBase, public ScriptReference<XMLNodeHandle> {
public:
    static constexpr uint32_t TYPE_ID = XMLNode::TYPE_ID;
    VKO_SCRIPT_OBJECT(XMLNodeHandle, push_new_handle)

    explicit XMLNodeHandle(XMLNode *node) : _node(node) {}
    XMLNode *node() const { return _node; }

    // A document handed to scripts goes with its last handle; so does this
    // object, as part of the document's tree: nothing may follow the delete.
    void on_last_reference() override
    {
        // Only a node that carries a document pointer is the end of something. For other nodes the
        // handle simply stays until the node's extra entry is deleted.
        if (XMLDocument *document = _node->document())
            delete document;
    }

private:
    // Not owned. It is null in the probe that registers the class.
    XMLNode *_node;
};

namespace {

// The first node made where the script host allows it records the class.
void register_script_class_once()
{
    // Constructing the probe does the registering, so it can be destroyed at once. Once
    // registered() is true, further nodes skip this.
    if (!ScriptReference<XMLNodeHandle>::registered())
        XMLNodeHandle probe(nullptr);
}

// The entry owns its handle and macro but not its document. Resetting it afterwards leaves no
// pointer that could be deleted twice.
void delete_extra(XMLNodeExtra &extra)
{
    delete extra.handle;
    delete extra.macro;
    extra = XMLNodeExtra();
}

} // namespace

XMLNode::Tree::~Tree()
{
    // The map holds plain pointers, so its own destruction would leave the handles and macros
    // behind.
    for (auto &entry : extras)
        delete_extra(entry.second);
}

// Creates the entry when there is none. The flag and the entry must always go together: other
// methods test the flag and then look the entry up without checking for a miss.
XMLNodeExtra &XMLNode::Tree::extra(XMLNode &node)
{
    node._flags |= HAS_EXTRA;
    return extras[&node];
}

// Removes the entries of the node and its whole subtree. It must run while the child lists are
// still intact, since it finds the nodes through them.
void XMLNode::Tree::drop_extras(XMLNode &node)
{
    if (extras.empty())
        return;
    if (node._flags & HAS_EXTRA) {
        const auto found = extras.find(&node);
        delete_extra(found->second);
        extras.erase(found);
        node._flags &= ~HAS_EXTRA;
    }
    for (XMLNode *child : node.children())
        drop_extras(*child);
}

void XMLNode::Tree::reclaim(const XMLNode &root)
{
    // The root's own entry stays, because the root object outlives its content and scripts may
    // hold its handle. All other entries belong to descendants that go with the arena; one left
    // behind could be mistaken for that of a new node at the same address.
    for (auto it = extras.begin(); it != extras.end();) {
        if (it->first == &root) {
            ++it;
            continue;
        }
        delete_extra(it->second);
        it = extras.erase(it);
    }
    // From here the root's list pointers dangle until the caller resets them.
    arena.release();
}

void XMLNode::register_script_class(lua_State *L) { XMLNodeHandle::register_script_class(L); }

void XMLNode::push(lua_State *L)
{
    XMLNodeExtra &extra = tree().extra(*this);
    if (extra.handle == nullptr)
        extra.handle = new XMLNodeHandle(this);
    extra.handle->push(L);
}

// Asking for the key counts as a first use: it makes the handle, its extra entry and, for a root
// without one, the tree. Later calls find the same handle and so return the same key.
uint32_t XMLNode::key()
{
    XMLNodeExtra &extra = tree().extra(*this);
    if (extra.handle == nullptr)
        extra.handle = new XMLNodeHandle(this);
    return extra.handle->key();
}

XMLNode *XMLNode::from_script(lua_State *L, int index)
{
    XMLNodeHandle *handle = script::resolve<XMLNodeHandle>(L, index);
    return handle != nullptr ? handle->node() : nullptr;
}

int script::Result<XMLNode *>::push(lua_State *L, XMLNode *node)
{
    if (node == nullptr)
        lua_pushnil(L);
    else
        node->push(L);
    return 1;
}

// ---- lists ----

namespace {

// A list made by a reader is exactly as long as it is; one that grew has
// room up to the next power of two, at least four.
size_t capacity_of(uint32_t count, bool growable)
{
    // The capacity is not stored but worked out from the count, so whoever allocates must use the
    // same rule. A growable list of 5 has room for 8 and takes three more in place; a list of 5
    // that is not growable counts as full.
    return growable ? std::max<size_t>(4, std::bit_ceil(size_t(count))) : count;
}

template <class T> T *joined(XMLArena &arena, const T *first, size_t first_count, const T *second, size_t second_count,
                             size_t capacity)
{
    // The capacity must be at least the sum of both counts. The old array is not freed; it stays
    // in the arena until that is released.
    T *out = arena.allocate_array<T>(capacity);
    // The lists of one element are short: a loop, not a call to a copy routine.
    for (size_t i = 0; i < first_count; ++i)
        out[i] = first[i];
    for (size_t i = 0; i < second_count; ++i)
        out[first_count + i] = second[i];
    return out;
}

// Counts are kept in 32 bits, so this must run before a total is narrowed, or it would wrap to a
// small number.
void check_count(size_t count)
{
    if (count > UINT32_MAX)
        throw std::length_error("[XML] a list of more than 4 G entries");
}

} // namespace

// Links the given nodes as they are, without copying them or setting their parent. Two children
// plus three more give a new array of exactly five.
void XMLTreeBuilder::append_children(XMLNode &node, XMLNode *const *children, size_t count)
{
    if (count == 0)
        return;
    const size_t total = size_t(node._lists.num_children) + count;
    check_count(total);
    node._lists.children = joined(_tree.arena, node._lists.children, node._lists.num_children, children, count, total);
    node._lists.num_children = static_cast<uint32_t>(total);
    // The array has no spare room now. With the flag left set, a count of 5 would be read as a
    // capacity of 8 and the next append would write past the end.
    node._flags &= ~XMLNode::CHILDREN_GROWABLE;
}

void XMLTreeBuilder::append_parameters(XMLNode &node, const XMLNode::Parameter *parameters, size_t count)
{
    if (count == 0)
        return;
    const size_t total = size_t(node._lists.num_parameters) + count;
    check_count(total);
    node._lists.parameters =
        joined(_tree.arena, node._lists.parameters, node._lists.num_parameters, parameters, count, total);
    node._lists.num_parameters = static_cast<uint32_t>(total);
    node._flags &= ~XMLNode::PARAMETERS_GROWABLE;
}

// ---- nodes ----

XMLNode::ChildIterator::ChildIterator(const XMLNode *node, size_t start, int mask)
    : _node(node), _position(start), _mask(mask)
{
    // The start position may hold a child of an unwanted kind, so the iterator moves to the first
    // match or to the end before it is used.
    skip_other_kinds();
}

void XMLNode::ChildIterator::next()
{
    if (at_end())
        return;
    ++_position;
    skip_other_kinds();
}

void XMLNode::ChildIterator::skip_other_kinds()
{
    // The end is tested first, because there is no child to look at there.
    while (!at_end() && ((**this)->type() & _mask) == 0)
        ++_position;
}

// Iterators over the same node that have both ended are equal whatever their positions, so a
// loop's end test does not depend on where its end iterator was placed. The mask is not compared.
bool XMLNode::ChildIterator::operator==(const ChildIterator &other) const
{
    if (_node != other._node)
        return false;
    if (at_end() || other.at_end())
        return at_end() && other.at_end();
    return _position == other._position;
}

XMLNode::XMLNode() : _flags(OWNS_TREE) { register_script_class_once(); }

XMLNode::XMLNode(const XMLNode &source) : _flags(OWNS_TREE)
{
    register_script_class_once();
    if (source.read_only())
        _flags |= READ_ONLY;
    // The new node has no tree yet, so assign copies directly. That matters because assign itself
    // uses this constructor to detach a source from a shared tree; otherwise the two would call
    // each other without end.
    assign(source);
}

XMLNode::~XMLNode()
{
    // Descendants share the root's tree, so only the root may delete it.
    if (_flags & OWNS_TREE)
        delete _tree;
}

XMLNode::Tree &XMLNode::tree()
{
    // Only a root is without one, until it first needs it.
    if (_tree == nullptr)
        _tree = new Tree();
    return *_tree;
}

void XMLNode::drop_children()
{
    // A text node has its text where the lists would be; resetting list fields would overwrite it.
    if (_type == TEXT)
        return;
    // The children's memory stays in the arena, but their handles and macros are separate heap
    // objects and must be deleted before the list is forgotten.
    if (_tree != nullptr && !_tree->extras.empty()) {
        for (XMLNode *child : children())
            _tree->drop_extras(*child);
    }
    _lists.children = nullptr;
    _lists.num_children = 0;
    // An empty list still marked growable would count as having room for four, and the next append
    // would write through the null pointer.
    _flags &= ~CHILDREN_GROWABLE;
}

void XMLNode::drop_parameters()
{
    if (_type == TEXT)
        return;
    _lists.parameters = nullptr;
    _lists.num_parameters = 0;
    _flags &= ~PARAMETERS_GROWABLE;
}

// Children, parameters and text go. A root holding nothing more in its tree
// gives the tree's memory back.
void XMLNode::become_element_lists()
{
    // Releasing the arena invalidates every pointer to a former descendant. A node that is not a
    // root shares its arena with others and can only forget its children.
    if ((_flags & OWNS_TREE) && _tree != nullptr)
        _tree->reclaim(*this);
    else
        drop_children();
    // Needed for a former text node too, which drop_children leaves untouched: its bytes must not
    // be read as list pointers and counts.
    _lists = Lists{};
    _flags &= ~(CHILDREN_GROWABLE | PARAMETERS_GROWABLE);
}

void XMLNode::assign(const XMLNode &source)
{
    if (&source == this)
        return;
    if (_tree != nullptr && source._tree == _tree) {
        // From a node of this very tree, which the forgetting below may
        // take away: through a copy of its own.
        const XMLNode detached(source);
        assign(detached);
        return;
    }
    // The old content goes first, because the copy steps expect empty lists. The node's own handle
    // and document pointer survive, so a script that holds the node sees the new content.
    become_element_lists();
    copy_fields(source);
    copy_children(source);
}

void XMLNode::copy_fields(const XMLNode &source)
{
    _type = source._type;
    _name = source._name;
    // Only the read-only bit comes from the source. The others describe this node's own storage,
    // such as whether it owns its tree or has an extra entry.
    _flags = static_cast<uint8_t>((_flags & ~READ_ONLY) | (source._flags & READ_ONLY));
    _line = source._line;
    _file = source._file;
    XMLTreeBuilder builder(*this);
    if (source._type == TEXT) {
        // Placement new makes the text the live member of the storage shared with the lists.
        new (&_text) XMLText(builder.text(source._text.view()));
    } else if (source._lists.num_parameters != 0) {
        Parameter *parameters = builder.arena().allocate_array<Parameter>(source._lists.num_parameters);
        for (uint32_t i = 0; i < source._lists.num_parameters; ++i)
            parameters[i] = {source._lists.parameters[i].key, builder.text(source._lists.parameters[i].value.view())};
        _lists.parameters = parameters;
        _lists.num_parameters = source._lists.num_parameters;
    }
    // The definition goes with the node: a copied macro node without it
    // would carry an empty name into the binary form and into includes.
    const bool has_macro = (source._flags & HAS_EXTRA) && source._tree->extras.at(&source).macro != nullptr;
    if (has_macro) {
        XMLNodeExtra &extra = tree().extra(*this);
        delete extra.macro;
        extra.macro = new XMLMacro(source.macro());
    } else if (_flags & HAS_EXTRA) {
        XMLNodeExtra &extra = _tree->extras.at(this);
        delete extra.macro;
        extra.macro = nullptr;
    }
}

void XMLNode::copy_children(const XMLNode &source)
{
    const Children from = source.children();
    if (from.empty())
        return;
    XMLTreeBuilder builder(*this);
    XMLNode **copies = builder.arena().allocate_array<XMLNode *>(from.size());
    for (size_t i = 0; i < from.size(); ++i) {
        // Each copy is made in this node's tree and filled through assign, which comes back here
        // for its children, so the whole subtree is copied depth first.
        XMLNode *copy = builder.new_node();
        copy->_flags |= from[i]->_flags & READ_ONLY;
        copy->assign(*from[i]);
        copy->_parent = this;
        copies[i] = copy;
    }
    // The list is attached once all copies are complete. It is exactly as long as needed and so
    // not growable.
    _lists.children = copies;
    _lists.num_children = static_cast<uint32_t>(from.size());
}

void XMLNode::clear()
{
    if (read_only())
        return;
    become_element_lists();
    _type = NONE;
    _name = idstring();
}

void XMLNode::make_text(std::string_view text)
{
    // The text may lie in the memory that a root is about to give back.
    std::string kept;
    if ((_flags & OWNS_TREE) && text.size() > XMLText::INLINE_CAPACITY) {
        kept.assign(text);
        text = kept;
    }
    become_element_lists();
    _type = TEXT;
    _name = idstring();
    new (&_text) XMLText(XMLTreeBuilder(*this).text(text));
}

void XMLNode::make_macro(const XMLMacro &macro)
{
    // A text gives up the shared storage, while the lists of an element stay as they are.
    if (_type == TEXT)
        _lists = Lists{};
    _type = MACRO;
    XMLNodeExtra &extra = tree().extra(*this);
    // Copied before the old macro is deleted, since the argument may be that very macro.
    XMLMacro *copy = new XMLMacro(macro);
    delete extra.macro;
    extra.macro = copy;
}

void XMLNode::make_element(idstring name)
{
    become_element_lists();
    _type = ELEMENT;
    _name = name;
}

void XMLNode::set_name(idstring name)
{
    if (!read_only())
        _name = name;
}

// Applies to the whole subtree in both directions, so flags set on single descendants are
// overwritten.
void XMLNode::set_read_only(bool read_only)
{
    _flags = static_cast<uint8_t>(read_only ? (_flags | READ_ONLY) : (_flags & ~READ_ONLY));
    for (XMLNode *child : children())
        child->set_read_only(read_only);
}

// Does not look for an existing key: a duplicate is stored as a further entry, and find_parameter
// keeps returning the first.
void XMLNode::add_parameter(idstring key, std::string_view value)
{
    VKO_ASSERT(_type != TEXT, "[XMLNode] a text node has no parameters");
    XMLTreeBuilder builder(*this);
    const XMLText text = builder.text(value);
    const uint32_t count = _lists.num_parameters;
    // Three parameters from a reader count as full, so the fourth moves them to an array of four.
    // The fifth finds that one full as well and moves them to eight; the sixth to eighth then go
    // in place.
    if (count == capacity_of(count, _flags & PARAMETERS_GROWABLE)) {
        check_count(size_t(count) + 1);
        const size_t capacity = std::max<size_t>(4, std::bit_ceil(size_t(count) + 1));
        _lists.parameters = joined<Parameter>(builder.arena(), _lists.parameters, count, nullptr, 0, capacity);
        _flags |= PARAMETERS_GROWABLE;
    }
    _lists.parameters[count] = {key, text};
    _lists.num_parameters = count + 1;
}

// The child is copied and the original destroyed with the argument, so pointers into it end here;
// use the returned reference instead. The argument must not be null.
XMLNode &XMLNode::append_child(std::unique_ptr<XMLNode> child) { return append_copy(*child); }

XMLNode &XMLNode::append_copy(const XMLNode &source)
{
    VKO_ASSERT(_type != TEXT, "[XMLNode] a text node has no children");
    XMLTreeBuilder builder(*this);
    XMLNode *copy = builder.new_node();
    copy->_flags |= source._flags & READ_ONLY;
    // The copy is complete before it is linked, so a node can be appended to itself: the copy
    // holds the children from before the call.
    copy->assign(source);
    const uint32_t count = _lists.num_children;
    if (count == capacity_of(count, _flags & CHILDREN_GROWABLE)) {
        check_count(size_t(count) + 1);
        const size_t capacity = std::max<size_t>(4, std::bit_ceil(size_t(count) + 1));
        _lists.children = joined<XMLNode *>(builder.arena(), _lists.children, count, nullptr, 0, capacity);
        _flags |= CHILDREN_GROWABLE;
    }
    _lists.children[count] = copy;
    _lists.num_children = count + 1;
    return *copy;
}

// Unlike append_copy, this sets the parent and makes the copied subtree take over this node's
// read-only state in place of the source's.
void XMLNode::add_child_copy(const XMLNode &source)
{
    XMLNode &copy = append_copy(source);
    copy._parent = this;
    copy.set_read_only(read_only());
}

void XMLNode::clear_children() { drop_children(); }

void XMLNode::set_document(XMLDocument *document)
{
    // Storing null in a node without an entry would change nothing, so no tree or entry is made
    // for it.
    if (document != nullptr || (_flags & HAS_EXTRA))
        tree().extra(*this).document = document;
}

XMLDocument *XMLNode::document() const
{
    // The flag comes first: without an entry there may be no tree, and at() would throw.
    return (_flags & HAS_EXTRA) ? _tree->extras.at(this).document : nullptr;
}

// A node without a macro yields a shared empty record, recognisable by its empty name, so callers
// need no null check.
const XMLMacro &XMLNode::macro() const
{
    static const XMLMacro empty;
    if (!(_flags & HAS_EXTRA))
        return empty;
    const XMLMacro *macro = _tree->extras.at(this).macro;
    return macro != nullptr ? *macro : empty;
}

const XMLText *XMLNode::find_parameter(idstring key) const
{
    for (const Parameter &parameter : parameters()) {
        if (parameter.key == key)
            return &parameter.value;
    }
    return nullptr;
}

std::string XMLNode::parameter_or(idstring key, const std::string &fallback) const
{
    const XMLText *value = find_parameter(key);
    return value ? value->str() : fallback;
}

idstring XMLNode::parameter_idstring(idstring key, idstring fallback) const
{
    const XMLText *value = find_parameter(key);
    return value ? idstring(value->str()) : fallback;
}

// Like the other read functions, it returns whether the parameter exists, not whether its value
// was valid. A missing one leaves out untouched, so callers can set a default first.
bool XMLNode::read_bool(bool &out, idstring key) const
{
    const XMLText *value = find_parameter(key);
    if (!value)
        return false;
    out = *value == XMLWords::get().true_word.c_str();
    return true;
}

bool XMLNode::read_int(int &out, idstring key) const
{
    const XMLText *value = find_parameter(key);
    if (!value)
        return false;
    out = text_to_int(value->c_str());
    return true;
}

bool XMLNode::read_color(DIColor &out, idstring key) const
{
    const XMLText *value = find_parameter(key);
    if (!value)
        return false;
    out = parse_color(value->c_str(), false);
    return true;
}

bool XMLNode::read_hex(uint32_t &out, idstring key) const
{
    const XMLText *value = find_parameter(key);
    if (!value)
        return false;
    scan_hex(value->c_str(), out);
    return true;
}

bool XMLNode::read_float(float &out, idstring key) const
{
    const XMLText *value = find_parameter(key);
    if (!value)
        return false;
    // atof reads a leading number and ignores the rest: "2.5x" gives 2.5, and text without a
    // number gives 0.
    out = static_cast<float>(std::atof(value->c_str()));
    return true;
}

bool XMLNode::read_vector3(Vector3 &out, idstring key) const
{
    const XMLText *value = find_parameter(key);
    if (!value)
        return false;
    // Components that are not given keep what out held before: "1 2" sets x and y and leaves z.
    std::sscanf(value->c_str(), "%f %f %f", &out.x, &out.y, &out.z);
    return true;
}

// Counts children of all kinds from zero. The null for an index out of range is also what ends the
// script loop in next_child.
XMLNode *XMLNode::child(int index) const
{
    const Children list = children();
    if (index < 0 || static_cast<size_t>(index) >= list.size())
        return nullptr;
    return list[static_cast<size_t>(index)];
}

// For a node that is not text, joins the texts of its descendants in document order: "x", an
// element holding "y", then "z" give "xyz".
std::string XMLNode::data() const
{
    if (_type == TEXT)
        return _text.str();
    std::string out;
    append_text(out);
    return out;
}

void XMLNode::append_text(std::string &out) const
{
    for (XMLNode *child : children(ELEMENTS_AND_TEXT)) {
        if (child->_type == TEXT)
            out.append(child->_text.view());
        else
            child->append_text(out);
    }
}

// The script side of nodes.
namespace {

// A member function of the node, called with the arguments a bound method
// of the node would get.
template <auto F> int on_node(lua_State *L, XMLNodeHandle &handle)
{
    // F belongs to XMLNode while scripts hold an XMLNodeHandle, so the call is passed on to the
    // handle's node.
    return script::MemberTraits<decltype(F)>::template call<F>(L, handle.node());
}

int script_parameter(lua_State *L, XMLNodeHandle &handle)
{
    const XMLText *value = handle.node()->find_parameter(script::Arg<idstring>::read(L, 2));
    if (value != nullptr)
        lua_pushlstring(L, value->data(), value->size());
    else
        lua_pushlstring(L, "", 0);
    return 1;
}

int script_parameter_map(lua_State *L, XMLNodeHandle &handle)
{
    luaL_checkstack(L, 3, "parameter table");
    lua_newtable(L);
    // With duplicate keys the later value overwrites the earlier one in the table, whereas
    // parameter() returns the first.
    for (const auto &[key, value] : handle.node()->parameters()) {
        lua_pushstring(L, key.c_str());
        lua_pushlstring(L, value.data(), value.size());
        lua_rawset(L, -3);
    }
    return 1;
}

int script_for_each(lua_State *L, XMLNodeHandle &handle)
{
    const idstring name = script::Arg<idstring>::read(L, 2);
    luaL_checktype(L, 3, LUA_TFUNCTION);
    // The function may let the document go; the node is looked at again
    // after every call.
    const WeakPointer<XMLNodeHandle> self(&handle);
    const int top = lua_gettop(L);
    for (size_t i = 0;; ++i) {
        XMLNodeHandle *current = self.get();
        if (current == nullptr)
            return luaL_error(L, "XMLNode:for_each: the node was deleted during the loop");
        // The list is fetched anew on each turn because the function may have changed it; only the
        // index carries over.
        const XMLNode::Children children = current->node()->children();
        if (i >= children.size())
            break;
        XMLNode *child = children[i];
        if (child->name() != name)
            continue;
        luaL_checkstack(L, 2, "for_each");
        lua_pushvalue(L, 3);
        child->push(L);
        lua_call(L, 1, LUA_MULTRET);
        // Drops whatever the function returned, so the stack does not grow from child to child.
        lua_settop(L, top);
    }
    return 0;
}

int script_child_vector(lua_State *L, XMLNodeHandle &handle)
{
    luaL_checkstack(L, 3, "child vector");
    lua_newtable(L);
    int key = 0;
    // The resulting table counts from one, as Lua lists do, while child() counts from zero.
    for (XMLNode *child : handle.node()->children(XMLNode::ELEMENT)) {
        child->push(L);
        lua_rawseti(L, -2, ++key);
    }
    return 1;
}

// The function of a generic for loop over a node's children: its upvalue
// is a handle of the node, its state the iterator value.
int next_child(lua_State *L)
{
    XMLNode *node = XMLNode::from_script(L, lua_upvalueindex(1));
    if (node == nullptr)
        return luaL_error(L, "XMLNodeIterator: the node it walks is gone");
    if (!XMLNodeIterator::is_value(L, 1))
        return luaL_error(L, "XMLNodeIterator: the loop state is not an iterator");
    // The loop's own copy is stepped in place.
    auto *fields = static_cast<XMLNodeIterator::Fields *>(lua_touserdata(L, 1));
    // The closure and the state are separate values that a script could combine wrongly; the key
    // ties the state to the node it was made for.
    if (fields->node_key != node->key())
        return luaL_error(L, "XMLNodeIterator: the iterator belongs to another node");
    const int count = node->num_children();
    // The index starts at -1. With two children the calls step it to 0, 1 and 2, where child()
    // gives null and the loop gets nil; it then stays at 2, so further calls return nil again.
    if (fields->index < count)
        ++fields->index;
    XMLNode *child = node->child(fields->index);
    if (child == nullptr)
        lua_pushnil(L);
    else
        child->push(L);
    return 1;
}

int script_children(lua_State *L, XMLNodeHandle &handle)
{
    luaL_checkstack(L, 3, "children");
    lua_pushvalue(L, 1);
    // The closure takes the node's handle from the stack as its upvalue, which next_child resolves
    // again at every step.
    lua_pushcclosure(L, &next_child, 1);
    XMLNodeIterator iterator;
    iterator.fields.node_key = handle.key();
    iterator.fields.index = -1;
    iterator.push(L);
    // A generic for takes these as its function and its state and passes the same state to each
    // call, which is why next_child can keep its position there.
    return 2;
}

} // namespace

void ScriptBinding<XMLNodeHandle>::methods(ScriptMethods<XMLNodeHandle> &m)
{
    // name() -> string ("#text" for a text node)
    m.custom<&on_node<&XMLNode::name>>("name");
    // has_parameter(name) -> boolean
    m.custom<&on_node<&XMLNode::has_parameter>>("has_parameter");
    // parameter(name) -> string ("" when missing)
    m.custom<&script_parameter>("parameter");
    // parameter_map() / parameters() -> {name = value}
    m.custom<&script_parameter_map>("parameter_map");
    m.custom<&script_parameter_map>("parameters");
    // for_each(name, function(child))
    m.custom<&script_for_each>("for_each");
    // child(index) -> XMLNode or nil (zero-based)
    m.custom<&on_node<&XMLNode::child>>("child");
    // num_children() -> number
    m.custom<&on_node<&XMLNode::num_children>>("num_children");
    // child_vector() -> {XMLNode, ...} (elements only)
    m.custom<&script_child_vector>("child_vector");
    // children() -> iterator function, XMLNodeIterator
    m.custom<&script_children>("children");
    // file() -> string
    m.custom<&on_node<&XMLNode::file>>("file");
    // line() -> number
    m.custom<&on_node<&XMLNode::line>>("line");
    // data() -> string
    m.custom<&on_node<&XMLNode::data>>("data");
}

const script::ValueTypeEntry<XMLNodeIterator> xml_node_iterator_entry;

// Scripts have nothing to call on the iterator; it only carries the position for next_child.
void ScriptBinding<XMLNodeIterator>::methods(ScriptMethods<XMLNodeIterator> &) {}

} // namespace vko
