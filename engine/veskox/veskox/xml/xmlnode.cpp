#include "veskox/xml/xmlnode.h"

#include "veskox/utility/text.h"
#include "veskox/xml/xmldocument.h"

#include "lauxlib.h"
#include "lua.h"

#include <cstdlib>

namespace vko {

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

XMLNode::ChildIterator::ChildIterator(const Children *children, size_t start, int mask, const XMLNode *node)
    : _children(children), _position(start), _mask(mask), _node(node)
{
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
    while (!at_end() && ((*_children)[_position]->type() & _mask) == 0)
        ++_position;
}

bool XMLNode::ChildIterator::operator==(const ChildIterator &other) const
{
    if (_node != other._node)
        return false;
    if (at_end() || other.at_end())
        return at_end() && other.at_end();
    return _position == other._position;
}

XMLNode::XMLNode() = default;

XMLNode::XMLNode(const XMLNode &source) : ScriptReferenceBase(), ScriptReference<XMLNode>()
{
    _read_only = source._read_only;
    assign(source);
}

XMLNode::~XMLNode() = default;

void XMLNode::on_last_reference()
{
    if (_document != nullptr)
        delete _document;
}

void XMLNode::assign(const XMLNode &source)
{
    if (&source == this)
        return;
    _type = source._type;
    _name = source._name;
    _parameters = source._parameters;
    _read_only = source._read_only;
    _data = source._data;
    _line = source._line;
    _file = source._file;
    // The definition goes with the node: a copied macro node without it
    // would carry an empty name into the binary form and into includes.
    _macro = source._macro ? std::make_unique<XMLMacro>(*source._macro) : nullptr;
    _children.clear();
    _children.reserve(source._children.size());
    for (const auto &child : source._children) {
        _children.push_back(std::make_unique<XMLNode>(*child));
        _children.back()->_parent = this;
    }
}

void XMLNode::clear()
{
    if (_read_only)
        return;
    _children.clear();
    _type = NONE;
    _name = idstring();
    _data.clear();
    _parameters.clear();
}

void XMLNode::make_text(std::string text)
{
    _type = TEXT;
    _name = idstring();
    _parameters.clear();
    _data = std::move(text);
    _children.clear();
}

void XMLNode::make_macro(const XMLMacro &macro)
{
    _type = MACRO;
    _macro = std::make_unique<XMLMacro>(macro);
}

void XMLNode::make_element(idstring name)
{
    _type = ELEMENT;
    _name = name;
    _data.clear();
    _parameters.clear();
    _children.clear();
}

void XMLNode::set_name(idstring name)
{
    if (!_read_only)
        _name = name;
}

void XMLNode::set_read_only(bool read_only)
{
    _read_only = read_only;
    for (const auto &child : _children)
        child->set_read_only(read_only);
}

void XMLNode::add_child_copy(const XMLNode &source)
{
    auto copy = std::make_unique<XMLNode>(source);
    copy->_parent = this;
    copy->set_read_only(_read_only);
    _children.push_back(std::move(copy));
}

void XMLNode::clear_children() { _children.clear(); }

idstring XMLNode::name() const { return _type == TEXT ? XMLWords::get().text : _name; }

const XMLMacro &XMLNode::macro() const
{
    static const XMLMacro empty;
    return _macro ? *_macro : empty;
}

const std::string *XMLNode::find_parameter(idstring key) const
{
    for (const auto &parameter : _parameters) {
        if (parameter.first == key)
            return &parameter.second;
    }
    return nullptr;
}

bool XMLNode::has_parameter(idstring key) const { return find_parameter(key) != nullptr; }

std::string XMLNode::parameter_or(idstring key, const std::string &fallback) const
{
    const std::string *value = find_parameter(key);
    return value ? *value : fallback;
}

idstring XMLNode::parameter_idstring(idstring key, idstring fallback) const
{
    const std::string *value = find_parameter(key);
    return value ? idstring(*value) : fallback;
}

bool XMLNode::read_bool(bool &out, idstring key) const
{
    const std::string *value = find_parameter(key);
    if (!value)
        return false;
    out = *value == XMLWords::get().true_word.c_str();
    return true;
}

bool XMLNode::read_int(int &out, idstring key) const
{
    const std::string *value = find_parameter(key);
    if (!value)
        return false;
    out = text_to_int(value->c_str());
    return true;
}

bool XMLNode::read_float(float &out, idstring key) const
{
    const std::string *value = find_parameter(key);
    if (!value)
        return false;
    out = static_cast<float>(std::atof(value->c_str()));
    return true;
}

XMLNode *XMLNode::child(int index) const
{
    if (index < 0 || static_cast<size_t>(index) >= _children.size())
        return nullptr;
    return _children[static_cast<size_t>(index)].get();
}

std::string XMLNode::data() const
{
    if (_type == TEXT)
        return _data;
    std::string out;
    append_text(out);
    return out;
}

void XMLNode::append_text(std::string &out) const
{
    for (XMLNode *child : children(ELEMENTS_AND_TEXT)) {
        if (child->_type == TEXT)
            out += child->_data;
        else
            child->append_text(out);
    }
}

// The script side of nodes.
namespace {

int script_parameter(lua_State *L, XMLNode &node)
{
    const std::string value = node.parameter_or(script::Arg<idstring>::read(L, 2), std::string());
    lua_pushlstring(L, value.data(), value.size());
    return 1;
}

int script_parameter_map(lua_State *L, XMLNode &node)
{
    luaL_checkstack(L, 3, "parameter table");
    lua_newtable(L);
    for (const auto &[key, value] : node.parameters()) {
        lua_pushstring(L, key.c_str());
        lua_pushlstring(L, value.data(), value.size());
        lua_rawset(L, -3);
    }
    return 1;
}

int script_for_each(lua_State *L, XMLNode &node)
{
    const idstring name = script::Arg<idstring>::read(L, 2);
    luaL_checktype(L, 3, LUA_TFUNCTION);
    // The function may let the document go; the node is looked at again
    // after every call.
    const WeakPointer<XMLNode> self(&node);
    const int top = lua_gettop(L);
    for (size_t i = 0;; ++i) {
        XMLNode *current = self.get();
        if (current == nullptr)
            return luaL_error(L, "XMLNode:for_each: the node was deleted during the loop");
        if (i >= current->children().size())
            break;
        XMLNode *child = current->children()[i].get();
        if (child->name() != name)
            continue;
        luaL_checkstack(L, 2, "for_each");
        lua_pushvalue(L, 3);
        child->push(L);
        lua_call(L, 1, LUA_MULTRET);
        lua_settop(L, top);
    }
    return 0;
}

int script_child_vector(lua_State *L, XMLNode &node)
{
    luaL_checkstack(L, 3, "child vector");
    lua_newtable(L);
    int key = 0;
    for (XMLNode *child : node.children(XMLNode::ELEMENT)) {
        child->push(L);
        lua_rawseti(L, -2, ++key);
    }
    return 1;
}

// The function of a generic for loop over a node's children: its upvalue
// is a handle of the node, its state the iterator value.
int next_child(lua_State *L)
{
    XMLNode *node = script::resolve<XMLNode>(L, lua_upvalueindex(1));
    if (node == nullptr)
        return luaL_error(L, "XMLNodeIterator: the node it walks is gone");
    if (!XMLNodeIterator::is_value(L, 1))
        return luaL_error(L, "XMLNodeIterator: the loop state is not an iterator");
    // The loop's own copy is stepped in place.
    auto *fields = static_cast<XMLNodeIterator::Fields *>(lua_touserdata(L, 1));
    if (fields->node_key != node->key())
        return luaL_error(L, "XMLNodeIterator: the iterator belongs to another node");
    const int count = node->num_children();
    if (fields->index < count)
        ++fields->index;
    XMLNode *child = node->child(fields->index);
    if (child == nullptr)
        lua_pushnil(L);
    else
        child->push(L);
    return 1;
}

int script_children(lua_State *L, XMLNode &node)
{
    luaL_checkstack(L, 3, "children");
    lua_pushvalue(L, 1);
    lua_pushcclosure(L, &next_child, 1);
    XMLNodeIterator iterator;
    iterator.fields.node_key = node.key();
    iterator.fields.index = -1;
    iterator.push(L);
    return 2;
}

} // namespace

void ScriptBinding<XMLNode>::methods(ScriptMethods<XMLNode> &m)
{
    m.method<&XMLNode::name>("name");
    m.method<&XMLNode::has_parameter>("has_parameter");
    m.custom<&script_parameter>("parameter");
    m.custom<&script_parameter_map>("parameter_map");
    m.custom<&script_parameter_map>("parameters");
    m.custom<&script_for_each>("for_each");
    m.method<&XMLNode::child>("child");
    m.method<&XMLNode::num_children>("num_children");
    m.custom<&script_child_vector>("child_vector");
    m.custom<&script_children>("children");
    m.method<&XMLNode::file>("file");
    m.method<&XMLNode::line>("line");
    m.method<&XMLNode::data>("data");
}

void ScriptBinding<XMLNodeIterator>::methods(ScriptMethods<XMLNodeIterator> &) {}

} // namespace vko
