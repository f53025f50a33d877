#pragma once

// Records the input of frames and plays it back; made on first use and
// published as the global "InputRecorder". The Input drives it from its
// update, a controller consults it in its own. Neither recording nor
// playback is there yet: the recorder is always idle, and its steps do
// nothing.

#include "veskox/script/scripthandleclass.h"
#include "veskox/utility/singleton.h"

#include <cstdint>

namespace vko {

class InputController;
class InputRecorder;
VKO_SCRIPT_CLASS(InputRecorder, "InputRecorder", NoScriptBase);

class InputRecorder : public AutoCreatedSingleton<InputRecorder>,
                      public ScriptHandleClass<InputRecorder, 0xBA5379A7, HandlePush::CACHED> {
public:
    bool recording() const { return false; }
    bool playing() const { return false; }
    // Before the controllers update: reads the frames that are due.
    void update_playback() {}
    // After they updated: writes what changed (everything in the first).
    void record_frame(bool /*first*/) {}
    // A played controller takes this frame's records from the recording.
    void apply_to_controller(InputController & /*controller*/) {}
};

} // namespace vko
