/*
 * Writes the input of a set of controllers to a file and plays it back later against elapsed game
 * time. The file holds the controller count and types, then frames: a time, the changed axes and
 * buttons of each controller, a unit's position and rotation, and a vector from a script callback.
 * A negative time ends it. The per-controller copies in _states serve both directions, as the last
 * written values while recording and as the accumulated values while playing. Input::update()
 * drives both, calling update_playback() before the controllers update and record_frame() after;
 * recording and playback exclude each other.
 */
#include "input/inputrecorder.h"

#include "world/unit.h"

#include "veskox/collections/symboltable.h"
#include "veskox/files/virtualfilesystem.h"
#include "veskox/math/matrix4.h"
#include "veskox/script/interpreter.h"
#include "veskox/script/scriptclass.h"
#include "veskox/script/scriptvector3.h"
#include "veskox/script/var.h"
#include "veskox/time/timermanager.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"

#include "lua.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace vko {

namespace {

// Where the playback open check reports: error texts have always named it.
constexpr char PLAYBACK_SOURCE[] = "engine/application/source/blobs/../input/controller";
constexpr int PLAYBACK_LINE = 142;

// Closes the list of axes and the list of buttons in a controller's block. Indexes count from 0,
// so it cannot be mistaken for one.
constexpr int32_t TERMINATOR = -1;
// Stands where the next frame's time would be. Recorded times are clamped to 0 or more, so a
// negative value there can only mean the end.
constexpr float END_MARKER = -1.0f;

// Without a timer manager this gives 0.
float game_now()
{
    TimerManager *timers = TimerManager::instance();
    return timers != nullptr ? static_cast<float>(timers->game().time()) : 0.0f;
}

// Copies the bytes as they lie in memory, so T must be trivially copyable, and a reader needs the
// same type sizes and byte order.
template <class T> void put(Archive &out, const T &value) { out.checked_write(&value, sizeof(T)); }

template <class T> T take(Archive &in)
{
    // A short read and a read past the end both end up in the DataError below, so callers have one
    // kind of failure to catch.
    T value{};
    try {
        if (in.checked_read(&value, sizeof(T)) == sizeof(T))
            return value;
    } catch (const std::range_error &) {  // past the end
    }
    throw DataError("it ends before its end marker");
}

void put_vector(Archive &out, const Vector3 &v)
{
    // Writes field by field so that no padding reaches the file. The order must match
    // take_vector().
    put(out, v.x);
    put(out, v.y);
    put(out, v.z);
}

Vector3 take_vector(Archive &in)
{
    Vector3 v;
    v.x = take<float>(in);
    v.y = take<float>(in);
    v.z = take<float>(in);
    return v;
}

void put_rotation(Archive &out, const GQuat &q)
{
    put(out, q.x);
    put(out, q.y);
    put(out, q.z);
    put(out, q.w);
}

GQuat take_rotation(Archive &in)
{
    // Reads in the order put_rotation() writes, with w last.
    GQuat q;
    q.x = take<float>(in);
    q.y = take<float>(in);
    q.z = take<float>(in);
    q.w = take<float>(in);
    return q;
}

void put_button(Archive &out, const InputController::Button &b)
{
    // The order and the field types are the file format: three floats and five single bytes, 17
    // bytes per button. A change here needs the same change in take_button(), or everything after
    // the first button is read out of step.
    put(out, b.value);
    put(out, b.previous_value);
    put(out, b.report_edges);
    put(out, b.threshold);
    put(out, b.down);
    put(out, b.previous_down);
    put(out, b.pressed);
    put(out, b.released);
}

InputController::Button take_button(Archive &in)
{
    InputController::Button b;
    b.value = take<float>(in);
    b.previous_value = take<float>(in);
    b.report_edges = take<uint8_t>(in);
    b.threshold = take<float>(in);
    b.down = take<uint8_t>(in);
    b.previous_down = take<uint8_t>(in);
    b.pressed = take<uint8_t>(in);
    b.released = take<uint8_t>(in);
    return b;
}

// A name that climbs out of the folder it is written to.
bool climbs(const std::string &file)
{
    // Splits the name at both kinds of slash and compares whole parts, so "a/../b" climbs and
    // "a..b" does not.
    size_t start = 0;
    // The equality lets a last empty part be examined, as in "a/", where start equals the size.
    // compare() accepts that position but throws for one beyond it.
    while (start <= file.size()) {
        size_t end = file.find_first_of("/\\", start);
        if (end == std::string::npos)
            end = file.size();
        if (file.compare(start, end - start, "..") == 0)
            return true;
        start = end + 1;
    }
    return false;
}

// Written as a negated equality so that a NaN counts as a difference.
bool differs(const Vector3 &a, const Vector3 &b) { return !(a.x == b.x && a.y == b.y && a.z == b.z); }

} // namespace

