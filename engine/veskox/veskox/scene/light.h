#pragma once

// A scene object that lights renderables: omni, spot, directional, clipped
// omni or ambient cube, with its colour, multipliers, ranges and cone, six
// ambient-cube colours and an optional projection texture. From these it
// derives the final colour that the render side reads, scaled by the
// platform intensity scale of the light intensity database.
//
// Setters store their value unchecked and recompute the final colour at
// once; channels (colour, multiplier, far range, spot angles) apply at
// update_animation. A new light is one change ahead of its final colour,
// so its first update computes it. Files store the kind, colour, ranges,
// cone and flags; the multipliers, the falloff exponent, the ambient cube
// and the projection texture start from the defaults.

#include "veskox/math/dicolor.h"
#include "veskox/scene/object3d.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vko {

class Texture;

// The values the render side reads, in their order; every holder of the
// block (lights, particle light visualizers) starts from these defaults.
struct LightParameters {
    float multiplier = 1.0f;
    float specular_multiplier = 1.0f;
    float color[4] = {1.0f, 1.0f, 1.0f, 1.0f}; // the fourth is kept, not used
    float final_color[3] = {0.0f, 0.0f, 0.0f};
    float final_alpha = 1.0f;
    float near_range = 0.0f;
    float far_range = 5000.0f;
    float spot_angle_start = 1.0471976f; // radians
    float spot_angle_end = 1.2217305f;
    float falloff_exponent = 1.0f;
};
static_assert(sizeof(LightParameters) == 15 * sizeof(float));

// One colour per cube side, sides 0 to 5.
using AmbientCube = std::array<DIColor, 6>;
constexpr AmbientCube DARK_AMBIENT_CUBE = {DIColor(0, 0, 0, 0), DIColor(0, 0, 0, 0), DIColor(0, 0, 0, 0),
                                           DIColor(0, 0, 0, 0), DIColor(0, 0, 0, 0), DIColor(0, 0, 0, 0)};

class Light;
VKO_SCRIPT_CLASS(Light, "Light", Object3D);

class Light : public Object3D, public ScriptReference<Light> {
public:
    static constexpr uint32_t TYPE_ID = 0xFFA13B80;
    VKO_SCRIPT_OBJECT(Light, push_cached_handle)

    enum Kind : int32_t { OMNI = 1, SPOT = 2, DIRECTIONAL = 3, CLIPPED_OMNI = 4, AMBIENT_CUBE = 5 };
    enum Flags : uint32_t { SHADOW_CASTER = 2, DEFAULT_FLAGS = 4, SPECULAR = 8, SOFT_SHADOW_CASTER = 0x40 };
    static constexpr size_t CUBE_SIDES = 6;

    // What the final colour gives the render side besides itself.
    struct Derived {
        float far_range_squared = 0.0f;
        float inverse_far_range_squared = 0.0f; // 0 for a far range of 0
        float total_intensity = 0.0f;           // (r + g + b) × alpha of the final colour
    };

    // What the render side reads in deferred rendering.
    struct RenderCopy {
        int32_t kind = OMNI;
        LightParameters parameters;
        Texture *projection_texture = nullptr;
        Derived derived;
    };

    Light();
    // Everything but the render copy; the copy is reported so that the
    // render side catches up.
    Light(const Light &source);
    Light &operator=(const Light &) = delete;

    bool is_kind_of(uint32_t type_id) const override;

    PersistentObject *clone() const override { return new Light(*this); }

    // Object3D's record, then enabled (one byte), kind, colour (four
    // floats), near and far range, spot angle start and end, flags.
    VKO_PERSISTENT_STORED_FORM;
    // The flags of the file do not survive: the scene description sets them.
    void post_load() override;

    // Object3D's update, then the colour (while no script has set it),
    // multiplier, far range and spot angle channels of slots 2 to 6; the
    // final colour follows whenever anything changed since it was last made.
    void update_animation() override;
    // Object3D's, and on the light-and-camera flag the render copy.
    void sync(uint32_t flags) override;

