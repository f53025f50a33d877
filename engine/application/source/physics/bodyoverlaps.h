#pragma once

// What a body's shapes overlap: the actors whose shapes' bounds meet them,
// and the bodies and owning units among those, as Body's script methods
// answer them. Each query lives on its caller's stack.

#include "physics/slotmask.h"
#include "veskox/collections/collector.h"

#include "platform/physx/scene.h"

#include <vector>

struct lua_State;

namespace ps3_name_collision {
class Body;
class BodyOwner;
}

namespace vko {

using ps3_name_collision::Body;
using ps3_name_collision::BodyOwner;

// The actors whose shapes' bounds meet the body's box, sphere and capsule
// shapes, the body's own included, then done; other shapes are logged.
void overlapping_actors(const Body &body, Collector<px::Actor *> &out);
// Each non-phantom body of a unit in the slots among them once.
void overlapping_bodies(const Body &body, const SlotMask &slots, Collector<Body *> &out);
// Each phantom of a unit in the slots among them once.
void overlapping_phantoms(const Body &body, const SlotMask &slots, Collector<Body *> &out);
// Each unit of the slots among them once.
void overlapping_units(const Body &body, const SlotMask &slots, Collector<BodyOwner *> &out);

// A new array table of the bodies; answers 1.
int push_bodies(lua_State *L, const std::vector<Body *> &bodies);

// ---- the links of the chains

// The actor of every overlapped shape.
class OverlapShapeHandler : public px::UserEntityReport<px::Shape *>, public Generator<px::Actor *> {
public:
    using Generator<px::Actor *>::Generator;
    bool on_event(uint32_t count, px::Shape **shapes) override;
};

// The actor's body, when it is no phantom and its unit is in the slots.
class ActorToBody : public Filter<px::Actor *, Body *> {
public:
    ActorToBody(Collector<Body *> &next, const SlotMask &slots) : ActorToBody(next, slots, false) {}
    void collect(px::Actor *const &actor) override;
    static Body *passing(const px::Actor *actor, const SlotMask &slots, bool phantom = false);

protected:
    ActorToBody(Collector<Body *> &next, const SlotMask &slots, bool phantoms)
        : Filter(next), _slots(slots), _phantoms(phantoms)
    {
    }

private:
    SlotMask _slots;
    bool _phantoms;
};

// The same for phantoms only.
class ActorToPhantom : public ActorToBody {
public:
    ActorToPhantom(Collector<Body *> &next, const SlotMask &slots) : ActorToBody(next, slots, true) {}
};

// The owning unit of what ActorToBody passes.
class ActorToOwner : public Filter<px::Actor *, BodyOwner *> {
public:
    ActorToOwner(Collector<BodyOwner *> &next, const SlotMask &slots) : Filter(next), _slots(slots) {}
    void collect(px::Actor *const &actor) override;

private:
    SlotMask _slots;
};

} // namespace vko
