/*
 * Fills in a render template and shows it to Lua. A template is started over with reset and then
 * given its methods one technique at a time, in a table indexed by technique position. The script
 * side turns the shader input declaration into fresh Lua tables on each call, so a script that
 * changes them does not change the template.
 */
#include "veskox/device/rendertemplate.h"

#include "veskox/device/shaderinputdeclaration.h"
#include "veskox/script/scriptvector3.h"

#include "lua.h"

namespace vko {

RenderTemplate::RenderTemplate(idstring name) : _name(name) {}

void RenderTemplate::reset(int32_t sort_value, bool bind_shader_parameters, const ShaderInputDeclaration *declaration)
{
    // Dropping the entries also drops their device handles, so methods set afterwards start again
    // with handle 0.
    _methods.clear();
    _sort_value = sort_value;
    _bind_shader_parameters = bind_shader_parameters;
    _declaration = declaration;
}

void RenderTemplate::set_method(size_t technique, idstring method)
{
    // Setting technique 2 on an empty table grows it to three entries, of which 0 and 1 keep the
    // empty name.
    if (_methods.size() <= technique) // techniques between stay without a method
        _methods.resize(technique + 1);
    _methods[technique] = {method, 0};
}

namespace {

void set_string(lua_State *L, const char *key, const char *text)
{
    lua_pushstring(L, text);
    // lua_setfield pops the value just pushed, so the variable's table, at -2 here, is back on top
    // for the next field.
    lua_setfield(L, -2, key);
}

void set_number(lua_State *L, const char *key, float value)
{
    lua_pushnumber(L, value);
    lua_setfield(L, -2, key);
}

void set_vector3(lua_State *L, const char *key, const Vector3 &value)
{
    script::push_vector3(L, value);
    lua_setfield(L, -2, key);
}

// The fields of one variable's table, which is on top.
void set_variable_fields(lua_State *L, const ShaderInputDeclaration::Variable &variable)
{
    using D = ShaderInputDeclaration;
    const D::ShaderVariableSettingsBase &settings = *variable.settings;
    const char *type = D::kind_name(variable.kind);
    set_string(L, "type", type);
    set_string(L, "name", settings.name.c_str());
    set_string(L, "ui_name", settings.ui_name.c_str());
    set_string(L, "ui_type", settings.ui_type == idstring() ? type : settings.ui_type.c_str()); // the type unless the file names one
    if (variable.kind == D::TEXTURE) {
        lua_pushboolean(L, static_cast<const D::TextureVariableSettings &>(settings).expects_gamma_corrected);
        lua_setfield(L, -2, "expects_gamma_corrected");
    } else if (variable.kind == D::VECTOR3) {
        // The casts rely on the kind matching the real settings type; nothing checks it at run
        // time.
        const auto &vector = static_cast<const D::Vector3VariableSettings &>(settings);
        set_vector3(L, "min", vector.min);
        set_vector3(L, "max", vector.max);
        set_vector3(L, "step", vector.step);
        set_vector3(L, "default", vector.default_value);
    } else {
        // Kinds other than texture and vector are all read as scalars, so a new kind with its own
        // settings type needs its own branch above.
        const auto &scalar = static_cast<const D::ScalarVariableSettings &>(settings);
        set_number(L, "min", scalar.min);
        set_number(L, "max", scalar.max);
        set_number(L, "step", scalar.step);
        set_number(L, "default", scalar.default_value);
    }
}

int script_variables(lua_State *L, RenderTemplate &self)
{
    const ShaderInputDeclaration *declaration = self.declaration();
    // Without a declaration the script gets an empty table rather than nil, so it can loop over
    // the result unchecked.
    const size_t count = declaration != nullptr ? declaration->variables().size() : 0;
    lua_createtable(L, static_cast<int>(count), 0);
    for (size_t i = 0; i < count; ++i) {
        lua_createtable(L, 0, 8);
        set_variable_fields(L, declaration->variables()[i]);
        // Lua lists start at 1, so variable 0 lands at index 1. The call pops the variable's table
        // and leaves the list on top.
        lua_rawseti(L, -2, static_cast<int>(i + 1));
    }
    return 1;
}

} // namespace

void ScriptBinding<RenderTemplate>::methods(ScriptMethods<RenderTemplate> &m)
{
    // name() -> string
    m.method<&RenderTemplate::name>("name");
    // bind_shader_parameters() -> boolean
    m.method<&RenderTemplate::bind_shader_parameters>("bind_shader_parameters");
    // variables() -> {{type =, name =, ui_name =, ui_type =, ...}, ...}
    m.custom<&script_variables>("variables");
}

} // namespace vko
