#include "openal/deviceinfo.h"

namespace vko {

// The capability queries and the chosen settings come with the sound
// device's capability lists.
void ScriptBinding<openal::DeviceInfo>::methods(ScriptMethods<openal::DeviceInfo> &) {}

} // namespace vko
