#pragma once

// What the shader of a render template takes: the variables an editor may
// set, each with its settings, and the vertex channels. Read from the
// "shader_input_declaration" elements of a template definition; several
// elements add to one declaration.

#include "veskox/collections/symboltable.h"
#include "veskox/device/vertexdeclaration.h"
#include "veskox/math/vector3.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace vko {

class XMLNode;

class ShaderInputDeclaration {
public:
    // The declaration's own numbering; shader sources number kinds otherwise.
    enum Kind : uint32_t { TEXTURE = 0, SCALAR = 1, VECTOR3 = 2 };

    struct ShaderVariableSettingsBase {
        virtual ~ShaderVariableSettingsBase() = default;
        idstring name;
        idstring ui_name;
        idstring ui_type;
    };
    struct TextureVariableSettings : ShaderVariableSettingsBase {
        bool expects_gamma_corrected = false;
    };
    struct ScalarVariableSettings : ShaderVariableSettingsBase {
        float min = 0.0f;
        float max = 0.0f;
        float step = 0.0f;
        float default_value = 0.0f;
    };
    struct Vector3VariableSettings : ShaderVariableSettingsBase {
        Vector3 min;
        Vector3 max;
        Vector3 step;
        Vector3 default_value;
    };
    struct Variable {
        uint32_t kind;
        std::unique_ptr<ShaderVariableSettingsBase> settings;
    };

    // Appends the element's "variable" and "vertex_declaration" children.
    void read(const XMLNode &element);

    const std::vector<Variable> &variables() const { return _variables; }
    const std::vector<VertexDeclarationEntry> &vertex_channels() const { return _vertex_channels; }

    // "texture", "scalar" or "vector3"; "scalar" for any other code.
    static const char *kind_name(uint32_t kind);

private:
    std::vector<Variable> _variables;
    std::vector<VertexDeclarationEntry> _vertex_channels;
};

} // namespace vko
