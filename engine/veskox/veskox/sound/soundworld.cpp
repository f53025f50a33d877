#include "veskox/sound/soundworld.h"

namespace vko {

SoundWorld::~SoundWorld() { withdraw_instance(); }

// The sound world's own script methods come with the script services; the
// class exists so that the world a server builds is a SoundWorld to scripts.
void ScriptBinding<SoundWorld>::methods(ScriptMethods<SoundWorld> &) {}

} // namespace vko
