#include "animation/statemachineinstance.h"

namespace vko {

void ScriptBinding<animation::StateMachineInstance>::methods(ScriptMethods<animation::StateMachineInstance> &) {}

} // namespace vko
