#include "veskox/config/node.h"

#include "veskox/script/var.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"
#include "veskox/utility/text.h"
#include "veskox/xml/xmldocument.h"
#include "veskox/xml/xmlnode.h"

#include "lauxlib.h"
#include "lua.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <sstream>

namespace vko {

namespace {

bool is_c_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Texts of plain decimal numbers only: digits, signs, points and spaces.
// There the C library's readers (atof, strtof, scanf's %f, a stream's >>)
// all take what from_chars takes after the spaces and a plus sign, and
// from_chars rounds as they do; it needs no locale and no stream.
bool is_plain_decimal(const std::string &text)
{
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || c == '.' || c == '+' || c == '-' || is_c_space(c)))
            return false;
    }
    return true;
}

// Reads up to count numbers of a plain decimal text one after another, as
// strtof (strtod for double) would from where the last one ended. Answers
// how many were read, or -1 for a number beyond the type's range, whose
// reading (infinity, a denormal, an error flag) is left to the library.
template <class T> int read_plain_numbers(const std::string &text, T *out, int count)
{
    const char *p = text.data();
    const char *const end = p + text.size();
    int read = 0;
    for (; read < count; ++read) {
        while (p != end && is_c_space(*p))
            ++p;
        const char *digits = p != end && *p == '+' ? p + 1 : p; // from_chars takes no plus sign
        if (digits != p && digits != end && (*digits == '-' || *digits == '+'))
            break; // a second sign: no number, for the library as well
        T value{};
        const std::from_chars_result result = std::from_chars(digits, end, value);
        if (result.ec == std::errc::result_out_of_range)
            return -1;
        if (result.ec != std::errc()) // no number here: the library stops at the same place
            break;
        out[read] = value;
        p = result.ptr;
    }
    return read;
}

// Reads up to count numbers as "%f %f ..." would, for plain decimal texts
// only: there scanf takes the numbers strtof does. Anything else (exponents,
// words, hex) is left to scanf itself: false, nothing written.
bool read_plain_floats(const std::string &text, float *out, int count)
{
    if (!is_plain_decimal(text))
        return false;
    float values[4];
    const int read = read_plain_numbers(text, values, count);
    if (read < 0)
        return false;
    std::copy(values, values + read, out);
    return true;
}

const std::string &empty_text()
{
    static const std::string empty;
    return empty;
}

// Whether the node lies anywhere below `root`.
bool lies_below(const Node &root, const Node *node)
{
    const std::vector<Node> &children = root.children();
    if (children.empty())
        return false;
    if (node >= children.data() && node < children.data() + children.size())
        return true;
    for (const Node &child : children) {
        if (lies_below(child, node))
            return true;
    }
    return false;
}

// The typed reads: convert a present value, leave the output alone otherwise.
template <class Convert> bool read_present(const std::string *value, Convert &&convert)
{
    if (value == nullptr)
        return false;
    convert(*value);
    return true;
}

} // namespace

Node::Node(const Node &source)
    : ScriptReferenceBase(source), ScriptReference<Node>(source), _name(source._name),
      _parameters(source._parameters), _data(source._data), _children(source._children)
{
}

Node &Node::operator=(const Node &source)
{
    if (&source == this)
        return *this;
    // Assigning from our own subtree would free the source midway, and from
    // an ancestor would read our children while they are being replaced.
    if (lies_below(*this, &source) || lies_below(source, this)) {
        const Node copy(source);
        return *this = copy;
    }
    _name = source._name;
    _parameters = source._parameters;
    _data = source._data;
    _children = source._children;
    return *this;
}

Node::~Node()
{
    _children.clear();
}

void Node::on_last_reference()
{
    if (_owned_by_script)
        delete this;
}

const std::string *Node::find(idstring key) const
{
    for (const Parameter &parameter : _parameters) {
        if (parameter.key == key)
            return &parameter.value;
    }
    return nullptr;
}

const std::string &Node::parameter_ref(idstring key) const
{
    const std::string *value = find(key);
    return value != nullptr ? *value : empty_text();
}

idstring Node::parameter_idstring(idstring key) const
{
    const std::string *value = find(key);
    return value != nullptr ? idstring(*value) : idstring();
}

void Node::set_parameter(idstring key, const std::string &value)
{
    for (Parameter &parameter : _parameters) {
        if (parameter.key == key) {
            parameter.value = value;
            return;
        }
    }
    _parameters.push_back({key, value});
}

void Node::clear_parameter(idstring key)
{
    for (auto it = _parameters.begin(); it != _parameters.end(); ++it) {
        if (it->key == key) {
            _parameters.erase(it);
            return;
        }
    }
}

