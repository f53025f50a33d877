/*
 * Gives camera controllers their common ground: reading the shared attributes, hooks that do
 * nothing until a kind overrides them, and small helpers for script values and debug lines. The
 * attributes loaded first decide which matrix set_context later picks as the reference. That
 * choice is kept as a pointer, so the matrices passed in must outlive their use by the controller.
 */
#include "camera/controller.h"

#include "veskox/script/scriptvector3.h"
#include "veskox/utility/debugstream.h"
#include "veskox/vesko.h"
#include "veskox/xml/xmlnode.h"

#include "lua.h"


namespace target_camera {

using vko::idstring;
using vko::Matrix4;
using vko::Vector3;

void Controller::load(const vko::XMLNode &node)
{
    static const idstring name("name"), type("type"), track_target("track_target"), ref_object("ref_object");
    // An unnamed controller is addressed by its kind.
    _name = node.parameter_idstring(name, node.parameter_idstring(type, idstring()));
    node.read_bool(_track_target, track_target);
    node.read_int(_ref_object, ref_object);
}

Vector3 Controller::update_up(const Vector3 &running, float) { return running; }
void Controller::feed_input(float, float, int32_t) {}
void Controller::deactivate() {}
void Controller::activate() {}
void Controller::set_parameter(idstring, lua_State *, int) {}
vko::Variant Controller::get_parameter(idstring) const { return vko::Variant(); }
void Controller::debug_draw(const Matrix4 &, const Matrix4 &, uint32_t) const {}

// A negative index picks the target or the own matrix by _track_target. With two refs, index 2 is
// reported and falls back to own, so _reference is always set.
void Controller::set_context(const Matrix4 &own, const Matrix4 &other, const std::vector<Matrix4> &refs,
                             const Vector3 *start)
{
    _own = &own;
    _other = &other;
    if (_ref_object < 0) {
        _reference = _track_target ? &other : &own;
    } else if (static_cast<size_t>(_ref_object) >= refs.size()) {
        vko::ERR << "[TargetCamera] Ref object out of range in controller " << _name.c_str() << std::endl;
        _reference = &own;
    } else {
        _reference = &refs[static_cast<size_t>(_ref_object)];
    }
    _start = start;
}

float spin_of(const Vector3 &v) { return vko::rect_to_polar_unchecked(v, Vector3()).spin; }

// A value that is not convertible to a number reads as 0.
float script_number(lua_State *L, int index) { return static_cast<float>(lua_tonumber(L, index)); }

// By Lua's rule only nil and false are untrue; the number 0 counts as true.
bool script_truth(lua_State *L, int index) { return lua_toboolean(L, index) != 0; }

Vector3 script_vector3(lua_State *L, int index) { return vko::script::vector3_at(L, index); }

// Null while there is no Vesko instance, so callers must test the result.
vko::LineObject3D *debug_lines()
{
    vko::Vesko *root = vko::Vesko::instance();
    return root != nullptr ? &root->debug_line_object(0) : nullptr;
}

} // namespace target_camera
