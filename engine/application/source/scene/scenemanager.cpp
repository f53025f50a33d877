#include "scene/scenemanager.h"
#include "scene/underlay.h"

namespace vko {

// Their script methods come with the scene contents.
void ScriptBinding<ps3_name_collision::SceneManager>::methods(ScriptMethods<ps3_name_collision::SceneManager> &) {}
void ScriptBinding<Underlay>::methods(ScriptMethods<Underlay> &) {}

} // namespace vko