idstring Node::parameter_key(size_t index) const
{
    VKO_ASSERT(index < _parameters.size(), "[Node] parameter index " << index << " out of range");
    return _parameters[index].key;
}

const std::string &Node::parameter_value(size_t index) const
{
    VKO_ASSERT(index < _parameters.size(), "[Node] parameter index " << index << " out of range");
    return _parameters[index].value;
}

bool Node::read_bool(bool &out, idstring key) const
{
    return read_present(find(key), [&](const std::string &v) { out = std::strcmp(v.c_str(), "true") == 0; });
}

bool Node::read_int(int32_t &out, idstring key) const
{
    return read_present(find(key), [&](const std::string &v) { out = text_to_int(v.c_str()); });
}

bool Node::read_float(float &out, idstring key) const
{
    return read_present(find(key), [&](const std::string &v) {
        double value = 0.0; // atof's answer without a number
        if (!is_plain_decimal(v) || read_plain_numbers(v, &value, 1) < 0)
            value = std::atof(v.c_str());
        out = static_cast<float>(value); // rounded twice, as atof's double is
    });
}

bool Node::read_idstring(idstring &out, idstring key) const
{
    return read_present(find(key), [&](const std::string &v) { out = idstring(v); });
}

bool Node::read_string(std::string &out, idstring key) const
{
    return read_present(find(key), [&](const std::string &v) { out = v; });
}

bool Node::read_vector3(Vector3 &out, idstring key) const
{
    return read_present(find(key), [&](const std::string &v) {
        float xyz[3] = {out.x, out.y, out.z};
        if (read_plain_floats(v, xyz, 3)) {
            out.x = xyz[0];
            out.y = xyz[1];
            out.z = xyz[2];
            return;
        }
        std::sscanf(v.c_str(), "%f %f %f", &out.x, &out.y, &out.z);
    });
}

bool Node::read_rotation(GQuat &out, idstring key) const
{
    const std::string *value = find(key);
    if (value == nullptr)
        return false;
    float x = 0.0f, y = 0.0f, z = 0.0f, degrees = 0.0f;
    std::sscanf(value->c_str(), "%f %f %f %f", &x, &y, &z, &degrees);
    const float half = degrees * 0.017453292f * 0.5f;
    const float s = std::sin(half);
    out = GQuat(x * s, y * s, z * s, std::cos(half));
    return true;
}

bool Node::read_range(float &first, float &second, idstring key) const
{
    const std::string *value = find(key);
    if (value == nullptr)
        return false;
    float pair[2];
    const int read = is_plain_decimal(*value) ? read_plain_numbers(*value, pair, 2) : -1;
    if (read >= 0) { // as the stream below reads plain decimal texts
        if (read > 0)
            first = pair[0];
        second = read == 2 ? pair[1] : first;
        return true;
    }
    // One stream a thread, reset for each value: making a stream costs more than reading two numbers.
    thread_local std::istringstream in;
    in.clear();
    in.str(*value);
    float a = first, b = 0.0f;
    const bool got_first = static_cast<bool>(in >> a);
    if (got_first)
        first = a;
    if (!got_first || !(in >> b))
        second = first;
    else
        second = b;
    return true;
}

bool Node::read_enum(int32_t &out, idstring key, const idstring *names, const int32_t *values) const
{
    const std::string *value = find(key);
    if (value == nullptr)
        return false;
    const idstring wanted(*value);
    for (size_t i = 0;; ++i) {
        if (names[i] == wanted) {
            out = values[i];
            return true;
        }
        if (names[i] == idstring()) {
            ERR << "[xml_parameter] No such parameter p=" << *value << " for node " << _name.c_str() << "\n";
            return false;
        }
    }
}

bool Node::require_parameter(idstring key) const
{
    if (find(key) != nullptr)
        return true;
    ERR << "[XML] Required parameter " << key.c_str() << " is missing from node " << _name.c_str() << "\n";
    return false;
}

Node &Node::child(size_t index)
{
    VKO_ASSERT(index < _children.size(), "[Node] child index " << index << " out of range");
    return _children[index];
}

const Node &Node::child(size_t index) const
{
    VKO_ASSERT(index < _children.size(), "[Node] child index " << index << " out of range");
    return _children[index];
}

Node &Node::make_child(idstring name)
{
    _children.emplace_back(name, false);
    return _children.back();
}

Node &Node::make_child_at(idstring name, size_t index)
{
    VKO_ASSERT(index <= _children.size(), "[Node] child index " << index << " out of range");
    return *_children.insert(_children.begin() + static_cast<ptrdiff_t>(index), Node(name, false));
}

