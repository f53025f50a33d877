#include "openal/soundobject.h"

namespace vko {

// Its script methods come with the sound objects.
void ScriptBinding<openal::SoundObject>::methods(ScriptMethods<openal::SoundObject> &) {}

} // namespace vko
