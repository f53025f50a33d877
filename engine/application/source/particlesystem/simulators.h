#pragma once

// Simulator kinds: they advance the live particles of one effect by a step.
// A kind holds only its settings and changes nothing in itself while it
// runs, since one simulator runs for several effects at once; what changes
// from step to step lives in the particles and in the effect's state data
// (the blocks a kind declares). The kinds of later steps are registered
// under their names already (see simulators.cpp).

#include "particlesystem/creatormap.h"
#include "particlesystem/operators.h"
#include "veskox/config/node.h"
#include "veskox/math/vector2.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <string>

namespace effects_tng {

// Where the simulators' messages say they come from.
inline constexpr const char *SIMULATORS_SOURCE = "engine/application/source/particlesystem/simulators";

// The "channel" of a velocity integrator's element: true (LOCAL_POSITION)
// for any word but "world". Raises "Missing channel parameter for velocity
// integrator" without it.
bool read_velocity_channel(const vko::Node &element);

// pos += dt x VELOCITY, pos being LOCAL_POSITION or POSITION by the
// element's "channel"; the bounds take every new position.
template <class Base> class VelocityIntegratorSimulator : public Base {
public:
    void access_pattern(AccessList &list) const override
    {
        list.push_back({Accessor::READ, VELOCITY});
        list.push_back({Accessor::READ_WRITE, _local ? LOCAL_POSITION : POSITION});
        Base::access_pattern(list);
    }
    void configure(ElementCursor &cursor, const MoldContext &context) override
    {
        _local = read_velocity_channel(cursor.element());
        ++cursor;
        Base::configure(cursor, context);
    }
    std::string type_name() const override { return "VelocityIntegrator<" + Base::type_name() + ">"; }
    void simulate(SimulatorContext &context) const override
    {
        const ChannelView velocity = take_channel(context.particles, *context.si_it_ptr);
        const ChannelView position = take_channel(context.particles, *context.si_it_ptr);
        for (int32_t i = 0; i < position.count; ++i) {
            Vec4 &p = position.at<Vec4>(i);
            const Vec4 &v = velocity.at<Vec4>(i);
            for (size_t lane = 0; lane < 4; ++lane)
                p[lane] += context.dt[lane] * v[lane];
            context.bounds.widen(p);
        }
        Base::simulate(context);
    }

    bool local() const { return _local; }

private:
    bool _local = false;
};

// AGE += dt. Reads nothing from its element.
template <class Base> class AgerSimulator : public Base {
public:
    void access_pattern(AccessList &list) const override
    {
        list.push_back({Accessor::READ_WRITE, AGE});
        Base::access_pattern(list);
    }
    void configure(ElementCursor &cursor, const MoldContext &context) override
    {
        ++cursor;
        Base::configure(cursor, context);
    }
    std::string type_name() const override { return "Ager<" + Base::type_name() + ">"; }
    void simulate(SimulatorContext &context) const override
    {
        const ChannelView age = take_channel(context.particles, *context.si_it_ptr);
        for (int32_t i = 0; i < age.count; ++i)
            age.at<float>(i) += context.dt[0];
        Base::simulate(context);
    }
};

struct EventTickSettings {
    float frequency = 0.0f;
    bool use_velocity = false;
    bool use_rotation = false;
    float jitter = 0.0f;
};
void read_event_tick_settings(EventTickSettings &settings, const vko::Node &element);
// The timer of the effect's block advanced by the step: true when the step
// ticks (at most once, whatever number of periods it covered), with the
// timer wrapped and moved by one draw of the jitter.
bool event_tick_step(float &timer, float dt, const EventTickSettings &settings);

// Every particle emits "tick" at the element's "frequency": an event per
// particle at the steps the timer passes a period.
template <class Base> class EventTickSimulator : public Base {
public:
    void access_pattern(AccessList &list) const override
    {
        list.push_back({Accessor::READ, POSITION});
        if (_settings.use_velocity)
            list.push_back({Accessor::READ, VELOCITY});
        if (_settings.use_rotation)
            list.push_back({Accessor::READ, WORLD_ROTATION});
        Base::access_pattern(list);
    }
    void configure(ElementCursor &cursor, const MoldContext &context) override
    {
        read_event_tick_settings(_settings, cursor.element());
        ++cursor;
        Base::configure(cursor, context);
    }
    std::string type_name() const override { return "EventTick<" + Base::type_name() + ">"; }
    void declare_variables(SimulatorStateDefs &defs) const override
    {
        defs.declare(vko::idstring(), 0.0f, {}); // the timer, not reachable by name
        Base::declare_variables(defs);
    }
    void simulate(SimulatorContext &context) const override
    {
        const ChannelView position = take_channel(context.particles, *context.si_it_ptr);
        const ChannelView velocity =
            _settings.use_velocity ? take_channel(context.particles, *context.si_it_ptr) : ChannelView{};
        const ChannelView rotation =
            _settings.use_rotation ? take_channel(context.particles, *context.si_it_ptr) : ChannelView{};
        float *timer = reinterpret_cast<float *>(context.ss_it.take());
        if (event_tick_step(*timer, context.dt[0], _settings) && context.events != nullptr)
            emit(context, position, velocity, rotation);
        Base::simulate(context);
    }

private:
    void emit(SimulatorContext &context, const ChannelView &position, const ChannelView &velocity,
              const ChannelView &rotation) const
    {
        static const vko::idstring tick("tick");
        for (int32_t i = 0; i < position.count; ++i) {
            ParticleEvent &event = context.events->emplace_back();
            event.particle = i;
            event.name = tick;
            const Vec4 &p = position.at<Vec4>(i);
            event.position = {p[0], p[1], p[2]};
            if (_settings.use_rotation) {
                const Vec4 &q = rotation.at<Vec4>(i);
                event.rotation = {q[0], q[1], q[2], q[3]};
            }
            if (_settings.use_velocity) {
                const Vec4 &v = velocity.at<Vec4>(i);
                event.velocity = {v[0], v[1], v[2]};
            }
        }
    }

    EventTickSettings _settings;
};

struct VariableSizeSettings {
    vko::Vector2 size;
    vko::idstring name;
};
void read_variable_size_settings(VariableSizeSettings &settings, const vko::Node &element);

// SIZE = the "size" of the effect's block named by the element's "name",
// which scripts may change per effect.
template <class Base> class VariableSizeSimulator : public Base {
public:
    void access_pattern(AccessList &list) const override
    {
        list.push_back({Accessor::WRITE, SIZE});
        Base::access_pattern(list);
    }
    void configure(ElementCursor &cursor, const MoldContext &context) override
    {
        read_variable_size_settings(_settings, cursor.element());
        ++cursor;
        Base::configure(cursor, context);
    }
    std::string type_name() const override { return "VariableSize<" + Base::type_name() + ">"; }
    void declare_variables(SimulatorStateDefs &defs) const override
    {
        static const DeclarationList declarations{{vko::idstring("size"), 0, "vko::Vector2"}};
        defs.declare(_settings.name, _settings.size, declarations);
        Base::declare_variables(defs);
    }
    void simulate(SimulatorContext &context) const override
    {
        const ChannelView size = take_channel(context.particles, *context.si_it_ptr);
        vko::Vector2 value;
        std::memcpy(&value, context.ss_it.take(), sizeof value); // read anew each step: a script may have set it
        for (int32_t i = 0; i < size.count; ++i)
            size.at<vko::Vector2>(i) = value;
        Base::simulate(context);
    }

private:
    VariableSizeSettings _settings;
};

// The simulator registry, built once on first use (main thread only).
const CreatorMap<Simulator> &simulator_registry();

// The configured simulator of a "simulatorstack" element.
std::unique_ptr<Simulator> build_simulator_stack(const vko::Node &node, const MoldContext &context);

} // namespace effects_tng