// Forgets the subjects but leaves the archives to the caller. The states must be empty afterwards,
// because the start methods append to them.
void InputRecorder::idle()
{
    _unit.reset();
    _has_unit = false;
    _states.clear();
}

// A unit that was never given and one that has died both read as null; _has_unit tells them apart.
// On a loss this ends the session itself, so callers only have to return.
bool InputRecorder::subjects_alive()
{
    const bool alive = (!_has_unit || _unit.get() != nullptr) &&
                       std::all_of(_states.begin(), _states.end(),
                                   [](const ControllerState &s) { return s.controller.get() != nullptr; });
    if (alive)
        return true;
    ERR << "[InputRecorder] A recorded unit or controller is gone." << std::endl;
    // Stopping a recording also writes the end marker. record_frame() asks before writing any part
    // of its frame, so the file ends after a whole one.
    if (recording())
        stop_recording();
    else
        stop_playback();
    return false;
}

// The caller pushes the arguments first and restores the stack afterwards. The unit must be alive,
// as it is dereferenced unchecked.
void InputRecorder::call_extension(int arguments)
{
    lua_State *L = LuaInterpreter::main_state();
    _unit.get()->call_extension_callback(L, arguments, _extension, 0, _function);
}

// Recording.

void InputRecorder::start_recording(const std::string &file, const Subject &subject)
{
    // A second start is refused and leaves the running session as it is.
    if (recording() || playing()) {
        ERR << "[InputRecorder] Already recording or playing." << std::endl;
        return;
    }
    INF << "[InputRecorder] Recording input to " << file << std::endl;
    _extension = idstring(subject.extension);
    _function = idstring(subject.function);
    Archive out;
    try {
        // A climbing name skips the open, so it ends in the same message as a file that cannot be
        // created.
        if (!climbs(file))
            VirtualFileSystem::open(out, file, "w", std::string(), 0);
    } catch (const DiskError &) {
        out = Archive();  // a refused path is one that does not open
    } catch (const ErrorWithCStack &) {
        out = Archive();
    }
    if (!Archive::valid(out)) {
        ERR << "[InputRecorder] Could not create " << file << std::endl;
        return;
    }
    _record_out = out;
    // The count and the type texts form the header, which start_playback() compares with its own
    // controllers, in order.
    put(_record_out, static_cast<int32_t>(subject.controllers.size()));
    for (InputController *controller : subject.controllers) {
        _states.push_back(ControllerState{WeakPointer<InputController>(controller), controller->axes(),
                                          controller->buttons()});
        _record_out.write_cstring(controller->type());
    }
    _unit.assign(subject.unit);
    _has_unit = subject.unit != nullptr;
    _start_time = game_now();
    // The first frame holds every axis and button, so playback does not depend on what the
    // controllers held when it started.
    record_frame(true);
}

