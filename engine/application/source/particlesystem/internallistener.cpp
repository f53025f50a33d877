/*
 * Turns the name of a listener element into a new object of the matching kind, owned by the
 * caller. The name is compared with three constants in turn, and no default kind stands in for
 * other names, so callers must test for null before they call configure.
 */
#include "particlesystem/internallistener.h"

namespace effects_tng {

// Their settings and work come with the particle events they handle; until
// then they keep nothing.
class EffectSpawnListener : public InternalListener {
public:
    void configure(const vko::Node &, EffectManager &, std::set<vko::idstring> &) override {}
};

class EffectSpawnOnceDragListener : public InternalListener {
public:
    void configure(const vko::Node &, EffectManager &, std::set<vko::idstring> &) override {}
};

class PlaySoundListener : public InternalListener {
public:
    void configure(const vko::Node &, EffectManager &, std::set<vko::idstring> &) override {}
};

std::unique_ptr<InternalListener> make_internal_listener(vko::idstring element)
{
    // Built on the first call only, so later calls compare ready names.
    static const vko::idstring effect_spawn("effect_spawn"), effect_spawn_once_drag("effect_spawn_once_drag"),
        play_sound("play_sound");
    if (element == effect_spawn)
        return std::make_unique<EffectSpawnListener>();
    if (element == effect_spawn_once_drag)
        return std::make_unique<EffectSpawnOnceDragListener>();
    if (element == play_sound)
        return std::make_unique<PlaySoundListener>();
    return nullptr;
}

} // namespace effects_tng
