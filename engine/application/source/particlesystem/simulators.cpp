/*
 * Turns the elements of a simulator stack into one nested class template and holds the parts of
 * those templates that do not depend on their base. fill() ties each sequence of element names to
 * a nested type. The configure methods in the header then call the read functions here, which
 * raise an error for a missing required setting. At run time only event_tick_step is used: it
 * keeps its progress in the caller's timer and draws from the program-wide random state. Kinds
 * without behaviour of their own are a names struct and an empty class over PendingOperator.
 */
#include "particlesystem/simulators.h"

#include "particlesystem/randomunit.h"
#include "veskox/utility/error.h"

namespace effects_tng {

namespace {

// The lines the simulators' messages report; effect tools match them.
constexpr int MISSING_CHANNEL_LINE = 873;
// These numbers are part of the error text and do not follow the position of the code. The tests
// spell them out, so a change here must be made there too.
constexpr int TICK_FREQUENCY_LINE = 1377;
constexpr int TICK_VELOCITY_LINE = 1379;
constexpr int TICK_ROTATION_LINE = 1381;
constexpr int SIZE_NAME_LINE = 1521;
constexpr int SIZE_SIZE_LINE = 1523;

} // namespace

// The kinds of later steps, under their final names.
struct ConstantAccelerationNames {
    // The element word is the same one fill() registers the kind under, so the two have to change
    // together. The prefix leaves its bracket open for the base's name, in the form the finished
    // kinds give: "Ager<", the base, ">".
    static constexpr const char *source = SIMULATORS_SOURCE, *element = "constantacceleration";
    static constexpr const char *prefix = "ConstantAcceleration<";
};
// Base is passed through, so the kind can stand anywhere in a nested stack, as it does over the
// velocity integrator in fill().
template <class Base> class ConstantAccelerationSimulator : public PendingOperator<Base, ConstantAccelerationNames> {};

struct VariableAccelerationNames {
    static constexpr const char *source = SIMULATORS_SOURCE, *element = "variableacceleration";
    static constexpr const char *prefix = "VariableAcceleration<";
};
template <class Base> class VariableAccelerationSimulator : public PendingOperator<Base, VariableAccelerationNames> {};

struct WindAccelerationNames {
    static constexpr const char *source = SIMULATORS_SOURCE, *element = "windacceleration";
    static constexpr const char *prefix = "WindAcceleration<";
};
template <class Base> class WindAccelerationSimulator : public PendingOperator<Base, WindAccelerationNames> {};

struct ScaledVelocityIntegratorNames {
    static constexpr const char *source = SIMULATORS_SOURCE, *element = "scaledvelocityintegrator";
    static constexpr const char *prefix = "ScaledVelocityIntegrator<";
};
template <class Base> class ScaledVelocityIntegratorSimulator : public PendingOperator<Base, ScaledVelocityIntegratorNames> {};

struct PlaneCollisionNames {
    static constexpr const char *source = SIMULATORS_SOURCE, *element = "planecollision";
    static constexpr const char *prefix = "PlaneCollision<";
};
template <class Base> class PlaneCollisionSimulator : public PendingOperator<Base, PlaneCollisionNames> {};

struct TeleporterNames {
    static constexpr const char *source = SIMULATORS_SOURCE, *element = "teleporter";
    static constexpr const char *prefix = "Teleporter<";
};
template <class Base> class TeleporterSimulator : public PendingOperator<Base, TeleporterNames> {};

struct ParticleParticleCollisionNames {
    static constexpr const char *source = SIMULATORS_SOURCE, *element = "particleparticlecollision";
    static constexpr const char *prefix = "ParticleParticleCollision<";
};
template <class Base> class ParticleParticleCollisionSimulator : public PendingOperator<Base, ParticleParticleCollisionNames> {};

struct WorldTransformNames {
    static constexpr const char *source = SIMULATORS_SOURCE, *element = "worldtransform";
    static constexpr const char *prefix = "WorldTransform<";
};
template <class Base> class WorldTransformSimulator : public PendingOperator<Base, WorldTransformNames> {};

struct AngleVelocityIntegratorNames {
    static constexpr const char *source = SIMULATORS_SOURCE, *element = "anglevelocityintegrator";
    static constexpr const char *prefix = "AngleVelocityIntegrator<";
};
template <class Base> class AngleVelocityIntegratorSimulator : public PendingOperator<Base, AngleVelocityIntegratorNames> {};

struct RotationByVelocityNames {
    static constexpr const char *source = SIMULATORS_SOURCE, *element = "rotationbyvelocity";
    static constexpr const char *prefix = "RotationByVelocity<";
};
template <class Base> class RotationByVelocitySimulator : public PendingOperator<Base, RotationByVelocityNames> {};

struct IntervalRandomVelocityNames {
    static constexpr const char *source = SIMULATORS_SOURCE, *element = "intervalrandomvelocity";
    static constexpr const char *prefix = "IntervalRandomVelocity<";
};
template <class Base> class IntervalRandomVelocitySimulator : public PendingOperator<Base, IntervalRandomVelocityNames> {};

struct ParticleWorldCollisionNames {
    static constexpr const char *source = SIMULATORS_SOURCE, *element = "particleworldcollision";
    static constexpr const char *prefix = "ParticleWorldCollision<";
};
template <class Base> class ParticleWorldCollisionSimulator : public PendingOperator<Base, ParticleWorldCollisionNames> {};

struct VariableOpacityNames {
    static constexpr const char *source = SIMULATORS_SOURCE, *element = "variableopacity";
    static constexpr const char *prefix = "VariableOpacity<";
};
template <class Base> class VariableOpacitySimulator : public PendingOperator<Base, VariableOpacityNames> {};

struct TrailNames {
    static constexpr const char *source = SIMULATORS_SOURCE, *element = "trail";
    static constexpr const char *prefix = "Trail<";
};
template <class Base> class TrailSimulator : public PendingOperator<Base, TrailNames> {};

namespace {

// The nesting of each type has to follow its list of names, outermost first. Every finished kind
// reads the element under the cursor, steps past it and hands the cursor to its base, so a swapped
// pair would read each other's elements. SimulatorStackBase closes every chain.
void fill(CreatorMap<Simulator> &map)
{
    using vko::idstring;
    using B = SimulatorStackBase;
    map.insert<ConstantAccelerationSimulator<B>>({idstring("constantacceleration")});
    map.insert<VariableAccelerationSimulator<B>>({idstring("variableacceleration")});
    map.insert<WindAccelerationSimulator<B>>({idstring("windacceleration")});
    map.insert<VelocityIntegratorSimulator<B>>({idstring("velocityintegrator")});
    map.insert<ScaledVelocityIntegratorSimulator<B>>({idstring("scaledvelocityintegrator")});
    // A fused pair: one object serves two neighbouring elements, and the accelerator comes first
    // in the type as in the list.
    map.insert<ConstantAccelerationSimulator<VelocityIntegratorSimulator<B>>>(
        {idstring("constantacceleration"), idstring("velocityintegrator")});
    // The outer kinds do their work before they call their base, so here positions move first,
    // then ages count up, and the teleporter has its turn last.
    map.insert<VelocityIntegratorSimulator<AgerSimulator<TeleporterSimulator<B>>>>(
        {idstring("velocityintegrator"), idstring("ager"), idstring("teleporter")});
    map.insert<PlaneCollisionSimulator<B>>({idstring("planecollision")});
    map.insert<TeleporterSimulator<B>>({idstring("teleporter")});
    map.insert<AgerSimulator<B>>({idstring("ager")});
    map.insert<ParticleParticleCollisionSimulator<B>>({idstring("particleparticlecollision")});
    map.insert<WorldTransformSimulator<B>>({idstring("worldtransform")});
    map.insert<AngleVelocityIntegratorSimulator<B>>({idstring("anglevelocityintegrator")});
    map.insert<RotationByVelocitySimulator<B>>({idstring("rotationbyvelocity")});
    map.insert<EventTickSimulator<B>>({idstring("eventtick")});
    map.insert<IntervalRandomVelocitySimulator<B>>({idstring("intervalrandomvelocity")});
    map.insert<ParticleWorldCollisionSimulator<B>>({idstring("particleworldcollision")});
    map.insert<VariableSizeSimulator<B>>({idstring("variablesize")});
    map.insert<VariableOpacitySimulator<B>>({idstring("variableopacity")});
    map.insert<TrailSimulator<B>>({idstring("trail")});
}

} // namespace

// The comparison is exact, capitals included: "world" gives false, while "World" gives true and so
// the local channel.
bool read_velocity_channel(const vko::Node &element)
{
    static const vko::idstring channel_key("channel");
    // The check has to come before the lookup below, which takes the parameter by reference and
    // has no fallback for a missing one.
    require_setting(element.has_parameter(channel_key), SIMULATORS_SOURCE, MISSING_CHANNEL_LINE,
                    "Missing channel parameter for velocity integrator");
    return element.parameter_ref(channel_key) != "world"; // compared in place: no copy of the text
}

// The checks run in a fixed order, so an element without several settings reports the first: with
// neither frequency nor use_velocity, the frequency message is raised. The settings read before
// that point are already written.
void read_event_tick_settings(EventTickSettings &settings, const vko::Node &element)
{
    static const vko::idstring frequency("frequency"), use_velocity("use_velocity"), use_rotation("use_rotation"),
        jitter("jitter");
    require_setting(element.read_float(settings.frequency, frequency), SIMULATORS_SOURCE, TICK_FREQUENCY_LINE,
                    "Missing frequency parameter for event ticker");
    require_setting(element.read_bool(settings.use_velocity, use_velocity), SIMULATORS_SOURCE, TICK_VELOCITY_LINE,
                    "Missing use velocity parameter for event ticker");
    require_setting(element.read_bool(settings.use_rotation, use_rotation), SIMULATORS_SOURCE, TICK_ROTATION_LINE,
                    "Missing use rotation parameter for event ticker");
    // The one optional setting. The result of the read is ignored, so this 0 is what an element
    // without a jitter keeps.
    settings.jitter = 0.0f;
    element.read_float(settings.jitter, jitter);
}

// The timer is the only state and is written on both paths, so time that does not tick is carried
// into the next step.
bool event_tick_step(float &timer, float dt, const EventTickSettings &settings)
{
    float t = timer + dt;
    const float period = 1.0f / settings.frequency;
    if (!(t > period)) { // a timer equal to the period does not tick yet
        timer = t;
        return false;
    }
    // Takes off all the whole periods at once and keeps the remainder. At a frequency of 2 the
    // period is 0.5, so a t of 1.25 loses trunc(2.5) = 2 periods and 0.25 is left.
    t -= std::trunc(t / period) * period;
    // Moves the timer by an amount between -jitter and +jitter: for a jitter of 0.1, a draw of
    // 0.25 gives -0.1 + 0.05 = -0.05. A negative timer is fine and only delays the next tick.
    t += -settings.jitter + random_unit() * 2.0f * settings.jitter; // drawn also for a jitter of 0
    timer = t;
    return true;
}

// The name becomes the owner of the effect's state block and is how scripts find the size, so it
// is required although the particles never see it.
void read_variable_size_settings(VariableSizeSettings &settings, const vko::Node &element)
{
    static const vko::idstring name("name"), size("size");
    require_setting(element.read_idstring(settings.name, name), SIMULATORS_SOURCE, SIZE_NAME_LINE,
                    "Missing name for variable size");
    // A single number fills both ends: "2" gives a size of 2 by 2.
    require_setting(element.read_range(settings.size.x, settings.size.y, size), SIMULATORS_SOURCE, SIZE_SIZE_LINE,
                    "Missing size for variable size");
}

const CreatorMap<Simulator> &simulator_registry() { return registry<Simulator>(&fill); }

// Errors from the read functions above pass through to the caller, so a stack that lacks a
// required setting yields no simulator at all.
std::unique_ptr<Simulator> build_simulator_stack(const vko::Node &node, const MoldContext &context)
{
    return build_operator_stack<Simulator, SimulatorStack>(simulator_registry(), node, context);
}

} // namespace effects_tng