// Writes only what differs from the last written copy, unless it is the first frame. If button 3
// alone has changed, the block is the terminator for the axes, index 3 with its button, and the
// second terminator.
void InputRecorder::write_block(ControllerState &state, bool first)
{
    const InputController &controller = *state.controller.get();
    const std::vector<InputController::Axis> &axes = controller.axes();
    const std::vector<InputController::Button> &buttons = controller.buttons();
    state.axes.resize(axes.size());  // a controller may have grown since the start
    state.buttons.resize(buttons.size());
    for (size_t i = 0; i < axes.size(); ++i) {
        if (!first && !differs(axes[i].value, state.axes[i].value))
            continue;
        put(_record_out, static_cast<int32_t>(i));
        put_vector(_record_out, axes[i].value);
        put_vector(_record_out, axes[i].previous_value);
        state.axes[i] = axes[i];
    }
    put(_record_out, TERMINATOR);
    for (size_t i = 0; i < buttons.size(); ++i) {
        if (!first && buttons[i].value == state.buttons[i].value)  // a NaN is always written
            continue;
        put(_record_out, static_cast<int32_t>(i));
        put_button(_record_out, buttons[i]);
        state.buttons[i] = buttons[i];
    }
    // Both terminators are written even when nothing changed, so a quiet controller costs 8 bytes
    // per frame.
    put(_record_out, TERMINATOR);
}

void InputRecorder::record_frame(bool first)
{
    if (!recording() || !subjects_alive())
        return;
    // The clamp keeps a clock that went backwards from producing a negative time, which playback
    // would take for the end marker.
    put(_record_out, std::max(game_now() - _start_time, 0.0f));
    for (ControllerState &state : _states)
        write_block(state, first);
    write_unit();
    // Each frame goes to the file as it is recorded, so the store's buffer
    // keeps the size the header and the full first frame gave it.
    _record_out.flush();
}

void InputRecorder::write_unit()
{
    Unit *unit = _unit.get();
    // A session without a unit still writes zeros and an identity rotation, so the frame layout
    // stays the same and the reader needs no special case.
    if (unit == nullptr) {
        put_vector(_record_out, Vector3());
        put_rotation(_record_out, GQuat::identity());
        put_vector(_record_out, Vector3());
        return;
    }
    const Matrix4 transform = unit->transform_matrix();
    GQuat rotation;
    rotation.from_matrix(transform);
    put_vector(_record_out, transform.translation());
    put_rotation(_record_out, rotation);
    lua_State *L = LuaInterpreter::main_state();
    // The callback's results are read from the top of the stack and then dropped by returning to
    // this height.
    const int top = lua_gettop(L);
    call_extension(0);
    Vector3 reported;
    // Any other result is logged and recorded as zeros, which keeps the frame complete.
    if (script::is_vector3(L, -1))
        reported = script::Arg<ScriptVector3>::read(L, -1);
    else
        ERR << "[InputRecorder] " << _extension.c_str() << "." << _function.c_str() << " gave no Vector3; zeros recorded."
            << std::endl;
    lua_settop(L, top);
    put_vector(_record_out, reported);
}

void InputRecorder::stop_recording()
{
    if (!recording()) {
        ERR << "[InputRecorder] Not recording." << std::endl;
        return;
    }
    INF << "[InputRecorder] Stopping recording." << std::endl;
    put(_record_out, END_MARKER);
    // The recorder is made idle before the file is closed, so an exception from close() would not
    // leave it stuck in this session.
    Archive out = _record_out;
    _record_out = Archive();
    idle();
    out.close();
}

// Playback.

void InputRecorder::damaged(const std::string &reason)
{
    // Ends playback with a log line instead of an exception, so a bad file does not interrupt the
    // frame that was reading it.
    ERR << "[InputRecorder] Damaged input file " << _play_file << ": " << reason << std::endl;
    _play_in.close();
    _play_in = Archive();
    idle();
}

