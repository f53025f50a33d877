#pragma once

// Cooperation with an outside profiler: data collection is paused and resumed
// through the profiler's control library and named per thread, and a local
// control socket lets a tool pause, resume and measure frame rates. The
// control library does not exist on this system, so the control calls do
// nothing; the control socket works all the same.
//
// Control socket: "veskox_vtune" in the user's runtime directory, mode 0600,
// messages in both directions, two tools at a time. A tool sends a command
// followed by a zero byte and receives one answer followed by a zero byte:
//   "fps"     frames per second since the previous "fps" (empty the first time)
//   "resume"  restarts the frame count and resumes collection; "resumed"
//   "pause"   pauses collection; "Frames: N Time: S FPS: F" since the resume
//   other     "Unknown command!"

#include "veskox/utility/singleton.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace vko {

class VTune;

// One connection slot of the control socket.
class RemoteVTune {
public:
    static constexpr size_t BUFFER_SIZE = 4096;
    enum State { NOT_CREATED = 0, CONNECTING = 1, READING = 2, ANSWERING = 3 };

    RemoteVTune(VTune &owner, int64_t now);
    ~RemoteVTune();
    RemoteVTune(const RemoteVTune &) = delete;
    RemoteVTune &operator=(const RemoteVTune &) = delete;

    void count_frame();
    // One step: take a waiting tool, read its command or send the answer.
    // False when there was nothing to do.
    bool service(int listener, int64_t now);
    void disconnect();

private:
    std::string answer(const std::string &command, int64_t now);

    VTune &_owner;
    int _connection = -1;
    State _state = CONNECTING;
    std::string _answer;   // with its zero byte
    int64_t _resume_time;
    int64_t _last_fps_time = 0;
    bool _fps_started = false;
    uint64_t _frames_since_resume = 0;
    uint64_t _frames_since_fps = 0;
};

class VTune : public AutoCreatedSingleton<VTune> {
public:
    VTune();
    ~VTune() override;

    void pause();
    void resume();
    void name_thread(const char *name);

    // Opens the control socket; an open one is closed first.
    void start_remote_control();
    // One service step, once per frame; nothing while the socket is closed.
    void poll_remote_control();

    // The control socket's path while it is open, else empty.
    const std::string &remote_control_path() const { return _path; }

private:
    void stop_remote_control();

    bool _remote_control = false;
    int _listener = -1;
    std::string _path;
    std::unique_ptr<RemoteVTune> _servers[2];
};

} // namespace vko
