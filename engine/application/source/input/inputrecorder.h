#pragma once

// Records the input of frames and plays it back; made on first use and
// published as the global "InputRecorder".

#include "veskox/script/scripthandleclass.h"
#include "veskox/utility/singleton.h"

#include <cstdint>

namespace vko {

class InputRecorder;
VKO_SCRIPT_CLASS(InputRecorder, "InputRecorder", NoScriptBase);

class InputRecorder : public AutoCreatedSingleton<InputRecorder>,
                      public ScriptHandleClass<InputRecorder, 0xBA5379A7, HandlePush::CACHED> {};

} // namespace vko