void InputRecorder::start_playback(const std::string &file, const Subject &subject)
{
    if (recording() || playing()) {
        ERR << "[InputRecorder] Already recording or playing." << std::endl;
        return;
    }
    INF << "[InputRecorder] Starting playback from " << file << std::endl;
    Archive in;
    try {
        VirtualFileSystem::open(in, file, "r", std::string(), 0);
    } catch (const DiskError &) {
        in = Archive();
    } catch (const ErrorWithCStack &) {
        in = Archive();
    }
    // A file that does not open raises an error to the caller, unlike recording, which only logs.
    // Mismatched and damaged files are logged too.
    if (!Archive::valid(in))
        raise_argument_error(PLAYBACK_SOURCE, PLAYBACK_LINE, "_play_in", "could not open file " + file);
    _play_in = in;
    _play_file = file;
    try {
        const int32_t count = take<int32_t>(_play_in);
        if (count > MAX_CONTROLLERS)
            throw DataError("controller count " + std::to_string(count) + " is above " +
                            std::to_string(MAX_CONTROLLERS));
        // No state or unit has been stored yet at this point, so closing the archive is enough and
        // idle() is not needed.
        if (count != static_cast<int32_t>(subject.controllers.size())) {
            ERR << "[InputRecorder] Input file has different number of controllers than supplied" << std::endl;
            _play_in.close();
            _play_in = Archive();
            return;
        }
        _extension = idstring(subject.extension);
        _function = idstring(subject.function);
        for (InputController *controller : subject.controllers) {
            std::string type;
            for (char c = take<char>(_play_in); c != '\0'; c = take<char>(_play_in)) {
                // Tested before appending, so a text of exactly MAX_TYPE_LENGTH passes and one
                // more character is refused. This bounds the loop when the file has no zero byte
                // nearby.
                if (type.size() == MAX_TYPE_LENGTH)
                    throw DataError("a type text is longer than " + std::to_string(MAX_TYPE_LENGTH) + " bytes");
                type += c;
            }
            if (type != controller->type()) {
                ERR << "[InputRecorder] Input file has different controller types than supplied" << std::endl;
                _play_in.close();
                _play_in = Archive();
                // Earlier passes may already have stored states, which the next start would
                // otherwise append to.
                idle();
                return;
            }
            // The copies fix the number of axes and buttons, which read_block() uses as the limit
            // for indexes from the file.
            _states.push_back(ControllerState{WeakPointer<InputController>(controller), controller->axes(),
                                              controller->buttons()});
        }
        _unit.assign(subject.unit);
        _has_unit = subject.unit != nullptr;
        _start_time = game_now();
        // Only the time of the first frame is read here; its contents wait until update_playback()
        // finds it due.
        _next_time = take<float>(_play_in);
    } catch (const DataError &error) {
        damaged(error.what());
    }
}

// Entries not listed keep their values from earlier frames. Frames therefore have to be read in
// order, and none may be skipped.
void InputRecorder::read_block(ControllerState &state)
{
    for (int32_t i = take<int32_t>(_play_in); i != TERMINATOR; i = take<int32_t>(_play_in)) {
        // Rejects negative numbers other than the terminator as well as indexes that are too
        // large, before the cast.
        if (i < 0 || static_cast<size_t>(i) >= state.axes.size())
            throw DataError("axis index " + std::to_string(i) + " is beyond the controller's axes");
        InputController::Axis &axis = state.axes[static_cast<size_t>(i)];
        axis.value = take_vector(_play_in);
        axis.previous_value = take_vector(_play_in);
    }
    for (int32_t i = take<int32_t>(_play_in); i != TERMINATOR; i = take<int32_t>(_play_in)) {
        if (i < 0 || static_cast<size_t>(i) >= state.buttons.size())
            throw DataError("button index " + std::to_string(i) + " is beyond the controller's buttons");
        state.buttons[static_cast<size_t>(i)] = take_button(_play_in);
    }
}

void InputRecorder::read_frame_rest()
{
    // Starts just behind a time that is already in _next_time, reads the rest of that frame and
    // then the time of the one after it. That keeps the archive one time ahead of the played
    // state.
    for (ControllerState &state : _states)
        read_block(state);
    _played_position = take_vector(_play_in);
    _played_rotation = take_rotation(_play_in);
    _played_vector = take_vector(_play_in);
    _next_time = take<float>(_play_in);
}

