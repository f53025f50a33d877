/*
 * Builds the action and effect definitions from their XML nodes. A reader for a derived kind
 * mostly runs its parent's reader first, then takes its own attributes: expression texts go to the
 * manager to be compiled, while plain numbers, flags and names are converted on the spot. Applied
 * actions resolve their action and shape through the manager while reading, so those must be
 * registered before the effect that uses them is read. A false result drops one definition, and
 * Effect::read goes on with the next child; an exception leaves Effect::read and costs the whole
 * effect.
 */
#include "world/physiceffects.h"

#include "world/physiceffectmanager.h"
#include "world/physiceffectshapes.h"

#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"
#include "veskox/xml/xmlnode.h"

#include <cmath>
#include <cstdlib>
#include <ostream>
#include <string>
#include <utility>

namespace vko::PhysicsEffects {

namespace {

// Null when the attribute is absent; the helpers below turn that null into their defaults.
const XMLText *attribute(const XMLNode &node, const char *name) { return node.find_parameter(idstring(name)); }

// An absent attribute gives the empty idstring, which the fields read this way take as "not
// given".
idstring identifier(const XMLNode &node, const char *name)
{
    return node.parameter_idstring(idstring(name), idstring());
}

// The attribute's text, or the default text when it is absent.
void expression(const XMLNode &node, EffectManager &manager, const char *name, const char *fallback,
                ExpressionProgram &out)
{
    const XMLText *text = attribute(node, name);
    manager.compile(text != nullptr ? text->str() : std::string(fallback), out);
}

// Compiled only when present; whether it was.
bool optional_expression(const XMLNode &node, EffectManager &manager, const char *name, ExpressionProgram &out)
{
    const XMLText *text = attribute(node, name);
    if (text == nullptr)
        return false;
    // Reached only for a present attribute, so an absent one leaves the program uncompiled. That
    // evaluates to 0, the same as a written "0", which is why callers keep a has_ flag.
    manager.compile(text->str(), out);
    return true;
}

// The C library's conversion: "2*t" reads as 2. Absent keeps the default.
void number(const XMLNode &node, const char *name, float &out)
{
    // Text with no leading number gives 0, not the default. "nan" and values too large for a float
    // pass through as non-finite, so a caller that needs a finite value has to check.
    if (const XMLText *text = attribute(node, name))
        out = static_cast<float>(std::atof(text->c_str()));
}

// Conversion stops at the first character that is no digit: "2.9" reads as 2, and text without a
// number as 0.
void integer(const XMLNode &node, const char *name, int32_t &out)
{
    if (const XMLText *text = attribute(node, name))
        out = static_cast<int32_t>(std::atoi(text->c_str()));
}

// True only for the text "true"; absent keeps the default.
void flag(const XMLNode &node, const char *name, bool &out)
{
    if (const XMLText *text = attribute(node, name))
        out = *text == "true";
}

// The fallback goes along to the parser, which decides when it applies. A slot number outside the
// mask, such as 64 or -1, makes the load skip the whole definition.
SlotMask slots(const XMLNode &node, const char *name, const SlotMask &fallback)
{
    const XMLText *text = attribute(node, name);
    return SlotMask::parse(text != nullptr ? text->str() : std::string(), fallback);
}

} // namespace

bool Base::read(const XMLNode &node, EffectManager &)
{
    name = identifier(node, "name");
    return true;
}

bool Action::read(const XMLNode &node, EffectManager &manager)
{
    Base::read(node, manager);
    // The result is dropped because no flag is kept for this one: an absent "share" is left as an
    // uncompiled program.
    optional_expression(node, manager, "share", share);
    return true;
}

bool ForceAction::read(const XMLNode &node, EffectManager &manager)
{
    Action::read(node, manager);
    expression(node, manager, "force", "", force);
    // The flag tells a missing "at" from one that evaluates to zero.
    has_at = optional_expression(node, manager, "at", at);
    return true;
}

bool PushAction::read(const XMLNode &node, EffectManager &manager)
{
    Action::read(node, manager);
    expression(node, manager, "velocity", "0", velocity);
    expression(node, manager, "mass", "1", mass);
    expression(node, manager, "delay", "0", delay);
    has_at = optional_expression(node, manager, "at", at);
    // Decided from the text, since the expression is not evaluated while reading: "0.0" and "t"
    // both count as a delay, "0" and an absent attribute do not.
    const XMLText *delay_text = attribute(node, "delay");
    has_delay = delay_text != nullptr && !(*delay_text == "0");
    return true;
}

bool AccelerationAction::read(const XMLNode &node, EffectManager &manager)
{
    Action::read(node, manager);
    expression(node, manager, "acceleration", "", acceleration);
    has_at = optional_expression(node, manager, "at", at);
    return true;
}

// Unlike the force, push and acceleration actions, this kind reads no "at".
bool RotAccelerationAction::read(const XMLNode &node, EffectManager &manager)
{
    Action::read(node, manager);
    expression(node, manager, "acceleration", "", acceleration);
    return true;
}

bool WaterAction::read(const XMLNode &node, EffectManager &manager)
{
    Action::read(node, manager);
    // The defaults are texts in the expression language too, so a vector or an axis name can serve
    // as one.
    expression(node, manager, "level", "200", level);
    expression(node, manager, "density", "1000", density);
    expression(node, manager, "gravity", "vector(0,0,-9.82)", gravity);
    expression(node, manager, "velocity", "0", velocity);
    expression(node, manager, "velocity_damp", "1", velocity_damp);
    expression(node, manager, "rotation_damp", "1", rotation_damp);
    expression(node, manager, "normal", "Z", normal);
    no_drift_slots = slots(node, "no_drift_slots", SlotMask());
    surface = identifier(node, "surface");
    return true;
}

bool DampAction::read(const XMLNode &node, EffectManager &manager)
{
    Action::read(node, manager);
    expression(node, manager, "time", "1", time);
    // The seven goals from here to "plane" are optional, and their flags record which were
    // written: a goal left out must not pass for a goal of zero. Time and maximum acceleration
    // always get a program.
    has_velocity = optional_expression(node, manager, "velocity", velocity);
    has_position = optional_expression(node, manager, "position", position);
    has_angular_velocity = optional_expression(node, manager, "angular_velocity", angular_velocity);
    has_up = optional_expression(node, manager, "up", up);
    has_forward = optional_expression(node, manager, "forward", forward);
    has_line = optional_expression(node, manager, "line", line);
    has_plane = optional_expression(node, manager, "plane", plane);
    expression(node, manager, "max_acceleration", "2000", max_acceleration);
    has_at = optional_expression(node, manager, "at", at);
    return true;
}

bool AppliedAction::read(const XMLNode &node, EffectManager &manager)
{
    // Null for an action not registered yet, even if the same file defines it further down. The
    // remaining attributes are read all the same, and the result reports the miss.
    action = manager.find_action(identifier(node, "action"));
    expression(node, manager, "at", "0", at);
    expression(node, manager, "duration", "0", duration);
    return action != nullptr;
}

bool BodyAction::read(const XMLNode &node, EffectManager &manager)
{
    const bool found = AppliedAction::read(node, manager);
    body = identifier(node, "body");
    return found;
}

bool WorldAction::read(const XMLNode &node, EffectManager &manager)
{
    const bool found = AppliedAction::read(node, manager);
    shape = manager.find_shape(identifier(node, "shape"), true); // looked up, and told, even without the action
    source = identifier(node, "source");
    // These three keep their in-class defaults when absent. A written freeze_on_cull="1" turns
    // freezing off, because flag() accepts nothing but "true".
    number(node, "culling_distance", culling_distance);
    flag(node, "freeze_on_cull", freeze_on_cull);
    integer(node, "refresh_period", refresh_period);
    return found && shape != nullptr;
}

ForceFieldAction::ForceFieldAction()
{
    // Set at construction and left alone by read(), so these values hold whatever the XML says.
    desc.flags = 0x1E0;
    desc.fluid_type = desc.cloth_type = desc.soft_body_type = desc.rigid_body_type = 3;
}

// Runs no parent reader: action stays null and the inherited "at" and "duration" evaluate to 0, so
// code handling applied actions in general must not count on an action here.
bool ForceFieldAction::read(const XMLNode &node, EffectManager &manager)
{
    number(node, "duration", field_duration);
    // File units, scaled by 0.01 further down; the defaults land on the in-class ones, 100 giving
    // 1 and 10000 giving 100. They are finite, so a radius that fails the check below was written
    // in the node, and its attribute can be quoted without a null test.
    float velocity = 100.0f, noise_read = 0.0f, start = 100.0f, end = 100.0f, force_read = 10000.0f;
    number(node, "target_velocity", velocity);
    number(node, "noise", noise_read);
    number(node, "start_radius", start);
    number(node, "end_radius", end);
    number(node, "force", force_read);
    // A radius that is no finite number would grow or shrink the field to one.
    for (const auto &[key, value] : {std::pair{"start_radius", start}, std::pair{"end_radius", end}})
        if (!std::isfinite(value))
            throw ErrorWithCStack(std::string("the force_field's ") + key + " \"" + attribute(node, key)->str() +
                                  "\" is not a finite number");
    target_velocity = velocity * 0.01f; // the files' centimetres to the field's metres
    noise = noise_read * 0.01f;
    start_radius = start * 0.01f;
    end_radius = end * 0.01f;
    force = force_read * 0.01f;
    type_name = identifier(node, "type");
    // Any other type, "ring" for instance, leaves EXPLOSION in place, and type_name keeps the text
    // for the warning.
    if (type_name == idstring("capsule")) {
        type = CAPSULE;
        expression(node, manager, "length", "", length);
    }
    // Has to follow the choice of type above.
    desc.coordinates = type == CAPSULE ? px::FF_CYLINDRICAL : px::FF_SPHERICAL;
    desc.group = 0;
    desc.groups_mask = px::GroupsMask{0x200, 0, 0x100, 0};
    return true;
}

namespace {

// Null for an unknown tag; the caller reports it. A new kind of applied action needs its tag here
// to be loaded.
std::unique_ptr<AppliedAction> make_applied_action(idstring tag)
{
    if (tag == idstring("unit"))
        return std::make_unique<UnitAction>();
    if (tag == idstring("body"))
        return std::make_unique<BodyAction>();
    if (tag == idstring("world"))
        return std::make_unique<WorldAction>();
    if (tag == idstring("force_field"))
        return std::make_unique<ForceFieldAction>();
    return nullptr;
}

// A type outside the format reads as "explosion"; absent is "explosion" too.
void note_unknown_field_type(const AppliedAction &applied, idstring effect)
{
    // The cast gives null for the other kinds of applied action, so that test must come first in
    // the condition.
    const auto *field = dynamic_cast<const ForceFieldAction *>(&applied);
    if (field == nullptr || field->type_name == idstring() || field->type_name == idstring("explosion") ||
        field->type == ForceFieldAction::CAPSULE)
        return;
    WRN << "[PhysicEffect] Unknown force_field type " << field->type_name.s() << " in effect " << effect.s()
        << ", read as explosion" << std::endl;
}

} // namespace

bool Effect::read(const XMLNode &node, EffectManager &manager)
{
    // The name is needed before the children are read, because the field warning quotes it.
    Base::read(node, manager);
    expression(node, manager, "duration", "0", duration);
    // Kept actions follow the file's order without gaps: if the first of three is dropped, the
    // second gets index 0.
    for (XMLNode *child : node.children(XMLNode::ELEMENT)) {
        std::unique_ptr<AppliedAction> applied = make_applied_action(child->name());
        if (applied == nullptr) {
            ERR << "[PhysicEffectManager] Unknown tag " << child->name().s() << std::endl;
            continue;
        }
        if (!applied->read(*child, manager)) // its action or shape is missing: the rest of the effect still plays
            continue;
        // After read(), which fills in the type, and before the move, which empties the pointer.
        note_unknown_field_type(*applied, name);
        applied_actions.push_back(std::move(applied));
    }
    return true;
}

void set_parameter_in(std::vector<EffectParameter> &parameters, size_t index, const EffectParameter &value)
{
    // With one entry and index 3 the vector grows to four, entries 1 and 2 being unset. It never
    // shrinks here. Growing may move the entries, so value must not refer into the same vector.
    if (parameters.size() < index + 1) // the ones skipped over read as unset
        parameters.resize(index + 1);
    parameters[index] = value;
}

void Effect::set_parameter(size_t index, const EffectParameter &value)
{
    set_parameter_in(default_parameters, index, value);
}

} // namespace vko::PhysicsEffects
