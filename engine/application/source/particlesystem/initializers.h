#pragma once

// Initializer kinds: they give newly spawned particles their first values.
// The box random kinds draw every value uniformly between a minimum and a
// maximum from the operators' shared random numbers, a vector's z first,
// then y, then x: the order of draws is part of what an effect looks like.
// The kinds of later steps are registered under their names already (see
// initializers.cpp).

#include "particlesystem/creatormap.h"
#include "particlesystem/operators.h"
#include "veskox/config/node.h"
#include "veskox/math/vector3.h"

#include <memory>
#include <string>

namespace effects_tng {

// Where the initializers' messages say they come from.
inline constexpr const char *INITIALIZERS_SOURCE = "engine/application/source/particlesystem/initializers";

// A point drawn z, y, x between min and max. Relative: x R0 + y R1 + z R2 +
// R3 of the rotation's rows (the box turns with the effect); else
// (x, y, z, 0). The offset is added in both cases.
Vec4 box_random_point(const vko::Vector3 &min, const vko::Vector3 &max, bool relative,
                      const vko::Matrix4 &rotation, const Vec4 &offset);

// Settings of a box random kind, from one element: "min", "max" and
// "relative" (true for "effect" only), each required, with the kind's
// messages.
struct BoxSettings {
    vko::Vector3 min;
    vko::Vector3 max;
    bool relative = false;
};
struct BoxMessages {
    int min_line;
    const char *min;
    int max_line;
    const char *max;
    int relative_line;
};
void read_box_settings(BoxSettings &settings, const vko::Node &element, const BoxMessages &messages);

extern const BoxMessages BOX_POSITION_MESSAGES;
extern const BoxMessages BOX_VELOCITY_MESSAGES;

// A vector channel drawn in a box: Traits gives the `channel`, the
// type-name `prefix`, the kind's `messages` and the `offset` of the effect
// added to every point (its position or its velocity).
template <class Base, class Traits> class BoxRandomVectorInitializer : public Base {
public:
    void access_pattern(AccessList &list) const override
    {
        list.push_back({Accessor::WRITE, Traits::channel});
        Base::access_pattern(list);
    }
    void configure(ElementCursor &cursor, const MoldContext &context) override
    {
        read_box_settings(_box, cursor.element(), Traits::messages());
        ++cursor;
        Base::configure(cursor, context);
    }
    std::string type_name() const override { return Traits::prefix + Base::type_name() + ">"; }
    void initialize(InitializerContext &context) const override
    {
        const ChannelView values = take_channel(context.particles, *context.i_it_ptr);
        for (int32_t i = 0; i < values.count; ++i)
            values.at<Vec4>(i) = box_random_point(_box.min, _box.max, _box.relative, context.transform.rotation,
                                                 Traits::offset(context.transform));
        Base::initialize(context);
    }

private:
    BoxSettings _box;
};

struct BoxPositionTraits {
    static constexpr int32_t channel = POSITION;
    static inline const std::string prefix = "BoxRandomPosition<";
    static const BoxMessages &messages() { return BOX_POSITION_MESSAGES; }
    static const Vec4 &offset(const EffectTransform &transform) { return transform.position; }
};

struct BoxVelocityTraits {
    static constexpr int32_t channel = VELOCITY;
    static inline const std::string prefix = "RandomVelocity<";
    static const BoxMessages &messages() { return BOX_VELOCITY_MESSAGES; }
    static const Vec4 &offset(const EffectTransform &transform) { return transform.velocity; }
};

// POSITION: the effect position plus a point of the box.
template <class Base> class BoxRandomPositionInitializer : public BoxRandomVectorInitializer<Base, BoxPositionTraits> {};

// VELOCITY: the effect velocity plus a point of the box.
template <class Base> class BoxRandomVelocityInitializer : public BoxRandomVectorInitializer<Base, BoxVelocityTraits> {};

// The initializer registry, built once on first use (main thread only).
const CreatorMap<Initializer> &initializer_registry();

// The configured initializer of an "initializerstack" element.
std::unique_ptr<Initializer> build_initializer_stack(const vko::Node &node, const MoldContext &context);

} // namespace effects_tng
