#include "veskox/sound/soundinstance.h"

namespace vko {

// The playing operations come with the sound instance classes.
void ScriptBinding<SoundInstance>::methods(ScriptMethods<SoundInstance> &) {}

} // namespace vko