Node &Node::add_child(const Node &node)
{
    // Copied first: the argument may be this node or lie below it.
    Node copy(node);
    _children.push_back(copy);
    return _children.back();
}

Node &Node::insert_child_at(const Node &node, size_t index)
{
    VKO_ASSERT(index <= _children.size(), "[Node] child index " << index << " out of range");
    Node copy(node);
    return *_children.insert(_children.begin() + static_cast<ptrdiff_t>(index), copy);
}

size_t Node::index_of_child(const Node &child) const
{
    const Node *first = _children.data();
    VKO_ASSERT(!_children.empty() && &child >= first && &child < first + _children.size(),
               "[Node] the node is not a child of " << _name.c_str());
    return static_cast<size_t>(&child - first);
}

void Node::remove_child_at(size_t index)
{
    VKO_ASSERT(index < _children.size(), "[Node] child index " << index << " out of range");
    _children.erase(_children.begin() + static_cast<ptrdiff_t>(index));
}

void Node::copy_from(const XMLNode &source)
{
    _name = source.name();
    for (const auto &[key, value] : source.parameters())
        set_parameter(key, value);
    for (XMLNode *child : source.children(XMLNode::ELEMENT))
        make_child(child->name()).copy_from(*child);
}

bool Node::load_document(Node &node, const std::string &path)
{
    XMLDocument document;
    bool parsed = false;
    try {
        parsed = document.parse_from_file(path, 0);
    } catch (const std::exception &error) {
        ERR << "[XMLDocument]" << error.what() << std::endl;
    }
    if (parsed)
        node.copy_from(document);
    return parsed;
}

Variant variant_from_text(const std::string &text, int kind)
{
    if (kind == 0) {
        if (text == "true" || text == "false")
            kind = 1;
        else if (text == "0" || std::atof(text.c_str()) != 0.0)
            kind = 3;
        else
            kind = 4;
    }
    switch (kind) {
    case 1:
        return Variant::boolean(text == "true");
    case 2:
        return Variant::integer(text_to_int(text.c_str()));
    case 3:
        return Variant(static_cast<float>(std::atof(text.c_str())));
    case 4:
        return Variant(text);
    default:
        return Variant();
    }
}

Variant variant_from_typed_text(const std::string &text, idstring type_name)
{
    const std::string name = type_name.s();
    int kind = 0;
    if (name == "bool" || name == "boolean")
        kind = 1;
    else if (name == "int" || name == "integer")
        kind = 2;
    else if (name == "float" || name == "number")
        kind = 3;
    else if (name == "string")
        kind = 4;
    return variant_from_text(text, kind);
}

