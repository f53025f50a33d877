// What a profiling tool sends on the profiler's control socket, through the
// socket and the command parse of the running server: the input is cut at
// each byte 0x1E into messages, sent in order on one connection, each
// answered before the next goes. Whatever the messages, every answer is one
// message ending in its only zero byte and is the one its command asks for;
// an empty message ends the connection, and the next tool is served.

#include "veskox/profiling/vtune.h"
#include "veskox/utility/debugstream.h"
#include "tests/fuzz/quietlog.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

namespace {

constexpr int MAX_POLLS = 16; // an answer needs an accept, a read and a send

void check(bool ok)
{
    if (!ok)
        std::abort();
}

vko::VTune &server()
{
    static vko::VTune *made = [] {
        vko::fuzz::quiet_log({&vko::INF});
        char directory[] = "/tmp/vko-profilercontrol-fuzz-XXXXXX";
        check(mkdtemp(directory) != nullptr);
        setenv("XDG_RUNTIME_DIR", directory, 1);
        auto *vtune = new vko::VTune();
        vtune->start_remote_control();
        check(!vtune->remote_control_path().empty());
        return vtune;
    }();
    return *made;
}

int connect_tool(const std::string &path)
{
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    check(fd >= 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    check(connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0);
    return fd;
}

// The answer to one message, without its zero byte; false when the server
// closed the connection instead.
bool exchange(vko::VTune &vtune, int fd, const std::string &message, std::string &answer)
{
    check(send(fd, message.data(), message.size(), MSG_NOSIGNAL) == ssize_t(message.size()));
    char buffer[2 * vko::RemoteVTune::BUFFER_SIZE];
    for (int i = 0; i < MAX_POLLS; ++i) {
        vtune.poll_remote_control();
        const ssize_t n = recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n == 0)
            return false;
        if (n > 0) {
            answer.assign(buffer, size_t(n));
            check(answer.find('\0') == answer.size() - 1);
            answer.pop_back();
            return true;
        }
    }
    std::abort(); // neither an answer nor the end
}

bool is_rate(const std::string &text)
{
    if (text.empty())
        return true; // the first "fps"
    char *end = nullptr;
    return std::strtod(text.c_str(), &end) >= 0.0 && *end == '\0';
}

void check_answer(const std::string &message, const std::string &answer)
{
    // The server reads one buffer of a message; the command ends at its zero byte.
    const std::string read = message.substr(0, vko::RemoteVTune::BUFFER_SIZE);
    const std::string command = read.substr(0, read.find('\0'));
    if (command == "fps")
        check(is_rate(answer));
    else if (command == "resume")
        check(answer == "resumed");
    else if (command == "pause")
        check(answer.compare(0, 8, "Frames: ") == 0);
    else
        check(answer == "Unknown command!");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    vko::VTune &vtune = server();
    const int fd = connect_tool(vtune.remote_control_path());
    const std::string input(reinterpret_cast<const char *>(data), size);
    for (size_t start = 0; start <= input.size();) {
        const size_t end = std::min(input.find('\x1e', start), input.size());
        const std::string message = input.substr(start, end - start);
        std::string answer;
        if (!exchange(vtune, fd, message, answer)) {
            check(message.empty());
            break;
        }
        check(!message.empty());
        check_answer(message, answer);
        start = end + 1;
    }
    close(fd);
    // The server notices the closed connection, so the next input finds a slot.
    for (int i = 0; i < MAX_POLLS; ++i)
        vtune.poll_remote_control();
    return 0;
}
