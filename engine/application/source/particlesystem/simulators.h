#pragma once

// Particle simulators as they are read from an effect definition. A stack
// kind is a class template over the kind it extends; a fused kind (the
// velocity integrator over the ager over the teleporter) is one object
// doing the work of its parts. Configuring walks the description's
// elements with one cursor: each part reads the element under it, moves on
// and lets the part below read the next.

#include "veskox/xml/xmlnode.h"

namespace effects_tng {

using DescriptionCursor = vko::XMLNode::ChildIterator;

class Simulator {
public:
    virtual ~Simulator() = default;
    virtual void configure(DescriptionCursor &cursor) = 0;
};

// Ends every stack: reads nothing.
class SimulatorStackBase : public Simulator {
public:
    void configure(DescriptionCursor &) override {}
};

// The next element belongs to the part below; a description that ends early
// leaves the cursor at its end.
void next_element(DescriptionCursor &cursor);

// Ages particles; its settings come with the simulators' own step.
template <class Base> class AgerSimulator : public Base {
public:
    void configure(DescriptionCursor &cursor) override
    {
        next_element(cursor);
        Base::configure(cursor);
    }
};

// Moves particles to new places; its settings come with the simulators'
// own step.
template <class Base> class TeleporterSimulator : public Base {
public:
    void configure(DescriptionCursor &cursor) override
    {
        next_element(cursor);
        Base::configure(cursor);
    }
};

// The channel setting of the element under the cursor: whether velocities
// are integrated into the local position rather than the world one. Raises
// "Missing channel parameter for velocity integrator" without it.
bool read_velocity_channel(const DescriptionCursor &cursor);

template <class Base> class VelocityIntegratorSimulator : public Base {
public:
    void configure(DescriptionCursor &cursor) override
    {
        _local = read_velocity_channel(cursor);
        next_element(cursor);
        Base::configure(cursor);
    }

    bool local() const { return _local; }

private:
    bool _local = false;
};

} // namespace effects_tng
