/*
 * Fills shader variables from configuration and scripts, and decides which copy of a
 * double-buffered value is read. A dynamic variable takes its new value into the game copy, from
 * where it reaches the render copy at once or through the queue that set() feeds. A listener has
 * no value to set: a script binds a light, and value() calls a getter on it.
 */
#include "veskox/device/shadervariable.h"

#include "veskox/config/node.h"
#include "veskox/device/renderingenvironment.h"
#include "veskox/math/quaternion.h"
#include "veskox/scene/light.h"
#include "veskox/scene/lightintensitydb.h"
#include "veskox/script/scriptclass.h"
#include "veskox/script/scriptgquat.h"
#include "veskox/script/scriptvector3.h"

#include <string>

namespace vko {

namespace {

const idstring &value_key()
{
    static const idstring key("value");
    return key;
}

// The text of "value" when it names a light intensity, else null.
const std::string *intensity_name(const Node &element)
{
    // The result points at the text itself, not at a copy, so it is for use while the element is
    // still there.
    const std::string &text = element.parameter_ref(value_key());
    return LightIntensityDB::names_an_intensity(text) ? &text : nullptr;
}

Matrix4 rotation_matrix(const GQuat &rotation)
{
    Matrix4 matrix;
    rotation.to_matrix(matrix);
    return matrix;
}

} // namespace

// Both constructors call this once, so the choice holds for the variable's whole life. The pointer
// leads into the object itself, which is why a copy picks its own instead of taking over the
// other's.
template <class T, class R> const T *DynamicShaderVariable<T, R>::pick_read() const
{
    return RenderingEnvironment::deferred_rendering() ? &_render_value : &_game_value; // a render thread reads the synced copy
}

template <> void DynamicScalarVariable::set_from_script(lua_State *L, int index)
{
    set(static_cast<float>(lua_tonumber(L, index)));
}

template <> void DynamicVector3Variable::set_from_script(lua_State *L, int index)
{
    set(script::vector3_at(L, index));
}

template <> void DynamicMatrix4Variable::set_from_script(lua_State *L, int index)
{
    set(rotation_matrix(script::rotation_at(L, index)));
}

template <> bool DynamicScalarVariable::read_configured(const Node &element)
{
    if (const std::string *name = intensity_name(element))
        _game_value = LightIntensityDB::named_intensity(idstring(*name));
    else
        element.read_float(_game_value, value_key());
    _render_value = _game_value; // both sides start alike: the first frame draws the file's value
    return true;
}

template <> bool DynamicVector3Variable::read_configured(const Node &element)
{
    if (const std::string *name = intensity_name(element)) {
        const float intensity = LightIntensityDB::named_intensity(idstring(*name));
        // A single intensity fills all three components: 0.5 becomes (0.5, 0.5, 0.5).
        _game_value = Vector3(intensity, intensity, intensity);
    } else {
        element.read_vector3(_game_value, value_key());
    }
    _render_value = _game_value;
    return true;
}

template <> bool DynamicMatrix4Variable::read_configured(const Node &element)
{
    GQuat rotation;
    element.read_rotation(rotation, value_key());
    set(rotation_matrix(rotation));
    return true;
}

// pick_read() is defined only in this source, so a dynamic variable of another value type needs
// its own line here to link.
template class DynamicShaderVariable<float, float>;
template class DynamicShaderVariable<Vector3, const Vector3 &>;
template class DynamicShaderVariable<Matrix4, const Matrix4 &>;

const Vector3 &ListenerShaderVariable::value()
{
    // Static because the function returns a reference, which must outlive the call.
    static const Vector3 unbound(0, 0, 0);
    return _light != nullptr ? (_light->*_getter)() : unbound;
}

void ListenerShaderVariable::set_from_script(lua_State *L, int index)
{
    _light = script::resolve<Light>(L, index);
}

// Puts the light into the clone run along with the variable, so that remap_clone_references() can
// find a copy of it.
void ListenerShaderVariable::collect_clone_dependencies(CloneManager::DependencySet &dependencies)
{
    if (_light != nullptr)
        CloneManager::collect(dependencies, _light);
}

void ListenerShaderVariable::remap_clone_references(CloneMapping &mapping)
{
    // A fresh clone still points at the original's light, copied with the other members; this
    // swaps in the mapped one.
    _light = mapping.lookup(_light);
}

// The returned reference is to _cached, so a later call can change what an earlier caller still
// holds.
const Vector3 &ListenerShaderVariableByValue::value()
{
    if (_light != nullptr) // unbound, it keeps the last colour it gave
        _cached = (_light->*_value_getter)();
    return _cached;
}

} // namespace vko
