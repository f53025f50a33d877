/*
 * Fills a scene model's spawner description from its element, then asks the World's effect manager
 * for the named effect. The name must be read before that request; without a World the attributes
 * are still read but nothing is loaded.
 */
#include "particlesystem/effectspawnerdesc.h"

#include "particlesystem/effectmanager.h"
#include "particlesystem/effectworld.h"
#include "veskox/config/node.h"

namespace effects_tng {

void EffectSpawnerDesc::read(const vko::Node &element)
{
    using vko::idstring;
    element.read_idstring(effect, idstring("effect"));
    element.read_bool(assign_parent, idstring("assign_parent"));
    element.read_bool(active, idstring("active"));
    element.read_bool(fade_kill, idstring("fade_kill"));
    element.read_bool(force_synch, idstring("force_synch"));
    if (EffectWorld *world = EffectWorld::instance()) // spawning never loads: the definition comes with its model
        world->effect_manager().load(effect, false);
}

} // namespace effects_tng
