/*
 * Fills a body template from the attributes of a config node, in layers: the constructor takes
 * defaults from the physics settings, a named base template is copied over them, and the element's
 * own attributes come last. The small readers share one pattern, in which an absent attribute
 * generally leaves the earlier layer's value in place. Their order matters, because some
 * attributes adjust flags or values that others set. The physics settings must exist before the
 * first template is constructed. Numbers that are not finite throw, while an unknown base template
 * is only logged.
 */
#include "physics/bodytemplate.h"

#include "physics/physicssettings.h"
#include "veskox/config/node.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ostream>
#include <string>

namespace vko {

namespace {

// The boolean flag attributes, read in this order.
struct FlagWord {
    const char *attribute;
    // Set in the template's flags when the attribute is true, cleared when it is false, and left
    // alone when the attribute is absent.
    uint32_t bit;
};
// minor_body has to stay ahead of collides_with_wheels: reading it clears the wheel flag, and only
// an entry further down can set that flag again.
const FlagWord FLAG_WORDS[] = {
    {"collides_with_mover", BodyTemplate::COLLIDES_WITH_MOVER},
    {"pushed_by_mover", BodyTemplate::PUSHED_BY_MOVER},
    {"minor_body", BodyTemplate::MINOR_BODY},
    {"no_collision", BodyTemplate::NO_COLLISION},
    {"ignore_static", BodyTemplate::IGNORE_STATIC},
    {"collision_force_from_mover", BodyTemplate::COLLISION_FORCE_FROM_MOVER},
    {"give_standing_velocity", BodyTemplate::GIVE_STANDING_VELOCITY},
    {"get_standing_weight", BodyTemplate::GET_STANDING_WEIGHT},
    {"synchronized", BodyTemplate::SYNCHRONIZED},
    {"collides_with_wheels", BodyTemplate::COLLIDES_WITH_WHEELS},
    {"novodex_disabled", BodyTemplate::NOVODEX_DISABLED},
    {"novodex_exclusive", BodyTemplate::NOVODEX_EXCLUSIVE},
    {"activate_on_spawn", BodyTemplate::ACTIVATE_ON_SPAWN},
    {"findable", BodyTemplate::FINDABLE},
    {"editor_only", BodyTemplate::EDITOR_ONLY},
    {"hardware", BodyTemplate::HARDWARE},
    {"pooled", BodyTemplate::POOLED},
    {"two_sided", BodyTemplate::TWO_SIDED},
    {"collides_with_cloth", BodyTemplate::COLLIDES_WITH_CLOTH},
    {"ignore_unit_physics", BodyTemplate::IGNORE_UNIT_PHYSICS},
    {"camera_thick", BodyTemplate::CAMERA_THICK},
    {"doesnt_freeze", BodyTemplate::DOESNT_FREEZE},
};

constexpr float DEGREES_TO_RADIANS = 0.017453292f;
// Angular speed limits are written in turns, so a value of 2 becomes about 12.57 radians.
constexpr float TURNS_TO_RADIANS = 6.2831855f;
constexpr float CENTIMETRES_TO_METRES = 0.01f;
// A walk angle of 90 degrees or more keeps a slope this steep walkable.
constexpr float MIN_WALK_COS = 0.01f;

// Even the default constructor goes through here, so no template can be made before the settings
// are.
const PhysicsSettings &settings()
{
    const PhysicsSettings *s = PhysicsSettings::instance();
    VKO_ASSERT(s != nullptr, "[BodyTemplate] the physics settings do not exist");
    return *s;
}

// A template's numbers become dampings, frictions, speeds, times and
// filters; one that is not finite ("inf", "nan", past the float range)
// means nothing there, and the element is refused.
void refuse_unless_finite(const Node &node, const char *attribute, bool finite)
{
    if (finite)
        return;
    const std::string &name = node.parameter_ref(idstring("name"));
    // For friction="inf" on a body element named crate the text reads: [BodyTemplate]
    // friction="inf" of body crate is not a finite number. An element without a name is reported
    // by its kind alone.
    throw DataError("[BodyTemplate] " + std::string(attribute) + "=\"" + node.parameter_ref(idstring(attribute)) +
                    "\" of " + node.name().s() + (name.empty() ? "" : " " + name) + " is not a finite number");
}

// Returns true only when the attribute was read, which callers use to tell a given value from an
// inherited one. The value goes through a local copy, so out still holds its old number if the
// check throws.
bool read_number(const Node &node, const char *attribute, float &out)
{
    float value = out;
    if (!node.read_float(value, idstring(attribute)))
        return false;
    refuse_unless_finite(node, attribute, std::isfinite(value));
    out = value;
    return true;
}

// One component that is not finite refuses the whole vector. The direction is stored as written
// and is not normalised here.
void read_direction(const Node &node, const char *attribute, Vector3 &out)
{
    Vector3 value = out;
    if (!node.read_vector3(value, idstring(attribute)))
        return;
    refuse_unless_finite(node, attribute, std::isfinite(value.x) && std::isfinite(value.y) && std::isfinite(value.z));
    out = value;
}

// Bit n mod 32 for each integer up to the first word that is none; the
// remainder is taken non-negative, so no shift goes out of range.
uint32_t group_bits(const std::string &text)
{
    // For the text "1 3" the result has bits 1 and 3 set, which is 10. An empty text gives 0.
    uint32_t bits = 0;
    const char *p = text.c_str();
    for (;;) {
        char *end = nullptr;
        // strtoll skips leading white space, so blanks separate the numbers. A comma does not:
        // "1,3" yields bit 1 alone, because no number starts at the comma.
        const long long n = std::strtoll(p, &end, 10);
        // No digits were consumed, either at the end of the text or at a word; without this exit
        // the loop would never advance.
        if (end == p)
            return bits;
        // 33 wraps to bit 1, and -1 becomes bit 31: its remainder -1 plus 32 is 31.
        bits |= 1u << ((n % 32 + 32) % 32);
        p = end;
    }
}

void read_walk_angle(const Node &node, BodyTemplate &t)
{
    float degrees = 0.0f;
    if (!read_number(node, "max_walk_angle", degrees))
        return;
    t.max_walk_angle_given = true;
    // 60 degrees gives 0.5. 90 degrees and 120 degrees, with a cosine of about 0 and of -0.5, both
    // end at the lower limit.
    t.max_walk_cos = degrees == 0.0f ? 1.0f : std::max(std::cos(degrees * DEGREES_TO_RADIANS), MIN_WALK_COS);
}

void read_scaled(const Node &node, const char *attribute, float &out, float scale)
{
    // Scales only a value that was just read. One inherited from a base template has been
    // converted already and would otherwise be scaled twice.
    if (read_number(node, attribute, out))
        out *= scale;
}

void read_flags(const Node &node, BodyTemplate &t)
{
    // The order of the table decides, not the order in which the attributes stand in the element.
    for (const FlagWord &word : FLAG_WORDS) {
        const bool present = read_flag(node, idstring(word.attribute), t.flags, word.bit);
        // Minor bodies leave wheels alone unless a later attribute says otherwise.
        if (present && word.bit == BodyTemplate::MINOR_BODY && (t.flags & BodyTemplate::MINOR_BODY) != 0)
            t.flags &= ~BodyTemplate::COLLIDES_WITH_WHEELS;
    }
}

// The callback mover takes over what movers otherwise do to the body.
void read_mover(const Node &node, BodyTemplate &t)
{
    // Any other mover name is stored without touching the flags. With no mover attribute nothing
    // happens here, even if the base template brought in the callback mover.
    if (!node.read_idstring(t.mover, idstring("mover")) || t.mover != idstring("callback"))
        return;
    t.flags |= BodyTemplate::COLLIDES_WITH_MOVER | BodyTemplate::CALLBACK_MOVER;
    t.flags &= ~(BodyTemplate::PUSHED_BY_MOVER | BodyTemplate::COLLISION_FORCE_FROM_MOVER |
                 BodyTemplate::GIVE_STANDING_VELOCITY | BodyTemplate::GET_STANDING_WEIGHT);
}

void read_base(const Node &node, BodyTemplate &t)
{
    idstring base;
    if (!node.read_idstring(base, idstring("template")))
        return;
    // An unknown name is logged and reading goes on with the defaults from the constructor.
    if (const BodyTemplate *other = PhysicsSettings::instance()->body_template(base))
        t.copy_from(*other);
    else
        ERR << "[Physics] No such template " << base.c_str() << std::endl;
}

void read_material(const Node &node, BodyTemplate &t)
{
    std::string text;
    if (node.read_string(text, idstring("material")))
        t.material = settings().material_index(text);
    // A water density that reads as zero is taken as the name of a material, whose density is then
    // looked up; a nonzero number stands as given. Without the attribute the earlier value stays.
    if (!read_number(node, "water_density", t.water_density) || t.water_density != 0.0f)
        return;
    const std::string &density_text = node.parameter_ref(idstring("water_density"));
    t.water_density = settings().materials()[settings().material_index(density_text)].density;
}

void read_collision(const Node &node, BodyTemplate &t)
{
    // Groups are bits of a 32-bit mask, as in collides_with, so 31 is the highest. A larger number
    // is logged and does not stop the reading.
    if (node.read_int(t.collision_group, idstring("collision_group")) && t.collision_group > 31)
        ERR << "[BodyTemplate] Collision group cannot be greater than 31." << std::endl;
    // Asks for presence and not for content: an empty attribute counts as given and yields a mask
    // with no groups.
    if (node.has_parameter(idstring("collides_with"))) {
        t.collides_with = group_bits(node.parameter_ref(idstring("collides_with")));
        t.collides_with_given = true;
    }
    node.read_idstring(t.collision_class, idstring("collision_class"));
    node.read_idstring(t.name, idstring("name"));
}

void read_rays(const Node &node, BodyTemplate &t)
{
    // The empty idstring ends the list, and the values below follow the order of the names before
    // it.
    static const idstring names[] = {idstring("block"), idstring("ignore"), idstring("pass"), idstring()};
    static const int32_t values[] = {BodyTemplate::RAY_BLOCK, BodyTemplate::RAY_IGNORE, BodyTemplate::RAY_PASS};
    read_enum_attribute(node, idstring("ray"), names, values, t.ray_response);
    PhysicsSettings &s = *PhysicsSettings::instance();
    std::string text;
    // Both attributes change the bits already there, including those of the base template. Adding
    // comes first, so a type named in both ends up removed.
    if (node.read_string(text, idstring("add_ray_type")))
        t.ray_types |= s.ray_type_bits(text);
    if (node.read_string(text, idstring("remove_ray_type")))
        t.ray_types &= ~s.ray_type_bits(text);
}

void read_surface(const Node &node, BodyTemplate &t)
{
    read_number(node, "ang_damping", t.ang_damping);
    read_number(node, "lin_damping", t.lin_damping);
    // A new friction also replaces an anisotropic friction from the base template. With 0.5 and
    // 0.2 inherited, friction="0.8" alone makes both 0.8.
    if (read_number(node, "friction", t.friction))
        t.anisotropic_friction = t.friction; // one friction for both ways unless the next attribute splits them
    // Has to follow the friction, which would otherwise overwrite it.
    read_number(node, "anisotropic_friction", t.anisotropic_friction);
    read_direction(node, "friction_direction", t.friction_direction);
    read_number(node, "restitution", t.restitution);
    read_number(node, "wind_coefficient", t.wind_coefficient);
}

void read_reactions(const Node &node, BodyTemplate &t)
{
    node.read_idstring(t.collision_effect, idstring("collision_effect"));
    node.read_idstring(t.collision_script_tag, idstring("collision_script_tag"));
    read_number(node, "collision_effect_filter", t.collision_effect_filter);
    read_number(node, "collision_effect_quiet_time", t.collision_effect_quiet_time);
    read_number(node, "collision_script_filter", t.collision_script_filter);
    read_number(node, "collision_script_quiet_time", t.collision_script_quiet_time);
    // Always written: a template based on another gets all slots back
    // unless it repeats the masks.
    t.collision_effect_slot_mask =
        SlotMask::parse(node.parameter_ref(idstring("collision_effect_slot_mask")), SlotMask::all());
    t.collision_script_slot_mask =
        SlotMask::parse(node.parameter_ref(idstring("collision_script_slot_mask")), SlotMask::all());
    node.read_idstring(t.enter_water_effect, idstring("enter_water_effect"));
    node.read_idstring(t.enter_water_script_tag, idstring("enter_water_script_tag"));
    read_number(node, "enter_water_effect_filter", t.enter_water_effect_filter);
    read_number(node, "enter_water_script_filter", t.enter_water_script_filter);
    node.read_idstring(t.exit_water_effect, idstring("exit_water_effect"));
    node.read_idstring(t.exit_water_script_tag, idstring("exit_water_script_tag"));
    read_number(node, "exit_water_effect_filter", t.exit_water_effect_filter);
    read_number(node, "exit_water_script_filter", t.exit_water_script_filter);
    node.read_idstring(t.activate_tag, idstring("activate_tag"));
    node.read_idstring(t.deactivate_tag, idstring("deactivate_tag"));
    // When this is false the body begins without an actor and gets one only once it is enabled.
    node.read_bool(t.start_active, idstring("start_active"));
    node.read_idstring(t.on_collision, idstring("on_collision"));
    read_number(node, "filter_velocity", t.filter_velocity);
    node.read_idstring(t.tag, idstring("tag"));
}

void read_motion(const Node &node, BodyTemplate &t)
{
    read_number(node, "max_velocity", t.max_velocity);
    read_scaled(node, "max_angular_velocity", t.max_angular_velocity, TURNS_TO_RADIANS);
    node.read_bool(t.sweep, idstring("sweep"));
    read_number(node, "sweep_velocity", t.sweep_velocity);
    read_walk_angle(node, t);
    read_number(node, "kick_velocity", t.kick_velocity);
    node.read_int(t.solver_iteration_count, idstring("solver_iteration_count"));
    node.read_idstring(t.audio_dampening_type, idstring("audio_dampening_type"));
    // Written in centimetres and stored in metres, so 10 becomes 0.1.
    read_scaled(node, "sleep_linear_velocity", t.sleep_linear_velocity, CENTIMETRES_TO_METRES);
    read_number(node, "sleep_angular_velocity", t.sleep_angular_velocity);
    // Remembers that the value came from a template, since the number alone does not tell it from
    // the default.
    if (read_number(node, "sleep_energy", t.sleep_energy))
        t.sleep_energy_given = true;
    // An attribute set to false counts like an absent one. If none of the three is true, the
    // motion from the defaults or the base template stays.
    if (read_optional_bool(node, idstring("editable"))) // the first that is set wins, in this order
        t.motion = BodyTemplate::MOTION_EDITABLE;
    else if (read_optional_bool(node, idstring("fixed")))
        t.motion = BodyTemplate::MOTION_FIXED;
    else if (read_optional_bool(node, idstring("keyframed")))
        t.motion = BodyTemplate::MOTION_KEYFRAMED;
}

} // namespace

// Both frictions start from the same setting, so a template that mentions neither is equally rough
// in both directions.
BodyTemplate::BodyTemplate()
    : ang_damping(settings().angular_damping()), lin_damping(settings().linear_damping()),
      friction(settings().friction()), anisotropic_friction(settings().friction()),
      restitution(settings().restitution())
{
}

// Attributes are laid over whatever the template already holds. If a reader throws, the fields
// read before it keep their new values, so the template is then only partly filled.
void BodyTemplate::read(const Node &node)
{
    read_base(node, *this); // first: the element's own attributes override its base template
    read_material(node, *this);
    read_collision(node, *this);
    read_rays(node, *this);
    read_surface(node, *this);
    read_reactions(node, *this);
    read_motion(node, *this);
    read_flags(node, *this);
    read_mover(node, *this); // after the flags: a callback mover overrides the mover flags
}

// The result tells whether the attribute was there, not whether it was true. With flags 5 and bit
// 4, false leaves 1 and an absent attribute leaves 5.
bool read_flag(const Node &node, idstring attribute, uint32_t &flags, uint32_t bit)
{
    bool on = false;
    if (!node.read_bool(on, attribute))
        return false;
    flags = on ? flags | bit : flags & ~bit;
    return true;
}

// Absent and false give the same answer; use read_flag where the difference matters.
bool read_optional_bool(const Node &node, idstring attribute)
{
    bool on = false;
    node.read_bool(on, attribute);
    return on;
}

// names must end with an empty idstring, and values needs one number for each name before that
// end. An empty attribute is logged and leaves out unchanged.
bool read_enum_attribute(const Node &node, idstring attribute, const idstring *names, const int32_t *values,
                         int32_t &out)
{
    std::string text;
    if (node.read_string(text, attribute) && text.empty()) { // the node would take it for the list's end
        ERR << "[xml_parameter] No such parameter p= for node " << node.name().c_str() << "\n";
        return false;
    }
    return node.read_enum(out, attribute, names, values);
}

} // namespace vko
