/*
 * Answers overlap queries by streaming results through a chain of collectors. The scene reports
 * shapes to OverlapShapeHandler, which passes on their actors; a unique filter drops repeats, and
 * the next link turns actors into bodies or units for the caller's collector. Each link is built
 * on the one after it, so the functions declare their chains from last to first, and the links
 * must outlive the query.
 */
#include "physics/bodyoverlaps.h"

#include "physics/body.h"
#include "veskox/script/scriptcollectors.h"
#include "veskox/utility/debugstream.h"

#include "platform/physx/actor.h"
#include "platform/physx/shape.h"

namespace vko {

bool OverlapShapeHandler::on_event(uint32_t count, px::Shape **shapes)
{
    for (uint32_t i = 0; i < count; ++i) // by actor: the filters after it think in bodies
        next().collect(&shapes[i]->actor());
    return true; // go on: every overlapping shape is wanted
}

// Shared by the body, phantom and unit links, so all apply the same test. An actor without a body,
// or with a body of the other kind, gives null.
Body *ActorToBody::passing(const px::Actor *actor, const SlotMask &slots, bool phantom)
{
    Body *body = Body::of(actor);
    const BodyOwner *owner = body != nullptr ? body->owner() : nullptr;
    // A body no unit adopted has no slot to test: never passed on.
    return owner != nullptr && body->phantom() == phantom && slots.test(owner->slot()) ? body : nullptr;
}

void ActorToBody::collect(px::Actor *const &actor)
{
    if (Body *body = passing(actor, _slots, _phantoms))
        next().collect(body);
}

void ActorToOwner::collect(px::Actor *const &actor)
{
    // Leaves phantom at its default of false, so a unit touched only through its phantoms is not
    // reported.
    if (Body *body = ActorToBody::passing(actor, _slots))
        next().collect(body->owner());
}

void overlapping_actors(const Body &body, Collector<px::Actor *> &out)
{
    px::Actor *actor = body.actor();
    // Even with nothing to query, the collector is told that the results are complete.
    if (actor == nullptr)
        return out.done();
    const px::Scene &scene = actor->scene();
    // One handler serves all the shapes, so an actor comes once per overlapping pair: two boxes
    // that both meet an actor's three shapes report it six times.
    OverlapShapeHandler handler(out);
    for (uint32_t i = 0; i < actor->shape_count(); ++i) {
        const px::Shape &shape = *actor->shape(i);
        px::Sphere sphere;
        px::Capsule capsule;
        if (shape.type() == px::SHAPE_BOX)
            scene.overlap_obb_shapes(shape.world_obb(), px::ALL_SHAPES, 0, nullptr, &handler);
        else if (shape.world_sphere(sphere))
            scene.overlap_sphere_shapes(sphere, px::ALL_SHAPES, 0, nullptr, &handler);
        else if (shape.world_capsule(capsule))
            scene.overlap_capsule_shapes(capsule, px::ALL_SHAPES, 0, nullptr, &handler);
        else
            WRN << "[Body] Cannot get body intersections for other than box/sphere/capsule." << std::endl;
    }
    out.done();
}

void overlapping_bodies(const Body &body, const SlotMask &slots, Collector<Body *> &out)
{
    ActorToBody bodies(out, slots);
    UniqueFilter<px::Actor *> unique(bodies); // an actor touched by several of the shapes comes once
    overlapping_actors(body, unique);
}

void overlapping_phantoms(const Body &body, const SlotMask &slots, Collector<Body *> &out)
{
    ActorToPhantom phantoms(out, slots);
    UniqueFilter<px::Actor *> unique(phantoms);
    overlapping_actors(body, unique);
}

void overlapping_units(const Body &body, const SlotMask &slots, Collector<BodyOwner *> &out)
{
    // Two filters for two kinds of repeat: if two bodies of one unit are each met by two shapes,
    // four reports become two actors, then one unit.
    UniqueFilter<BodyOwner *> unique_units(out); // a unit with several bodies in reach comes once
    ActorToOwner units(unique_units, slots);
    UniqueFilter<px::Actor *> unique(units);
    overlapping_actors(body, unique);
}

int push_bodies(lua_State *L, const std::vector<Body *> &bodies)
{
    LuaTableCollector<Body> table(L);
    for (Body *body : bodies)
        table.collect(body);
    return 1;
}

} // namespace vko
