#pragma once

// The configuration tree: a named element with ordered text parameters, one
// data text and child elements held by value. Databases and settings loaders
// read their values from it; scripts see it as the class Node.

#include "veskox/collections/symboltable.h"
#include "veskox/script/scriptclass.h"
#include "veskox/script/scriptreference.h"
#include "veskox/script/variant.h"
#include "veskox/math/quaternion.h"
#include "veskox/math/vector3.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vko {

class Node;
class XMLNode;
VKO_SCRIPT_CLASS(Node, "Node", NoScriptBase);

class Node : public ScriptReferenceBase, public ScriptReference<Node> {
public:
    static constexpr uint32_t TYPE_ID = 0x6C3A6944;
    VKO_SCRIPT_OBJECT(Node, push_new_handle)

    struct Parameter {
        idstring key;
        std::string value;
    };

    Node() = default;
    Node(idstring name, bool owned_by_script) : _owned_by_script(owned_by_script), _name(name) {}
    // A copy is a node of its own: new script identity, never script-owned.
    Node(const Node &source);
    // Takes the content only; identity and ownership stay.
    Node &operator=(const Node &source);
    ~Node() override;

    // A node created for a script goes with its last handle.
    void on_last_reference() override;

    bool owned_by_script() const { return _owned_by_script; }
    idstring name() const { return _name; }
    void set_name(idstring name) { _name = name; }
    const std::string &data() const { return _data; }
    void set_data(std::string data) { _data = std::move(data); }

    // Lookups find the first record with the key, compared by identity.
    bool has_parameter(idstring key) const { return find(key) != nullptr; }
    // The shared empty text when absent.
    const std::string &parameter_ref(idstring key) const;
    idstring parameter_idstring(idstring key) const;
    void set_parameter(idstring key, const std::string &value);
    void set_parameter(idstring key, idstring value) { set_parameter(key, value.s()); }
    void clear_parameter(idstring key);
    size_t num_parameters() const { return _parameters.size(); }
    idstring parameter_key(size_t index) const;
    const std::string &parameter_value(size_t index) const;
    const std::vector<Parameter> &parameters() const { return _parameters; }

    // Each answers false when the key is absent and leaves `out` alone.
    // Only the exact text "true" reads as true.
    bool read_bool(bool &out, idstring key) const;
    bool read_int(int32_t &out, idstring key) const;
    bool read_float(float &out, idstring key) const;
    bool read_idstring(idstring &out, idstring key) const;
    bool read_string(std::string &out, idstring key) const;
    // Components the text does not supply keep their values.
    bool read_vector3(Vector3 &out, idstring key) const;
    // "x y z degrees"; the axis is not normalised.
    bool read_rotation(GQuat &out, idstring key) const;
    // One number gives (a, a).
    bool read_range(float &first, float &second, idstring key) const;
    // names ends with the empty idstring; values has one more entry for it.
    bool read_enum(int32_t &out, idstring key, const idstring *names, const int32_t *values) const;
    // Logs on "ERR" when the parameter is missing.
    bool require_parameter(idstring key) const;

    // Children are stored by value: growing or editing the sequence moves or
    // shifts them, so references into it last only until the next change.
    // Indices outside the sequence raise an engine error.
    size_t num_children() const { return _children.size(); }
    Node &child(size_t index);
    const Node &child(size_t index) const;
    Node &make_child(idstring name);
    Node &make_child_at(idstring name, size_t index);
    Node &add_child(const Node &node);
    Node &insert_child_at(const Node &node, size_t index);
    size_t index_of_child(const Node &child) const;
    void remove_child_at(size_t index);
    const std::vector<Node> &children() const { return _children; }

    // Name, parameters (set one by one) and element children; text is not
    // copied.
    void copy_from(const XMLNode &source);
    // A data file read as an XMLDocument (its compiled form when current,
    // macros and includes) and copied in. False when the file is missing or
    // does not parse; a parse error goes to "ERR" as the document writes it
    // with its throw switch cleared, whatever the switch.
    static bool load_document(Node &node, const std::string &path);

    // The configuration XML reader (config/xmlparse.cpp).
    static void parse(Node &node, const std::string &text);
    static void parse_file(Node &node, const std::string &file_name);
    // The same, answering false instead of raising when the file cannot be
    // opened; a file that does not parse still raises.
    static bool parse_file_if_present(Node &node, const std::string &file_name);
    // The configuration XML writer (config/xmlwrite.cpp); no declaration.
    std::string to_xml() const;

private:
    friend struct XMLReadPass;

    const std::string *find(idstring key) const;

    bool _owned_by_script = false;
    idstring _name;
    std::vector<Parameter> _parameters;
    std::string _data;
    std::vector<Node> _children;
};

// Script values from parameter texts. Kind 0 guesses boolean, number or
// string from the text; 1 to 4 are boolean, integer, number and string.
Variant variant_from_text(const std::string &text, int kind);
// The kind from a type name such as "int" or "string"; other names guess.
Variant variant_from_typed_text(const std::string &text, idstring type_name);

} // namespace vko
