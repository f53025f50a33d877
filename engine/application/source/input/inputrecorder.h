#pragma once

// Records the input of frames and plays it back; made on first use and
// published as the global "InputRecorder".

#include "veskox/script/scriptclass.h"
#include "veskox/utility/singleton.h"

#include <cstdint>

namespace vko {

class InputRecorder;
VKO_SCRIPT_CLASS(InputRecorder, "InputRecorder", NoScriptBase);

class InputRecorder : public AutoCreatedSingleton<InputRecorder>,
                      public ScriptReferenceBase,
                      public ScriptReference<InputRecorder> {
public:
    static constexpr uint32_t TYPE_ID = 0xBA5379A7;
    VKO_SCRIPT_OBJECT(InputRecorder, push_cached_handle)
};

} // namespace vko
