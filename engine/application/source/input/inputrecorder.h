#pragma once

// Records the input of frames and plays it back; made on first use and
// published as the global "InputRecorder". The Input drives it from its
// update, a controller consults it in its own.
//
// A recording holds, per frame, the time since the start, what changed in
// each chosen controller (all of it in the first frame), and the pose of
// one unit with a vector one of its script extensions reports. Playing it
// overwrites the same controllers' records, warps the unit and hands the
// vector back to the extension. The unit and the controllers are held
// weakly: when one goes, recording or playback stops.
//
// The file, little-endian, no padding: controller count (int32), the type
// texts with their zero bytes; frames of a time stamp (float), per
// controller the changed axes (int32 index, value and previous value, six
// floats) up to -1, the changed buttons (int32 index, the 17 bytes of the
// record) up to -1, then position (3 floats), rotation (4) and the vector
// (3); the time stamp -1.0 ends it.

#include "input/controller.h"

#include "veskox/collections/symboltable.h"
#include "veskox/files/archive.h"
#include "veskox/math/quaternion.h"
#include "veskox/math/vector3.h"
#include "veskox/script/scripthandleclass.h"
#include "veskox/script/weakpointer.h"
#include "veskox/utility/singleton.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vko {

class InputRecorder;
class Unit;
VKO_SCRIPT_CLASS(InputRecorder, "InputRecorder", NoScriptBase);

class InputRecorder : public AutoCreatedSingleton<InputRecorder>,
                      public ScriptHandleClass<InputRecorder, 0xBA5379A7, HandlePush::CACHED> {
public:
    // Bounds on what a played file may claim.
    static constexpr int32_t MAX_CONTROLLERS = 256;
    static constexpr size_t MAX_TYPE_LENGTH = 256;

    // While recording: what was last written; while playing: last read.
    struct ControllerState {
        WeakPointer<InputController> controller;
        std::vector<InputController::Axis> axes;
        std::vector<InputController::Button> buttons;
    };

    // What both starts take besides the file name.
    struct Subject {
        Unit *unit = nullptr;
        std::string extension;
        std::string function;
        std::vector<InputController *> controllers;
    };

    bool recording() const { return Archive::valid(_record_out); }
    bool playing() const { return Archive::valid(_play_in); }

    void start_recording(const std::string &file, const Subject &subject);
    void stop_recording();
    // Raises when the file does not open.
    void start_playback(const std::string &file, const Subject &subject);
    void stop_playback();

    // Before the controllers update: reads the frames that are due.
    void update_playback();
    // After they updated: writes what changed (everything in the first).
    void record_frame(bool first);
    // A played controller takes this frame's records from the recording.
    void apply_to_controller(InputController &controller);

    const std::vector<ControllerState> &controller_states() const { return _states; }

private:
    void idle();
    // Whether the unit (when one was given) and every controller are still
    // there; when not, the recording or playback stops.
    bool subjects_alive();
    // The unit's extension function called with the arguments on top of
    // the main state; its result stays there.
    void call_extension(int arguments);
    void write_block(ControllerState &state, bool first);
    // The unit's pose and its extension's vector; zeros without a unit.
    void write_unit();
    // Raise a DataError with the reason on damage.
    void read_block(ControllerState &state);
    void read_frame_rest();
    void damaged(const std::string &reason);

    Archive _record_out;
    Archive _play_in;
    std::string _play_file;
    float _start_time = 0.0f;
    float _next_time = 0.0f;
    Vector3 _played_position;
    GQuat _played_rotation;
    Vector3 _played_vector;
    WeakPointer<Unit> _unit;
    bool _has_unit = false;
    // Interned at the start: the per-frame calls look nothing up.
    idstring _extension;
    idstring _function;
    std::vector<ControllerState> _states;
};

} // namespace vko
