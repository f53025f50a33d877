#include "veskox/profiling/vtune.h"

#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/runtimedir.h"
#include "platform/sockets.h"
#include "platform/system.h"

#include <sstream>

namespace vko {

namespace {

// The source and lines the checks report: error reports and logs have
// always shown these, whatever this file's own lines are.
constexpr char ANSWER_CHECK_SOURCE[] = "engine/veskox/veskox/utility/vtune";
constexpr int ANSWER_CHECK_LINE = 373;

constexpr size_t REMOTEVTUNE_BUFSIZE = RemoteVTune::BUFFER_SIZE;
const char *const SOCKET_NAME = "veskox_vtune";

int64_t now_nanoseconds() { return platform::monotonic_nanoseconds(); }

double seconds_between(int64_t from, int64_t to) { return double(to - from) / 1e9; }

} // namespace

RemoteVTune::RemoteVTune(VTune &owner, int64_t now) : _owner(owner), _resume_time(now) {}

RemoteVTune::~RemoteVTune() { disconnect(); }

void RemoteVTune::count_frame()
{
    ++_frames_since_resume;
    ++_frames_since_fps;
}

void RemoteVTune::disconnect()
{
    if (_connection >= 0)
        platform::socket_close(_connection);
    _connection = -1;
    _state = CONNECTING;
    _answer.clear();
}

bool RemoteVTune::service(int listener, int64_t now)
{
    bool progressed = false;
    if (_state == CONNECTING) {
        _connection = platform::local_accept(listener);
        if (_connection < 0)
            return false;
        _state = READING;
        progressed = true;
    }
    if (_state == READING) {
        char buffer[REMOTEVTUNE_BUFSIZE];
        const long count = platform::socket_receive(_connection, buffer, sizeof(buffer));
        if (count < 0 && platform::socket_error_would_block(platform::socket_last_error()))
            return progressed;
        if (count <= 0) { // the client left or broke: wait for the next one
            disconnect();
            return true;
        }
        // The command ends at its zero byte, or with the message.
        const std::string message(buffer, size_t(count));
        _answer = answer(message.substr(0, message.find('\0')), now);
        const size_t write_bytes = _answer.size() + 1;
        VKO_ASSERT_AT(ANSWER_CHECK_SOURCE, ANSWER_CHECK_LINE, write_bytes <= REMOTEVTUNE_BUFSIZE, "Answer is too long");
        _answer.push_back('\0');
        _state = ANSWERING;
    }
    // ANSWERING: the whole answer leaves as one message, now or on a later step.
    const long sent = platform::local_send_message(_connection, _answer.data(), _answer.size());
    if (sent == long(_answer.size())) {
        _answer.clear();
        _state = READING;
    } else if (!(sent < 0 && platform::socket_error_would_block(platform::socket_last_error()))) {
        disconnect();
    }
    return true;
}

std::string RemoteVTune::answer(const std::string &command, int64_t now)
{
    std::ostringstream out;
    if (command == "fps") {
        if (_fps_started) { // the first ask only starts the count and answers empty
            const double seconds = seconds_between(_last_fps_time, now);
            out << (seconds > 0 ? double(_frames_since_fps) / seconds : 0.0);
        }
        _fps_started = true;
        _frames_since_fps = 0;
        _last_fps_time = now;
    } else if (command == "resume") {
        _frames_since_resume = 0;
        _resume_time = now;
        _owner.resume();
        out << "resumed";
    } else if (command == "pause") {
        _owner.pause();
        const double seconds = seconds_between(_resume_time, now);
        out << "Frames: " << _frames_since_resume << " Time: " << seconds
            << " FPS: " << (seconds > 0 ? double(_frames_since_resume) / seconds : 0.0);
    } else {
        out << "Unknown command!";
    }
    return out.str();
}

// The control library is never looked for: it does not exist here, and a
// library path taken from settings is not one we would load.
VTune::VTune() { INF << "[VTune] VTune support disabled" << std::endl; }

VTune::~VTune()
{
    try {
        stop_remote_control();
    } catch (...) {
        // closing only logs
    }
}

// Without the control library there is nothing to pause, resume or name.
void VTune::pause() {}

void VTune::resume() {}

void VTune::name_thread(const char *) {}

void VTune::stop_remote_control()
{
    _servers[0].reset();
    _servers[1].reset();
    if (_listener >= 0) {
        platform::socket_close(_listener);
        platform::remove_file(_path);
    }
    _listener = -1;
    _path.clear();
    _remote_control = false;
}

void VTune::start_remote_control()
{
    stop_remote_control();
    const std::string directory = platform::runtime_directory();
    if (directory.empty()) {
        ERR << "[VTune] Cannot create pipe: no private runtime directory" << std::endl;
        return;
    }
    const std::string path = directory + "/" + SOCKET_NAME;
    _listener = platform::local_listener_create(path, 2); // in the private directory: only our user connects
    if (_listener < 0) {
        ERR << "[VTune] Cannot create pipe: " << platform::error_text(platform::socket_last_error()) << std::endl;
        return;
    }
    _path = path;
    const int64_t now = now_nanoseconds();
    // Two, so a second tool can connect while the first holds its instance.
    _servers[0] = std::make_unique<RemoteVTune>(*this, now);
    _servers[1] = std::make_unique<RemoteVTune>(*this, now);
    _remote_control = true;
    // Nothing else is started: a program named by system settings is not
    // ours to launch.
}

void VTune::poll_remote_control()
{
    if (!_remote_control)
        return;
    for (auto &server : _servers)
        server->count_frame();
    const int64_t now = now_nanoseconds();
    // At most one instance is served per frame.
    for (auto &server : _servers)
        if (server->service(_listener, now))
            break;
}

} // namespace vko