// The script side of nodes.
namespace {

// Names and keys: a string or a number; anything else is the empty name.
idstring name_arg(lua_State *L, int index) { return ScriptVar(L, index).to_idstring(); }

std::string text_arg(lua_State *L, int index) { return script::arg_string(L, index); }

// Index arguments: truncated toward zero; strings holding numbers count.
size_t index_arg(lua_State *L, int index, size_t count, const char *method)
{
    const double number = std::trunc(static_cast<double>(lua_tonumber(L, index)));
    if (!(number >= 0.0 && number < static_cast<double>(count)))
        luaL_error(L, "Node:%s: index %f out of range (0 to %d)", method, number, static_cast<int>(count) - 1);
    return static_cast<size_t>(number);
}

Node &node_arg(lua_State *L, int index, const char *method)
{
    Node *node = script::resolve<Node>(L, index);
    if (node == nullptr)
        luaL_error(L, "Node:%s: argument %d is not a live Node", method, index - 1);
    return *node;
}

// A fresh node that the script owns: it goes with its last handle.
int push_owned(lua_State *L, std::unique_ptr<Node> node)
{
    node->push(L);
    node.release();
    return 1;
}

int script_new(lua_State *L)
{
    // Argument 1 is the class table itself.
    const int type = lua_type(L, 2);
    const idstring name = type == LUA_TSTRING || type == LUA_TNUMBER ? name_arg(L, 2) : idstring();
    return push_owned(L, std::make_unique<Node>(name, true));
}

int script_from_xml(lua_State *L)
{
    // Called on the class table: Node.from_xml(text) or Node:from_xml(text).
    const int index = lua_istable(L, 1) ? 2 : 1;
    const std::string text = text_arg(L, index);
    auto node = std::make_unique<Node>(idstring(), true);
    Node::parse(*node, text);
    return push_owned(L, std::move(node));
}

int script_name(lua_State *L, Node &node)
{
    lua_pushstring(L, node.name().c_str());
    return 1;
}

int script_data(lua_State *L, Node &node)
{
    lua_pushlstring(L, node.data().data(), node.data().size());
    return 1;
}

int script_has_parameter(lua_State *L, Node &node)
{
    lua_pushboolean(L, node.has_parameter(name_arg(L, 2)));
    return 1;
}

int script_parameter(lua_State *L, Node &node)
{
    const idstring key = name_arg(L, 2);
    if (!node.has_parameter(key)) {
        lua_pushnil(L);
        return 1;
    }
    const std::string &value = node.parameter_ref(key);
    lua_pushlstring(L, value.data(), value.size());
    return 1;
}

int script_num_parameters(lua_State *L, Node &node)
{
    lua_pushnumber(L, static_cast<lua_Number>(node.num_parameters()));
    return 1;
}

int script_parameter_key(lua_State *L, Node &node)
{
    lua_pushstring(L, node.parameter_key(index_arg(L, 2, node.num_parameters(), "parameter_key")).c_str());
    return 1;
}

int script_parameter_value(lua_State *L, Node &node)
{
    const std::string &value = node.parameter_value(index_arg(L, 2, node.num_parameters(), "parameter_value"));
    lua_pushlstring(L, value.data(), value.size());
    return 1;
}

int script_num_children(lua_State *L, Node &node)
{
    lua_pushnumber(L, static_cast<lua_Number>(node.num_children()));
    return 1;
}

int script_child(lua_State *L, Node &node)
{
    node.child(index_arg(L, 2, node.num_children(), "child")).push(L);
    return 1;
}

int script_parameters(lua_State *L, Node &node)
{
    luaL_checkstack(L, 3, "parameter table");
    lua_newtable(L);
    for (const Node::Parameter &parameter : node.parameters()) {
        lua_pushstring(L, parameter.key.c_str());
        lua_pushlstring(L, parameter.value.data(), parameter.value.size());
        lua_rawset(L, -3);
    }
    return 1;
}

int script_keys(lua_State *L, Node &node)
{
    luaL_checkstack(L, 2, "key list");
    lua_newtable(L);
    int position = 0;
    for (const Node::Parameter &parameter : node.parameters()) {
        lua_pushstring(L, parameter.key.c_str());
        lua_rawseti(L, -2, ++position);
    }
    return 1;
}

// The loop function of `children`: upvalue 1 a handle of the node, upvalue 2
// the next index. The count is read at every call, so children added during
// the loop are visited.
int next_child(lua_State *L)
{
    Node *node = script::resolve<Node>(L, lua_upvalueindex(1));
    if (node == nullptr)
        return luaL_error(L, "Node:children: the node it walks is gone");
    const lua_Number index = lua_tonumber(L, lua_upvalueindex(2));
    lua_pushnumber(L, index + 1);
    lua_replace(L, lua_upvalueindex(2));
    if (!(index >= 0 && index < static_cast<lua_Number>(node->num_children())))
        return 0;
    node->child(static_cast<size_t>(index)).push(L);
    return 1;
}

int script_children(lua_State *L, Node &)
{
    luaL_checkstack(L, 3, "children");
    lua_pushvalue(L, 1);
    lua_pushnumber(L, 0);
    lua_pushcclosure(L, &next_child, 2);
    return 1;
}

int script_copy(lua_State *L, Node &node)
{
    // Assigned rather than copy-constructed: a copy starts engine-owned.
    auto owned = std::make_unique<Node>(idstring(), true);
    *owned = node;
    return push_owned(L, std::move(owned));
}

int script_set_name(lua_State *L, Node &node)
{
    node.set_name(name_arg(L, 2));
    return 0;
}

int script_set_data(lua_State *L, Node &node)
{
    node.set_data(text_arg(L, 2));
    return 0;
}

int script_set_parameter(lua_State *L, Node &node)
{
    const idstring key = name_arg(L, 2);
    node.set_parameter(key, text_arg(L, 3));
    return 0;
}

int script_clear_parameter(lua_State *L, Node &node)
{
    node.clear_parameter(name_arg(L, 2));
    return 0;
}

int script_make_child(lua_State *L, Node &node)
{
    node.make_child(name_arg(L, 2)).push(L);
    return 1;
}

int script_make_child_at(lua_State *L, Node &node)
{
    const idstring name = name_arg(L, 2);
    node.make_child_at(name, index_arg(L, 3, node.num_children() + 1, "make_child_at")).push(L);
    return 1;
}

int script_add_child(lua_State *L, Node &node)
{
    node.add_child(node_arg(L, 2, "add_child")).push(L);
    return 1;
}

int script_index_of_child(lua_State *L, Node &node)
{
    const Node &child = node_arg(L, 2, "index_of_child");
    const Node *first = node.children().data();
    if (node.children().empty() || &child < first || &child >= first + node.num_children())
        return luaL_error(L, "Node:index_of_child: the node is not a child of %s", node.name().c_str());
    lua_pushnumber(L, static_cast<lua_Number>(node.index_of_child(child)));
    return 1;
}

int script_insert_child_at(lua_State *L, Node &node)
{
    const Node &source = node_arg(L, 2, "insert_child_at");
    node.insert_child_at(source, index_arg(L, 3, node.num_children() + 1, "insert_child_at")).push(L);
    return 1;
}

int script_remove_child_at(lua_State *L, Node &node)
{
    node.remove_child_at(index_arg(L, 2, node.num_children(), "remove_child_at"));
    return 0;
}

int script_read_xml(lua_State *L, Node &node)
{
    Node::parse(node, text_arg(L, 2));
    return 0;
}

int script_to_xml(lua_State *L, Node &node)
{
    const std::string text = node.to_xml();
    lua_pushlstring(L, text.data(), text.size());
    return 1;
}

// Unlike the methods, it answers for a handle whose node is gone.
int script_tostring(lua_State *L)
{
    Node *node = script::resolve<Node>(L, 1);
    if (node == nullptr) {
        lua_pushliteral(L, "[Node NULL]");
        return 1;
    }
    return script_to_xml(L, *node);
}

int script_line_number(lua_State *L, Node &)
{
    lua_pushnumber(L, 0);
    return 1;
}

} // namespace

