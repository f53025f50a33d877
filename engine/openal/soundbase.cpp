#include "openal/soundbase.h"

namespace vko {

// Its script methods come with the sound sources.
void ScriptBinding<openal::SoundBase>::methods(ScriptMethods<openal::SoundBase> &) {}

} // namespace vko