void InputRecorder::update_playback()
{
    if (!playing() || !subjects_alive())
        return;
    // The end marker is read together with the last frame, so that frame is still played in its
    // own update and the stop comes with the next one.
    if (_next_time < 0.0f) {
        stop_playback();
        return;
    }
    const float elapsed = std::max(game_now() - _start_time, 0.0f);
    try {
        // Catches up with all frames that are due. With frames at 0, 0.5 and 1.0 and 0.7 elapsed,
        // the first two are read and 1.0 is left waiting. A NaN time counts as due, so it cannot
        // stall playback.
        while (!(_next_time < 0.0f) && !(_next_time > elapsed))
            read_frame_rest();
    } catch (const DataError &error) {
        damaged(error.what());
        return;
    }
    Unit *unit = _unit.get();
    if (unit == nullptr)
        return;
    // Runs on updates that read no new frame too, putting the unit back at the last played pose.
    unit->warp_to(_played_position, _played_rotation);
    lua_State *L = LuaInterpreter::main_state();
    const int top = lua_gettop(L);
    // The recorded vector is the single argument of the callback, so the push must come directly
    // before the call.
    script::push_vector3(L, _played_vector);
    call_extension(1);
    lua_settop(L, top);
}

void InputRecorder::apply_to_controller(InputController &controller)
{
    if (!playing())
        return;
    // Matches by address; a controller that is not part of the playback is left untouched.
    for (const ControllerState &state : _states) {
        if (state.controller.get() != &controller)
            continue;
        controller.begin_frame();
        // The copies keep their sizes, so this reuses the controller's storage.
        controller.axes().assign(state.axes.begin(), state.axes.end());
        controller.buttons().assign(state.buttons.begin(), state.buttons.end());
        // Has to come after the buttons are copied in, as it works on the new values.
        controller.rebuild_lists();
        return;
    }
}

void InputRecorder::stop_playback()
{
    if (!playing()) {
        ERR << "[InputRecorder] Not playing" << std::endl;
        return;
    }
    INF << "[InputRecorder] Stopping playback" << std::endl;
    // Same order as in stop_recording(): idle first, then close.
    Archive in = _play_in;
    _play_in = Archive();
    idle();
    in.close();
}

// Script methods.

namespace {

// file, unit, extension, function, controllers: the controllers table must
// hold live controllers only.
InputRecorder::Subject subject_argument(lua_State *L)
{
    InputRecorder::Subject subject;
    // Index 1 is the recorder and 2 the file, so the subject starts at 3. A value that is no
    // handle counts as no unit.
    subject.unit = script::is_handle(L, 3) ? script::resolve<Unit>(L, 3) : nullptr;
    subject.extension = script::Arg<std::string>::read(L, 4);
    subject.function = script::Arg<std::string>::read(L, 5);
    if (!lua_istable(L, 6))
        throw ArgumentError("InputRecorder: the controllers must be a table");
    const int count = static_cast<int>(lua_objlen(L, 6));
    // Table order becomes the order of the blocks in the file, so playback must be given its
    // controllers in the same order.
    for (int i = 1; i <= count; ++i) {
        lua_rawgeti(L, 6, i);
        // The element is read at the top of the stack and popped before the check, so the stack is
        // level on both paths.
        InputController *controller = InputController::script_argument(L, lua_gettop(L));
        lua_pop(L, 1);
        if (controller == nullptr)
            throw ArgumentError("InputRecorder: controller " + std::to_string(i) + " is no live controller");
        subject.controllers.push_back(controller);
    }
    return subject;
}

int script_start_recording(lua_State *L, InputRecorder &self)
{
    // The two arguments may be evaluated in either order; both read fixed positions, and
    // subject_argument() leaves the stack as it found it. If either throws, nothing has been
    // started.
    self.start_recording(script::Arg<std::string>::read(L, 2), subject_argument(L));
    return 0;
}

int script_start_playback(lua_State *L, InputRecorder &self)
{
    self.start_playback(script::Arg<std::string>::read(L, 2), subject_argument(L));
    return 0;
}

} // namespace

void ScriptBinding<InputRecorder>::methods(ScriptMethods<InputRecorder> &m)
{
    // start_recording(file, unit or nil, extension, function, {controller, ...})
    m.custom<&script_start_recording>("start_recording");
    // Calling this with no recording running only logs an error.
    m.method<&InputRecorder::stop_recording>("stop_recording");  // stop_recording()
    // start_playback(file, unit or nil, extension, function, {controller, ...})
    m.custom<&script_start_playback>("start_playback");
    m.method<&InputRecorder::stop_playback>("stop_playback");  // stop_playback()
}

} // namespace vko
