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

// POSITION: the effect position plus a point of the box.
template <class Base> class BoxRandomPositionInitializer : public Base {
public:
    void access_pattern(AccessList &list) const override
    {
        list.push_back({Accessor::WRITE, POSITION});
        Base::access_pattern(list);
    }
    void configure(ElementCursor &cursor, const MoldContext &context) override
    {
        read_box_settings(_box, cursor.element(), BOX_POSITION_MESSAGES);
        ++cursor;
        Base::configure(cursor, context);
    }
    std::string type_name() const override { return "BoxRandomPosition<" + Base::type_name() + ">"; }
    void initialize(InitializerContext &context) const override
    {
        const ChannelView position = take_channel(context.particles, *context.i_it_ptr);
        for (int32_t i = 0; i < position.count; ++i)
            position.at<Vec4>(i) = box_random_point(_box.min, _box.max, _box.relative, context.transform.rotation,
                                                   context.transform.position);
        Base::initialize(context);
    }

private:
    BoxSettings _box;
};

// VELOCITY: the effect velocity plus a point of the box.
template <class Base> class BoxRandomVelocityInitializer : public Base {
public:
    void access_pattern(AccessList &list) const override
    {
        list.push_back({Accessor::WRITE, VELOCITY});
        Base::access_pattern(list);
    }
    void configure(ElementCursor &cursor, const MoldContext &context) override
    {
        read_box_settings(_box, cursor.element(), BOX_VELOCITY_MESSAGES);
        ++cursor;
        Base::configure(cursor, context);
    }
    std::string type_name() const override { return "RandomVelocity<" + Base::type_name() + ">"; }
    void initialize(InitializerContext &context) const override
    {
        const ChannelView velocity = take_channel(context.particles, *context.i_it_ptr);
        for (int32_t i = 0; i < velocity.count; ++i)
            velocity.at<Vec4>(i) = box_random_point(_box.min, _box.max, _box.relative, context.transform.rotation,
                                                   context.transform.velocity);
        Base::initialize(context);
    }

private:
    BoxSettings _box;
};

// The initializer registry, built once on first use (main thread only).
const CreatorMap<Initializer> &initializer_registry();

// The configured initializer of an "initializerstack" element.
std::unique_ptr<Initializer> build_initializer_stack(const vko::Node &node, const MoldContext &context);

} // namespace effects_tng