    // final colour = colour × multiplier × platform scale, or black with
    // alpha 0 while disabled; then the derived values, and the render side
    // is told.
    void update_final_color();

    // Items joined by "|": kind names set the kind (the last one wins),
    // flag names add their flag; other items are ignored.
    void set_properties(const std::string &text);
    // The kind's name and the flags' names joined by "|".
    std::string properties() const;

    // The "multiplier" attribute of a scene description: a text that begins
    // with a letter names an intensity of the light intensity database,
    // anything else is a number with specular multiplier 1.
    void set_multiplier_attribute(const std::string &text);

    int32_t kind() const { return _kind; }
    uint32_t flags() const { return _flags; }
    const LightParameters &parameters() const { return _parameters; }
    const Derived &derived() const { return _derived; }
    bool enabled() const { return _enabled; }

    // These store and recompute the final colour.
    float multiplier() const { return _parameters.multiplier; }
    void set_multiplier(float m) { store(_parameters.multiplier, m); }
    float specular_multiplier() const { return _parameters.specular_multiplier; }
    void set_specular_multiplier(float m) { store(_parameters.specular_multiplier, m); }
    float falloff_exponent() const { return _parameters.falloff_exponent; }
    void set_falloff_exponent(float e) { store(_parameters.falloff_exponent, e); }
    Vector3 color() const;
    // From now on the colour channel leaves the colour alone.
    void set_color(const Vector3 &c);
    Vector3 final_color() const;
    float far_range() const { return _parameters.far_range; }
    void set_far_range(float d) { store(_parameters.far_range, d); }
    float near_range() const { return _parameters.near_range; }
    void set_near_range(float d) { store(_parameters.near_range, d); }
    float spot_angle_start() const { return _parameters.spot_angle_start; }
    void set_spot_angle_start(float radians) { store(_parameters.spot_angle_start, radians); }
    float spot_angle_end() const { return _parameters.spot_angle_end; }
    void set_spot_angle_end(float radians) { store(_parameters.spot_angle_end, radians); }
    void set_enabled(bool enabled);

    // The side must be below CUBE_SIDES. The colour reaches the render side
    // with the next final colour.
    const AmbientCube &ambient_cube() const { return _ambient_cube; }
    void set_ambient_cube_side(size_t side, const Vector3 &c);
    // With its alpha, as ambient-cube files keep it.
    void set_ambient_cube_side(size_t side, const DIColor &c);

    // The light that sorts this one into a lit object's second list of
    // lights; null for ordinary lights. Not owned.
    Light *link() const { return _link; }
    void set_link(Light *light) { _link = light; }

    Texture *projection_texture() const { return _projection_texture; }
    void set_projection_texture(Texture *texture) { _projection_texture = texture; }

    // What the render side reads: the render copy when rendering is
    // deferred, the light's own fields otherwise.
    int32_t render_kind() const { return *_render_kind_source; }
    const LightParameters &render_parameters() const { return *_render_parameters_source; }
    Texture *render_projection_texture() const { return *_render_texture_source; }
    const Derived &render_derived() const { return *_render_derived_source; }

private:
    void choose_render_sources();
    void update_derived_values();
    void store(float &field, float value);

    int32_t _kind = OMNI;
    LightParameters _parameters;
    Derived _derived;
    uint32_t _flags = DEFAULT_FLAGS;
    bool _enabled = true;
    // Channels count their evaluations; the final colour is remade when the
    // count has moved on from the one it was made at. Wraps, never overflows.
    uint32_t _change_count = 1;
    uint32_t _applied_change_count = 0;
    bool _color_set = false;
    Texture *_projection_texture = nullptr;
    Light *_link = nullptr;
    AmbientCube _ambient_cube = DARK_AMBIENT_CUBE;
    RenderCopy _render;
    const int32_t *_render_kind_source;
    const LightParameters *_render_parameters_source;
    Texture *const *_render_texture_source;
    const Derived *_render_derived_source;
};

} // namespace vko
