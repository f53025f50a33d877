#include "veskox/device/texturewrapper.h"

namespace vko {

// Only the methods every script class has.
void ScriptBinding<TextureWrapper>::methods(ScriptMethods<TextureWrapper> &) {}

} // namespace vko
