/*
 * Turns a light's colour, multiplier, ranges and cone into the values the render side reads, and
 * offers the light to files and Lua scripts. Setters, channels and the enable switch write the
 * light's own parameters; update_final_color then makes the final colour, has the derived values
 * follow it and reports the change. In deferred rendering sync copies the results into a separate
 * block, otherwise the render side reads the light's own fields through pointers chosen at
 * construction. Loading refreshes the derived values but leaves the final colour to a later setter
 * or update.
 */
#include "veskox/scene/light.h"

#include "veskox/persistent/recordfields.h"
#include "veskox/scene/lightintensitydb.h"
#include "veskox/script/scriptvector3.h"
#include "veskox/utility/error.h"

#include "lauxlib.h"
#include "lua.h"

#include <cstdlib>
#include <string>

namespace vko {

namespace {

// Slots of the light's own channels, after the position and rotation.
constexpr size_t COLOR_SLOT = 2;
// A slot is also the bit number in channel_mask(): slot 3 is tested with 1u << 3, which is 8.
constexpr size_t MULTIPLIER_SLOT = 3;
constexpr size_t FAR_RANGE_SLOT = 4;
constexpr size_t SPOT_START_SLOT = 5;
constexpr size_t SPOT_END_SLOT = 6;

// One row of the text tables that set_properties and properties search. Values of both enums fit
// the unsigned field; kinds are cast back to int32_t before use.
struct Name {
    std::string_view text;
    uint32_t value;
};

// The order of the kinds is the order properties() knows them in.
constexpr Name KIND_NAMES[] = {
    {"omni", Light::OMNI},
    {"spot", Light::SPOT},
    {"directional", Light::DIRECTIONAL},
    {"clipped_omni", Light::CLIPPED_OMNI},
    {"ambient_cube", Light::AMBIENT_CUBE},
};
// What set_properties reads; "shadowcaster" is an old spelling still met.
constexpr Name FLAG_ITEMS[] = {
    {"specular", Light::SPECULAR},
    {"shadowcaster", Light::SHADOW_CASTER},
    {"shadow_caster", Light::SHADOW_CASTER},
    {"soft_shadow_caster", Light::SOFT_SHADOW_CASTER},
};
// What properties() writes, in its order.
constexpr Name FLAG_NAMES[] = {
    {"specular", Light::SPECULAR},
    {"shadow_caster", Light::SHADOW_CASTER},
    {"soft_shadow_caster", Light::SOFT_SHADOW_CASTER},
};

// The fourth element stays as it was, so a value loaded from a file survives colour changes and is
// saved again.
void set_rgb(float (&rgb)[4], const Vector3 &c)
{
    rgb[0] = c.x;
    rgb[1] = c.y;
    rgb[2] = c.z;
}

// Looked up on each call, so a light picks up a new or vanished database the next time its final
// colour is made. Without a database the scale is 1.
float platform_intensity_scale()
{
    const LightIntensityDB *database = LightIntensityDB::instance();
    return database != nullptr ? database->platform_intensity_scale() : 1.0f;
}

} // namespace

// The four source pointers have no initialisers of their own; they must be set here before a
// render getter dereferences them.
Light::Light()
{
    choose_render_sources();
}

// The render copy is left out of the list and starts from its defaults. The source pointers are
// left out too: copied, they would point into the source light, so they are chosen anew for this
// object.
Light::Light(const Light &source)
    : Object3D(source), ScriptReference<Light>(source), _kind(source._kind), _parameters(source._parameters),
      _derived(source._derived), _flags(source._flags), _enabled(source._enabled),
      _change_count(source._change_count), _applied_change_count(source._applied_change_count),
      _color_set(source._color_set), _projection_texture(source._projection_texture), _link(source._link),
      _ambient_cube(source._ambient_cube)
{
    choose_render_sources();
    notify_render_state(this, RenderStateFreezer::LIGHT_AND_CAMERA);
}

// The choice is made once, in the constructor, and holds for the light's lifetime. A light built
// while rendering is deferred keeps reading its render copy even if the environment changes later.
void Light::choose_render_sources()
{
    if (deferred_rendering()) { // a render thread reads the copies the sync makes
        _render_kind_source = &_render.kind;
        _render_parameters_source = &_render.parameters;
        _render_texture_source = &_render.projection_texture;
        _render_derived_source = &_render.derived;
    } else {
        _render_kind_source = &_kind;
        _render_parameters_source = &_parameters;
        _render_texture_source = &_projection_texture;
        _render_derived_source = &_derived;
    }
}

bool Light::is_kind_of(uint32_t type_id) const
{
    return type_id == TYPE_ID || Object3D::is_kind_of(type_id);
}

void Light::load(Archive &archive, ReferenceMap &references)
{
    // The base record comes first and the fields follow in the order save() writes them. A field
    // added, dropped or moved here needs the same change there, or the reads after it take the
    // wrong bytes.
    Object3D::load(archive, references);
    read_fields_of(*this, [&] {
        // A byte other than 0 counts as enabled, while save() writes 1: a loaded 2 goes back out
        // as 1.
        _enabled = read_field<uint8_t>(archive) != 0;
        read_field(archive, _kind);
        read_field(archive, _parameters.color);
        read_field(archive, _parameters.near_range);
        read_field(archive, _parameters.far_range);
        read_field(archive, _parameters.spot_angle_start);
        read_field(archive, _parameters.spot_angle_end);
        read_field(archive, _flags);
    });
    // The far range has just changed, so its square and inverse must be remade. The final colour
    // is untouched; on a freshly made light it is still black, which gives a total intensity of 0.
    update_derived_values();
}

void Light::save(Archive &archive, ReferenceMap &references) const
{
    Object3D::save(archive, references);
    // Written as an explicit byte, so the stored form does not depend on the size of bool.
    write_field<uint8_t>(archive, _enabled ? 1 : 0);
    write_field(archive, _kind);
    write_field(archive, _parameters.color);
    write_field(archive, _parameters.near_range);
    write_field(archive, _parameters.far_range);
    write_field(archive, _parameters.spot_angle_start);
    write_field(archive, _parameters.spot_angle_end);
    write_field(archive, _flags);
}

void Light::post_load()
{
    Object3D::post_load();
    // Replaces the flags load() has just read, whatever they were; flag bits set before this point
    // are lost.
    _flags = DEFAULT_FLAGS;
}

void Light::update_animation()
{
    Object3D::update_animation();
    // Bit n is set when slot n is to be evaluated. A clear bit leaves the field alone, and with it
    // the value a setter or a file gave it.
    const uint32_t mask = channel_mask();
    if ((mask & (1u << COLOR_SLOT)) && !_color_set) { // a colour a script set wins over the animated one
        // White is the starting value, so an evaluation that writes nothing yields white.
        Vector3 c(1, 1, 1);
        evaluate_vector3(COLOR_SLOT, c);
        set_rgb(_parameters.color, c);
        ++_change_count;
    }
    if (mask & (1u << MULTIPLIER_SLOT)) {
        _parameters.multiplier = 1.0f; // what a channel with no value yet gives
        evaluate_float(MULTIPLIER_SLOT, _parameters.multiplier);
        ++_change_count;
    }
    // Unlike the multiplier these fields are not reset first: a channel without a value yet leaves
    // the old one standing. The change is counted even then.
    const std::pair<size_t, float *> floats[] = {
        {FAR_RANGE_SLOT, &_parameters.far_range},
        {SPOT_START_SLOT, &_parameters.spot_angle_start},
        {SPOT_END_SLOT, &_parameters.spot_angle_end},
    };
    for (const auto &[slot, field] : floats) {
        if (mask & (1u << slot)) {
            evaluate_float(slot, *field);
            ++_change_count;
        }
    }
    // A new light has counts 1 and 0, so its first update recolours it without channels. Two
    // channels then move the count from 1 to 3 for a single recolour. Testing for inequality
    // instead of order keeps this working when the count wraps to 0.
    if (_change_count != _applied_change_count) { // one recolour, however many channels changed
        _applied_change_count = _change_count;
        update_final_color();
    }
}

void Light::sync(uint32_t flags)
{
    Object3D::sync(flags);
    // Runs when the freezer passes reported changes on; the copy is taken whole, so colour, ranges
    // and derived values in it belong together.
    if (flags & RenderStateFreezer::LIGHT_AND_CAMERA) {
        _render.kind = _kind;
        _render.parameters = _parameters;
        _render.projection_texture = _projection_texture;
        _render.derived = _derived;
    }
}

void Light::update_final_color()
{
    // A disabled light stays in its sets, only dark.
    const float d = _enabled ? _parameters.multiplier * platform_intensity_scale() : 0.0f;
    // Colour 0.5, 0.25, 1 with multiplier 2 and platform scale 3 gives 3, 1.5, 6. Nothing is
    // clamped, so values above 1 are normal here.
    for (int i = 0; i < 3; ++i)
        _parameters.final_color[i] = _parameters.color[i] * d;
    _parameters.final_alpha = _enabled ? 1.0f : 0.0f;
    // Must follow the final colour and alpha, since the total intensity is computed from them; the
    // report comes last so that it covers the finished values.
    update_derived_values();
    notify_render_state(this, RenderStateFreezer::LIGHT_AND_CAMERA);
}

void Light::update_derived_values()
{
    _derived.far_range_squared = _parameters.far_range * _parameters.far_range;
    // A far range of 0 would divide by zero; 0 is stored instead. A range of 10 gives 100 and
    // 0.01.
    _derived.inverse_far_range_squared = _derived.far_range_squared == 0.0f ? 0.0f : 1.0f / _derived.far_range_squared;
    const float *c = _parameters.final_color;
    _derived.total_intensity = (c[0] + c[1] + c[2]) * _parameters.final_alpha;
}

void Light::set_properties(const std::string &text)
{
    const std::string_view items(text);
    // For "spot|specular" the first bar is at 4, giving "spot"; start moves to 5, no bar follows,
    // and the rest is "specular". Items are compared whole and in their case, so "Spot" or "spot "
    // match nothing.
    for (size_t start = 0;;) {
        const size_t bar = items.find('|', start);
        const std::string_view item = items.substr(start, bar == std::string_view::npos ? bar : bar - start);
        for (const Name &kind : KIND_NAMES) {
            if (item == kind.text)
                _kind = static_cast<int32_t>(kind.value);
        }
        for (const Name &flag : FLAG_ITEMS) { // flags add up: a later text never clears one
            if (item == flag.text)
                _flags |= flag.value;
        }
        // Tested after the item is handled, so the last one counts too. A text ending in a bar
        // leaves start at its length, where substr still gives an empty item.
        if (bar == std::string_view::npos)
            return;
        start = bar + 1;
    }
}

std::string Light::properties() const
{
    std::string text;
    // A kind outside the table, as a file may hold, adds no text; the flags then stand alone.
    for (const Name &kind : KIND_NAMES) {
        if (_kind == static_cast<int32_t>(kind.value))
            (text += kind.text) += '|';
    }
    for (const Name &flag : FLAG_NAMES) {
        if (_flags & flag.value)
            (text += flag.text) += '|';
    }
    // Drops the bar after the last name. The guard matters for a light with neither a named kind
    // nor a named flag, as pop_back on an empty string is undefined.
    if (!text.empty())
        text.pop_back();
    return text;
}

void Light::set_multiplier_attribute(const std::string &text)
{
    if (!LightIntensityDB::names_an_intensity(text)) {
        // atof reads as far as it can: ".5x" gives 0.5, and a text that does not begin with a
        // number gives 0.
        _parameters.multiplier = static_cast<float>(std::atof(text.c_str()));
        _parameters.specular_multiplier = 1.0f; // a number given outright scales the specular alike
        return;
    }
    const LightIntensityDB *database = LightIntensityDB::instance();
    const idstring key(text);
    // Both fields are written directly; the final colour takes the multiplier in when
    // update_final_color next runs. Without a database the specular multiplier becomes 0.
    _parameters.multiplier = LightIntensityDB::named_intensity(key);
    _parameters.specular_multiplier = database != nullptr ? database->lookup_specular_multiplier(key) : 0.0f;
}

// The field is one of the light's own _parameters, passed by reference, so the recolour that
// follows already sees the new value.
void Light::store(float &field, float value)
{
    field = value;
    update_final_color();
}

Vector3 Light::color() const
{
    return {_parameters.color[0], _parameters.color[1], _parameters.color[2]};
}

void Light::set_color(const Vector3 &c)
{
    _color_set = true; // from now on the colour channel no longer overrides it
    set_rgb(_parameters.color, c);
    update_final_color();
}

Vector3 Light::final_color() const
{
    return {_parameters.final_color[0], _parameters.final_color[1], _parameters.final_color[2]};
}

void Light::set_enabled(bool enabled)
{
    // Colour and multiplier are left as they are, which is why enabling the light again restores
    // its former final colour.
    _enabled = enabled;
    update_final_color();
}

void Light::set_ambient_cube_side(size_t side, const Vector3 &c)
{
    // A colour without an alpha becomes opaque.
    set_ambient_cube_side(side, DIColor(c.x, c.y, c.z, 1.0f));
}

void Light::set_ambient_cube_side(size_t side, const DIColor &c)
{
    // A precondition for C++ callers; script calls are checked by cube_side_at before they get
    // here.
    VKO_ASSERT(side < CUBE_SIDES, "an ambient cube has six sides");
    _ambient_cube[side] = c;
}

namespace {

// Short names for the number reader and writer that the script functions below share.
constexpr auto number = &script::Arg<float>::read;
constexpr auto push_number = &script::Result<float>::push;

constexpr float DEGREES_TO_RADIANS = 0.017453292f;
constexpr float RADIANS_TO_DEGREES = 57.295776f;

int color(lua_State *L, Light &self) { return script::return_vector3(L, self.color()); }

int set_color(lua_State *L, Light &self)
{
    self.set_color(script::vector3_at(L, 2));
    return 0;
}

int final_color(lua_State *L, Light &self) { return script::return_vector3(L, self.final_color()); }

// The default start of 1.0471976 radians reaches the script as 60 degrees.
int spot_angle_start(lua_State *L, Light &self) { return push_number(L, self.spot_angle_start() * RADIANS_TO_DEGREES); }

int set_spot_angle_start(lua_State *L, Light &self)
{
    self.set_spot_angle_start(number(L, 2) * DEGREES_TO_RADIANS); // scripts speak degrees, the light radians
    return 0;
}

int spot_angle_end(lua_State *L, Light &self) { return push_number(L, self.spot_angle_end() * RADIANS_TO_DEGREES); }

int set_spot_angle_end(lua_State *L, Light &self)
{
    self.set_spot_angle_end(number(L, 2) * DEGREES_TO_RADIANS);
    return 0;
}

// The side of argument index: a cube has six, and a side past them would
// write beyond the light.
size_t cube_side_at(lua_State *L, int index, const char *method)
{
    const int side = script::Arg<int>::read(L, index);
    // Compared as a signed number before the cast: -1 turned into size_t would be a huge index.
    // luaL_error does not return, so the cast below is reached with 0 to 5.
    if (side < 0 || side >= static_cast<int>(Light::CUBE_SIDES)) {
        // Lua's own %d goes through a float: the number's text is made here.
        const std::string text = std::to_string(side);
        luaL_error(L, "Light:%s: side %s is not one of the cube's sides 0 to 5", method, text.c_str());
    }
    return static_cast<size_t>(side);
}

int set_ambient_cube_side(lua_State *L, Light &self)
{
    // The side is read before the vector, so with both arguments wrong the error names the side.
    const size_t side = cube_side_at(L, 2, "set_ambient_cube_side");
    self.set_ambient_cube_side(side, script::vector3_at(L, 3));
    return 0;
}

int ambient_cube_side(lua_State *L, Light &self)
{
    // The side's alpha is dropped here; scripts see three components.
    const DIColor &c = self.ambient_cube()[cube_side_at(L, 2, "ambient_cube_side")];
    return script::return_vector3(L, Vector3(c.r, c.g, c.b));
}

} // namespace

// Plain getters and setters are bound straight to the member functions. The custom ones go through
// the functions above because they convert a Vector3, change between degrees and radians, or check
// a cube side.
void ScriptBinding<Light>::methods(ScriptMethods<Light> &m)
{
    // Setters store unchecked and recompute the final colour.
    // multiplier() -> number
    m.method<&Light::multiplier>("multiplier");
    // set_multiplier(number)
    m.method<&Light::set_multiplier>("set_multiplier");
    // specular_multiplier() -> number
    m.method<&Light::specular_multiplier>("specular_multiplier");
    // set_specular_multiplier(number)
    m.method<&Light::set_specular_multiplier>("set_specular_multiplier");
    // set_falloff_exponent(number)
    m.method<&Light::set_falloff_exponent>("set_falloff_exponent");
    // falloff_exponent() -> number
    m.method<&Light::falloff_exponent>("falloff_exponent");
    // color() -> Vector3
    m.custom<&color>("color");
    // set_color(Vector3): the colour channel leaves it alone from now on
    m.custom<&set_color>("set_color");
    // final_color() -> Vector3
    m.custom<&final_color>("final_color");
    // far_range() -> number
    m.method<&Light::far_range>("far_range");
    // set_far_range(number)
    m.method<&Light::set_far_range>("set_far_range");
    // near_range() -> number
    m.method<&Light::near_range>("near_range");
    // set_near_range(number)
    m.method<&Light::set_near_range>("set_near_range");
    // spot_angle_start() -> degrees
    m.custom<&spot_angle_start>("spot_angle_start");
    // set_spot_angle_start(degrees)
    m.custom<&set_spot_angle_start>("set_spot_angle_start");
    // spot_angle_end() -> degrees
    m.custom<&spot_angle_end>("spot_angle_end");
    // set_spot_angle_end(degrees)
    m.custom<&set_spot_angle_end>("set_spot_angle_end");
    // enable() -> boolean: a getter, despite its name
    m.method<&Light::enabled>("enable");
    // set_enable(boolean)
    m.method<&Light::set_enabled>("set_enable");
    // properties() -> "kind|flag|..."
    m.method<&Light::properties>("properties");
    // set_properties("kind|flag|..."): flags are only ever added
    m.method<&Light::set_properties>("set_properties");
    // set_ambient_cube_side(side 0 to 5, Vector3)
    m.custom<&set_ambient_cube_side>("set_ambient_cube_side");
    // ambient_cube_side(side 0 to 5) -> Vector3
    m.custom<&ambient_cube_side>("ambient_cube_side");
}

} // namespace vko