void ScriptBinding<Node>::methods(ScriptMethods<Node> &m)
{
    // name() -> string
    m.custom<&script_name>("name");
    // data() -> string
    m.custom<&script_data>("data");
    // has_parameter(key) -> boolean
    m.custom<&script_has_parameter>("has_parameter");
    // parameter(key) -> string, nil when absent
    m.custom<&script_parameter>("parameter");
    // num_parameters() -> number
    m.custom<&script_num_parameters>("num_parameters");
    // parameter_key(index) -> string; indices from 0, out of range an error
    m.custom<&script_parameter_key>("parameter_key");
    // parameter_value(index) -> string
    m.custom<&script_parameter_value>("parameter_value");
    // num_children() -> number
    m.custom<&script_num_children>("num_children");
    // child(index) -> Node
    m.custom<&script_child>("child");
    // parameters() / parameter_map() -> {key = value}
    m.custom<&script_parameters>("parameters");
    m.custom<&script_parameters>("parameter_map");
    // keys() -> {key, ...} in order
    m.custom<&script_keys>("keys");
    // children() -> iterator over the child Nodes
    m.custom<&script_children>("children");
    // copy() -> a new Node the script owns
    m.custom<&script_copy>("copy");
    // set_name(name)
    m.custom<&script_set_name>("set_name");
    // set_data(text)
    m.custom<&script_set_data>("set_data");
    // set_parameter(key, value)
    m.custom<&script_set_parameter>("set_parameter");
    // clear_parameter(key)
    m.custom<&script_clear_parameter>("clear_parameter");
    // make_child(name) -> Node, appended
    m.custom<&script_make_child>("make_child");
    // make_child_at(name, index) -> Node
    m.custom<&script_make_child_at>("make_child_at");
    // add_child(Node) -> Node, a copy appended
    m.custom<&script_add_child>("add_child");
    // index_of_child(Node) -> number; not a child is an error
    m.custom<&script_index_of_child>("index_of_child");
    // insert_child_at(Node, index) -> Node, a copy inserted
    m.custom<&script_insert_child_at>("insert_child_at");
    // remove_child_at(index)
    m.custom<&script_remove_child_at>("remove_child_at");
    // to_xml() -> string
    m.custom<&script_to_xml>("to_xml");
    // tostring(node) / node:tostring() -> the XML text, "[Node NULL]" once the node is gone
    m.set("__tostring", &script_tostring);
    m.set("tostring", &script_tostring);
    // read_xml(text): replaces the node with what the text holds
    m.custom<&script_read_xml>("read_xml");
    // line_number() -> 0
    m.custom<&script_line_number>("line_number");
    // Node.from_xml(text) -> Node
    m.set("from_xml", &script_from_xml);

    // Node([name]) -> Node: calling the class table makes a node
    m.constructor(&script_new);
}

} // namespace vko
