/*
 * Turns the XML of a shader input declaration into typed variable records and vertex channels. For
 * each "variable" child, read first settles the kind from the "type" attribute, then builds the
 * settings object that fits it and stores the two together. Vertex declarations are handed on to
 * their own reader, which appends to the same channel list.
 */
#include "veskox/device/shaderinputdeclaration.h"

#include "veskox/xml/xmlnode.h"

#include <string>

namespace vko {

namespace {

struct Words {
    idstring variable{"variable"}, vertex_declaration{"vertex_declaration"}, type{"type"}, name{"name"},
        ui_name{"ui_name"}, ui_type{"ui_type"}, expects_gamma_corrected{"expects_gamma_corrected"}, min{"min"},
        max{"max"}, step{"step"}, default_value{"default"};
};

// The names are built on the first call, so no idstring is created while static objects are still
// being initialised. Later calls share the one set.
const Words &words()
{
    static const Words w;
    return w;
}

// Exact and case-sensitive: "Texture" is no texture but, like any unknown
// type, a scalar.
uint32_t kind_of(const XMLNode &variable)
{
    const XMLText *type = variable.find_parameter(words().type);
    if (type == nullptr) // untyped variables have always been scalars
        return ShaderInputDeclaration::SCALAR;
    const std::string text = type->str();
    if (text == "texture")
        return ShaderInputDeclaration::TEXTURE;
    if (text == "vector3")
        return ShaderInputDeclaration::VECTOR3;
    return ShaderInputDeclaration::SCALAR;
}

idstring idstring_of(const XMLNode &node, idstring key)
{
    const XMLText *text = node.find_parameter(key);
    return text != nullptr ? idstring(text->str()) : idstring();
}

// The kind decides the concrete settings type, and users of a variable rely on that pairing when
// they cast the base pointer back. A new kind needs a branch here, in kind_of and in kind_name.
std::unique_ptr<ShaderInputDeclaration::ShaderVariableSettingsBase> read_settings(const XMLNode &node, uint32_t kind)
{
    const Words &w = words();
    std::unique_ptr<ShaderInputDeclaration::ShaderVariableSettingsBase> settings;
    if (kind == ShaderInputDeclaration::TEXTURE) {
        auto texture = std::make_unique<ShaderInputDeclaration::TextureVariableSettings>();
        node.read_bool(texture->expects_gamma_corrected, w.expects_gamma_corrected);
        settings = std::move(texture);
    } else if (kind == ShaderInputDeclaration::VECTOR3) {
        auto vector = std::make_unique<ShaderInputDeclaration::Vector3VariableSettings>();
        node.read_vector3(vector->min, w.min);
        node.read_vector3(vector->max, w.max);
        node.read_vector3(vector->step, w.step);
        node.read_vector3(vector->default_value, w.default_value);
        settings = std::move(vector);
    } else {
        auto scalar = std::make_unique<ShaderInputDeclaration::ScalarVariableSettings>();
        node.read_float(scalar->min, w.min);
        node.read_float(scalar->max, w.max);
        node.read_float(scalar->step, w.step);
        node.read_float(scalar->default_value, w.default_value);
        settings = std::move(scalar);
    }
    // The three names are common to every kind, so they are filled in once through the base. A
    // missing attribute gives a default idstring, not an error.
    settings->name = idstring_of(node, w.name);
    settings->ui_name = idstring_of(node, w.ui_name);
    settings->ui_type = idstring_of(node, w.ui_type);
    return settings;
}

} // namespace

// Nothing is cleared first, so a second element adds to the first: one variable in each makes two.
// Children with other names are skipped.
void ShaderInputDeclaration::read(const XMLNode &element)
{
    const Words &w = words();
    for (const XMLNode *child : element.children(XMLNode::ELEMENT)) {
        if (child->name() == w.variable) {
            const uint32_t kind = kind_of(*child);
            _variables.push_back({kind, read_settings(*child, kind)});
        } else if (child->name() == w.vertex_declaration) {
            read_vertex_declaration(*child, _vertex_channels);
        }
    }
}

const char *ShaderInputDeclaration::kind_name(uint32_t kind)
{
    switch (kind) {
    case TEXTURE:
        return "texture";
    case VECTOR3:
        return "vector3";
    default:
        return "scalar";
    }
}

} // namespace vko
