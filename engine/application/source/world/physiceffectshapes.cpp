/*
 * Turns shape definitions from XML into volume queries that find bodies and units or test a point.
 * Reading compiles the attributes to expression programs, which are evaluated again at each query,
 * so a definition keeps no placement of its own. The find and contains methods live in
 * BoundingVolumeShape and build a fresh query, then call the virtual setup_query, where the
 * sphere, cone and cylinder put in their own geometry. A new shape derived from it needs its own
 * reading and setup_query, and the latter must also set the ignored unit.
 */
#include "world/physiceffectshapes.h"

#include "scene/watersampler.h"
#include "world/physiceffectmanager.h"
#include "world/unit.h"
#include "world/volumequery.h"
#include "world/world.h"

#include "veskox/collections/collector.h"
#include "veskox/scene/object3d.h"
#include "veskox/utility/debugstream.h"
#include "veskox/xml/expression.h"
#include "veskox/xml/xmlnode.h"

#include <ostream>

namespace vko::PhysicsEffects {

namespace {

// A missing attribute is replaced by the fallback's source text, which is compiled in the same
// way. The setup code can thus evaluate the program without asking whether the attribute was
// given.
void read_expression(const XMLNode &node, EffectManager &manager, const char *name, const char *fallback,
                     ExpressionProgram &out)
{
    manager.compile(node.parameter_or(idstring(name), fallback), out);
}

// A query of the World's level, every slot, nothing ignored yet.
VolumeQuery world_query(EffectManager &manager)
{
    // A manager without a World still gets a query, built with a null scene and a null unit
    // manager.
    const World *world = manager.world();
    return VolumeQuery(world != nullptr ? world->physics_scene() : nullptr,
                       world != nullptr ? world->unit_manager() : nullptr);
}

Vector3 origin(const EffectTarget &target) { return target.pose().translation(); }

} // namespace

bool BoundingVolumeShape::read(const XMLNode &node, EffectManager &manager)
{
    Base::read(node, manager);
    slots = SlotMask::parse(node.parameter_or(idstring("slots"), ""), SlotMask::all());
    return true;
}

// Places the object's local box by its world matrix: a box from -10 to 10 on an object at x = 500
// covers x from 490 to 510. Without an object it returns before a volume is set, and the query
// then holds nothing.
void BoundingVolumeShape::setup_query(VolumeQuery &query, EffectManager &, const EffectTarget &target)
{
    query.ignored_unit = target.unit.get(); // an effect does not act on the unit it plays on
    Object3D *object = target.object.get();
    if (object == nullptr) {
        // The flag sits in the reports that copies of a target share, so a shape queried again and
        // again for one instance does not flood the error channel.
        if (!target.reports->no_bounding_object) {
            target.reports->no_bounding_object = true;
            ERR << "[PhysicEffectManager] No object to define bounding volume in shape " << name.s() << std::endl;
        }
        return;
    }
    if (const auto *sampler = dynamic_cast<const WaterSamplerInterface *>(object)) // it stands for its water's volume
        object = sampler->water_volume_object();
    // Tested a second time because a sampler may answer null for its water object. That case sets
    // no volume and prints no message.
    if (object != nullptr)
        query.set_volume(object->local_bounding_volume(), object->world_matrix());
}

void BoundingVolumeShape::find_bodies(EffectManager &manager, const EffectTarget &target,
                                      std::vector<ps3_name_collision::Body *> &out)
{
    VolumeQuery query = world_query(manager);
    setup_query(query, manager, target);
    // The mask is applied here and not in setup_query, so the derived shapes get slot filtering
    // without doing anything for it.
    query.slot_mask = slots;
    VectorCollector<ps3_name_collision::Body *> collector(out);
    query.find_bodies(collector);
}

void BoundingVolumeShape::find_units(EffectManager &manager, const EffectTarget &target, std::vector<Unit *> &out)
{
    VolumeQuery query = world_query(manager);
    setup_query(query, manager, target);
    query.slot_mask = slots;
    VectorCollector<Unit *> collector(out);
    query.find_units(collector);
}

// The slot mask is left out, so "slots" narrows what the finds return but does not change which
// points count as inside.
bool BoundingVolumeShape::contains(EffectManager &manager, const EffectTarget &target, const Vector3 &point)
{
    VolumeQuery query = world_query(manager);
    setup_query(query, manager, target);
    return query.contains(point, 0.0f);
}

bool SphereShape::read(const XMLNode &node, EffectManager &manager)
{
    BoundingVolumeShape::read(node, manager);
    read_expression(node, manager, "radius", "100", radius);
    return true;
}

// Replaces the base version without calling it, so the ignored unit has to be set again here. A
// radius of 0 still contains the centre point itself.
void SphereShape::setup_query(VolumeQuery &query, EffectManager &manager, const EffectTarget &target)
{
    query.ignored_unit = target.unit.get();
    query.set_sphere(origin(target), manager.evaluator().evaluate_float(radius));
}

// CylinderShape inherits this reading, so a default changed here changes the cylinder as well.
bool ConeShape::read(const XMLNode &node, EffectManager &manager)
{
    BoundingVolumeShape::read(node, manager);
    read_expression(node, manager, "dir", "vector(0,0,1)", dir);
    read_expression(node, manager, "length", "100", length);
    read_expression(node, manager, "radius", "100", radius);
    return true;
}

void ConeShape::setup_query(VolumeQuery &query, EffectManager &manager, const EffectTarget &target)
{
    Expression &evaluator = manager.evaluator();
    const float r = evaluator.evaluate_float(radius);
    // Normalizing makes "length" alone decide the reach: dir (0,0,2) with length 100 ends 100 from
    // the apex. A zero dir leaves the axis zero, so apex and far end coincide and the cone
    // contains nothing, not even its apex.
    const Vector3 axis = evaluator.evaluate_vector3(dir).normalized(); // zero below a length of 0.0001
    const float l = evaluator.evaluate_float(length);
    const Vector3 apex = origin(target);
    query.ignored_unit = target.unit.get();
    query.set_segment(VolumeQuery::CONE, apex, apex + axis * l, r);
}

// Differs from the cone in using dir as evaluated: (0,0,2) with length 100 ends 200 from the
// start. Adding a normalization here would shorten existing effects whose dir is longer than 1.
void CylinderShape::setup_query(VolumeQuery &query, EffectManager &manager, const EffectTarget &target)
{
    Expression &evaluator = manager.evaluator();
    const float r = evaluator.evaluate_float(radius);
    const Vector3 d = evaluator.evaluate_vector3(dir);
    const float l = evaluator.evaluate_float(length);
    const Vector3 start = origin(target);
    query.ignored_unit = target.unit.get();
    query.set_segment(VolumeQuery::CYLINDER, start, start + d * l, r);
}

} // namespace vko::PhysicsEffects
