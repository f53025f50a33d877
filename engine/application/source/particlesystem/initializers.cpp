/*
 * Turns the children of an initializerstack element into an initializer object and holds the box
 * code that position and velocity share. The registry maps lists of element names to classes built
 * by nesting one initializer template in another, and build_initializer_stack hands it to the
 * general stack builder. When a box element is read, read_box_settings checks and stores its
 * settings; box_random_point later draws points from them. The kinds declared here from
 * PendingOperator take part in the registry like the others, so their element names are already
 * known.
 */
#include "particlesystem/initializers.h"

#include "particlesystem/randomunit.h"
#include "veskox/utility/error.h"

namespace effects_tng {

namespace {

// The lines the initializers' messages report; effect tools match them.
constexpr int POSITION_MIN_LINE = 41;
constexpr int POSITION_MAX_LINE = 43;
constexpr int POSITION_RELATIVE_LINE = 46;
constexpr int VELOCITY_MIN_LINE = 95;
constexpr int VELOCITY_MAX_LINE = 97;
constexpr int VELOCITY_RELATIVE_LINE = 100;

} // namespace

// The kinds of later steps, under their final names.
struct BoxRandomRotationNames {
    // The element text has to stay equal to the key used in fill(), since the two are written
    // separately and nothing compares them. The strings are static members so that the whole
    // struct can be passed as a template argument.
    static constexpr const char *source = INITIALIZERS_SOURCE, *element = "boxrandomrotation", *prefix = "BoxRandomRotation<";
};
// Base is the rest of the stack, which lets kinds be nested in one another; fill() closes each
// chain with InitializerStackBase.
template <class Base> class BoxRandomRotationInitializer : public PendingOperator<Base, BoxRandomRotationNames> {};

struct ConstantAgeNames {
    static constexpr const char *source = INITIALIZERS_SOURCE, *element = "constantage", *prefix = "ConstantAge<";
};
template <class Base> class ConstantAgeInitializer : public PendingOperator<Base, ConstantAgeNames> {};

struct BoxRandomColorNames {
    // The prefix lacks the "Box" that the class and the element carry, here and in the gradient
    // kind below, so it cannot be derived from either of them.
    static constexpr const char *source = INITIALIZERS_SOURCE, *element = "boxrandomcolor", *prefix = "RandomColor<";
};
template <class Base> class BoxRandomColorInitializer : public PendingOperator<Base, BoxRandomColorNames> {};

struct BoxRandomColorGradientNames {
    static constexpr const char *source = INITIALIZERS_SOURCE, *element = "boxrandomcolorgradient", *prefix = "RandomColorGradient<";
};
template <class Base> class BoxRandomColorGradientInitializer : public PendingOperator<Base, BoxRandomColorGradientNames> {};

struct BoxEvenPositionNames {
    static constexpr const char *source = INITIALIZERS_SOURCE, *element = "boxevenposition", *prefix = "BoxEvenPosition<";
};
template <class Base> class BoxEvenPositionInitializer : public PendingOperator<Base, BoxEvenPositionNames> {};

struct LocalBoxRandomPositionNames {
    static constexpr const char *source = INITIALIZERS_SOURCE, *element = "localboxrandomposition", *prefix = "LocalBoxRandomPosition<";
};
template <class Base> class LocalBoxRandomPositionInitializer : public PendingOperator<Base, LocalBoxRandomPositionNames> {};

struct BoxRandomAngleNames {
    static constexpr const char *source = INITIALIZERS_SOURCE, *element = "boxrandomangle", *prefix = "BoxRandomAngle<";
};
template <class Base> class BoxRandomAngleInitializer : public PendingOperator<Base, BoxRandomAngleNames> {};

struct BoxRandomAngleVelocityNames {
    static constexpr const char *source = INITIALIZERS_SOURCE, *element = "boxrandomanglevelocity", *prefix = "BoxRandomAngleVelocity<";
};
template <class Base> class BoxRandomAngleVelocityInitializer : public PendingOperator<Base, BoxRandomAngleVelocityNames> {};

struct BoxRandomOpacityNames {
    static constexpr const char *source = INITIALIZERS_SOURCE, *element = "boxrandomopacity", *prefix = "BoxRandomOpacity<";
};
template <class Base> class BoxRandomOpacityInitializer : public PendingOperator<Base, BoxRandomOpacityNames> {};

struct BoxRandomSizeNames {
    static constexpr const char *source = INITIALIZERS_SOURCE, *element = "boxrandomsize", *prefix = "BoxRandomSize<";
};
template <class Base> class BoxRandomSizeInitializer : public PendingOperator<Base, BoxRandomSizeNames> {};

struct BoxRandomAspectSizeNames {
    static constexpr const char *source = INITIALIZERS_SOURCE, *element = "boxrandomaspectsize", *prefix = "BoxRandomAspectSize<";
};
template <class Base> class BoxRandomAspectSizeInitializer : public PendingOperator<Base, BoxRandomAspectSizeNames> {};

struct BoxRandomUVOffsetNames {
    static constexpr const char *source = INITIALIZERS_SOURCE, *element = "boxrandomuvoffset", *prefix = "BoxRandomUVOffset<";
};
template <class Base> class BoxRandomUVOffsetInitializer : public PendingOperator<Base, BoxRandomUVOffsetNames> {};

struct BoxRandomAgeNames {
    static constexpr const char *source = INITIALIZERS_SOURCE, *element = "boxrandomage", *prefix = "BoxRandomAge<";
};
template <class Base> class BoxRandomAgeInitializer : public PendingOperator<Base, BoxRandomAgeNames> {};

struct TrailNames {
    static constexpr const char *source = INITIALIZERS_SOURCE, *element = "trail", *prefix = "Trail<";
};
template <class Base> class TrailInitializer : public PendingOperator<Base, TrailNames> {};

struct WorldTransformNames {
    static constexpr const char *source = INITIALIZERS_SOURCE, *element = "worldtransform", *prefix = "WorldTransform<";
};
template <class Base> class WorldTransformInitializer : public PendingOperator<Base, WorldTransformNames> {};

struct LightConeNames {
    static constexpr const char *source = INITIALIZERS_SOURCE, *element = "lightcone", *prefix = "LightCone<";
};
template <class Base> class LightConeInitializer : public PendingOperator<Base, LightConeNames> {};

namespace {

// Each key lists element names in the order in which the templates nest, the outermost first. A
// new kind needs its line here, or the registry does not know its element.
void fill(CreatorMap<Initializer> &map)
{
    using vko::idstring;
    using B = InitializerStackBase;
    map.insert<BoxRandomPositionInitializer<B>>({idstring("boxrandomposition")});
    map.insert<BoxRandomRotationInitializer<B>>({idstring("boxrandomrotation")});
    map.insert<BoxRandomVelocityInitializer<B>>({idstring("boxrandomvelocity")});
    // The one entry for two elements: the position initializer wraps the rotation one, so a single
    // class covers the pair. Other pairs need no entry to load; the atoms in the effect definition
    // tests combine a position with a velocity box, which is not listed here.
    map.insert<BoxRandomPositionInitializer<BoxRandomRotationInitializer<B>>>(
        {idstring("boxrandomposition"), idstring("boxrandomrotation")});
    map.insert<ConstantAgeInitializer<B>>({idstring("constantage")});
    map.insert<BoxRandomColorInitializer<B>>({idstring("boxrandomcolor")});
    map.insert<BoxRandomColorGradientInitializer<B>>({idstring("boxrandomcolorgradient")});
    map.insert<BoxEvenPositionInitializer<B>>({idstring("boxevenposition")});
    map.insert<LocalBoxRandomPositionInitializer<B>>({idstring("localboxrandomposition")});
    map.insert<BoxRandomAngleInitializer<B>>({idstring("boxrandomangle")});
    map.insert<BoxRandomAngleVelocityInitializer<B>>({idstring("boxrandomanglevelocity")});
    map.insert<BoxRandomOpacityInitializer<B>>({idstring("boxrandomopacity")});
    map.insert<BoxRandomSizeInitializer<B>>({idstring("boxrandomsize")});
    map.insert<BoxRandomAspectSizeInitializer<B>>({idstring("boxrandomaspectsize")});
    map.insert<BoxRandomUVOffsetInitializer<B>>({idstring("boxrandomuvoffset")});
    map.insert<BoxRandomAgeInitializer<B>>({idstring("boxrandomage")});
    map.insert<TrailInitializer<B>>({idstring("trail")});
    map.insert<WorldTransformInitializer<B>>({idstring("worldtransform")});
    map.insert<LightConeInitializer<B>>({idstring("lightcone")});
}

} // namespace

// The values are matched by position: line and text for min, line and text for max, then the line
// for relative, whose text is the same for both kinds and stands in read_box_settings.
const BoxMessages BOX_POSITION_MESSAGES = {POSITION_MIN_LINE, "No min specified for box random position",
                                           POSITION_MAX_LINE, "No max specified for box random position",
                                           POSITION_RELATIVE_LINE};
const BoxMessages BOX_VELOCITY_MESSAGES = {VELOCITY_MIN_LINE, "No min specified for box random velocity",
                                           VELOCITY_MAX_LINE, "No max specified for box random velocity",
                                           VELOCITY_RELATIVE_LINE};

// Picks each coordinate on its own between the two corners: with min 2, max 10 and a random value
// of 0.25 it is 2 + 0.25 * 8 = 4. Equal corners fix the coordinate, but a random number is still
// drawn for it, so the count stays at three per point.
Vec4 box_random_point(const vko::Vector3 &min, const vko::Vector3 &max, bool relative, const vko::Matrix4 &rotation,
                      const Vec4 &offset)
{
    // The draws go z, y, x. Reordering these lines would give the axes each other's numbers and
    // change the points that a given random sequence produces.
    const float z = min.z + random_unit() * (max.z - min.z);
    const float y = min.y + random_unit() * (max.y - min.y);
    const float x = min.x + random_unit() * (max.x - min.x);
    Vec4 point{x, y, z, 0.0f};
    // The point is treated as a row vector: x, y and z weight the first three rows, and the fourth
    // row is added as it stands. A translation in the matrix therefore moves the result, so a
    // caller that wants a pure direction has to pass a matrix whose fourth row is zero. The sums
    // use x, y and z rather than point, which is being overwritten lane by lane.
    if (relative) {
        const auto &r = rotation.m;
        for (size_t lane = 0; lane < 4; ++lane)
            point[lane] = x * r[0][lane] + y * r[1][lane] + z * r[2][lane] + r[3][lane];
    }
    // The offset is added after the matrix and is not turned by it, and it applies whether or not
    // the box is relative.
    for (size_t lane = 0; lane < 4; ++lane)
        point[lane] += offset[lane];
    return point;
}

// Shared by the position and velocity boxes, which differ only in the messages passed in. The
// checks run min, max, relative, so an element that lacks several settings is reported for the
// first of them.
void read_box_settings(BoxSettings &settings, const vko::Node &element, const BoxMessages &messages)
{
    // Interned once, on the first call, and reused by later ones.
    static const vko::idstring min_key("min"), max_key("max"), relative_key("relative");
    // Both corners are cleared first, so values from an earlier use of the settings cannot linger.
    settings.min = {};
    settings.max = {};
    require_setting(element.read_vector3(settings.min, min_key), INITIALIZERS_SOURCE, messages.min_line, messages.min);
    require_setting(element.read_vector3(settings.max, max_key), INITIALIZERS_SOURCE, messages.max_line, messages.max);
    // Presence is checked before the text is fetched below. The comparison is exact: "effect"
    // turns the box with the effect, while "world", or "Effect" with a capital, leaves it unturned
    // without an error.
    require_setting(element.has_parameter(relative_key), INITIALIZERS_SOURCE, messages.relative_line,
                    "Missing relative parameter");
    // Compared as text in place: interning a word only to compare it costs a table look-up.
    settings.relative = element.parameter_ref(relative_key) == "effect";
}

const CreatorMap<Initializer> &initializer_registry() { return registry<Initializer>(&fill); }

// The caller owns the result; an atom mold keeps it as its initializer.
std::unique_ptr<Initializer> build_initializer_stack(const vko::Node &node, const MoldContext &context)
{
    return build_operator_stack<Initializer, InitializerStack>(initializer_registry(), node, context);
}

} // namespace effects_tng
