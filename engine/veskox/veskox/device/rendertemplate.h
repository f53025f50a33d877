#pragma once

// One way of drawing: for each technique the engine knows, the method
// (shader variant) that this template uses, a sort value that orders
// templates against each other, whether shader parameters are bound for it,
// and the declaration of what its shader takes. The render-template
// database builds templates from its files and stores them by value, so a
// pointer or script handle to one is good until the database's next rebuild.

#include "veskox/collections/symboltable.h"
#include "veskox/script/scriptclass.h"

#include <cstdint>
#include <vector>

namespace vko {

class ShaderInputDeclaration;

class RenderTemplate;
VKO_SCRIPT_CLASS(RenderTemplate, "RenderTemplate", NoScriptBase);

class RenderTemplate : public ScriptReferenceBase, public ScriptReference<RenderTemplate> {
public:
    static constexpr uint32_t TYPE_ID = 0x4E141A80;
    VKO_SCRIPT_OBJECT(RenderTemplate, push_new_handle)

    // Entries of techniques without a choice hold the empty name. The
    // handle belongs to the render device; filling the table leaves it 0.
    struct Method {
        idstring name;
        uint32_t handle = 0;
    };

    explicit RenderTemplate(idstring name);

    idstring name() const { return _name; }
    int32_t sort_value() const { return _sort_value; }
    bool bind_shader_parameters() const { return _bind_shader_parameters; }
    // Null until the template is first built from a definition.
    const ShaderInputDeclaration *declaration() const { return _declaration; }
    // Indexed by technique index; one longer than the highest technique
    // chosen.
    const std::vector<Method> &methods() const { return _methods; }
    std::vector<Method> &methods() { return _methods; }
    // The entry of the technique, null beyond the table.
    const Method *method(size_t technique) const
    {
        return technique < _methods.size() ? &_methods[technique] : nullptr;
    }

    // Starts the template over from a definition: an empty method table.
    void reset(int32_t sort_value, bool bind_shader_parameters, const ShaderInputDeclaration *declaration);
    // Grows the table to reach the technique; a later choice overwrites.
    void set_method(size_t technique, idstring method);

private:
    std::vector<Method> _methods;
    int32_t _sort_value = 0;
    idstring _name;
    bool _bind_shader_parameters = false;
    const ShaderInputDeclaration *_declaration = nullptr;
};

} // namespace vko
