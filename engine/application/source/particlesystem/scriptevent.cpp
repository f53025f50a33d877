#include "particlesystem/scriptevent.h"

namespace vko {

// Its script methods come with the particle events.
void ScriptBinding<effects_tng::ScriptEvent>::methods(ScriptMethods<effects_tng::ScriptEvent> &) {}

} // namespace vko
