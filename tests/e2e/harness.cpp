/*
 * Starts a program on a data tree and gathers its exit code and output, either in one blocking
 * call or on a thread of its own while the test goes on. In the second case the thread appends
 * output under a lock, and the waiting and reading methods take the same lock to look at it.
 * Signals, memory and thread names go another way: the process is looked up in /proc by its
 * working directory at each call. The console functions stand apart and speak to a loopback port
 * with length-prefixed chunks.
 */
#include "harness.h"

#include "platform/process.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>

namespace vko_e2e {

namespace {

// Puts the highest byte first whatever the machine's own order: 258 becomes the bytes 0, 0, 1, 2.
void append_u32(std::string &out, uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out += static_cast<char>((value >> shift) & 0xFF);
}

// Both the address and the port are turned into network order here, so callers pass plain numbers.
// Port 0 asks the kernel to choose one at bind.
sockaddr_in loopback(uint16_t port)
{
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in.sin_port = htons(port);
    return in;
}

} // namespace

ServerRun run(const Launch &launch)
{
    // The binary itself is the first argument, as a program expects of its argv.
    std::vector<std::string> argv{launch.binary};
    argv.insert(argv.end(), launch.args.begin(), launch.args.end());
    vko::platform::ProcessOptions options;
    options.working_directory = launch.working_directory;
    options.extra_env = launch.environment;
    options.timeout_ms = launch.timeout_seconds * 1000;
    vko::platform::ProcessResult r = vko::platform::run_capture(argv, options);
    ServerRun result;
    result.exit_code = r.exit_code;
    result.out = std::move(r.out);
    result.err = std::move(r.err);
    return result;
}

ServerRun run_server(const std::string &data_dir, const std::vector<std::string> &args, int timeout_seconds)
{
    Launch launch;
    launch.working_directory = data_dir;
    launch.args = args;
    launch.timeout_seconds = timeout_seconds;
    return run(launch);
}

std::string test_data(const std::string &name)
{
    return std::string(VKO_TEST_DATA_DIR) + "/" + name;
}

// Binding to port 0 makes the kernel pick a port, and getsockname reads back which one. The socket
// is closed before the return so that the caller's server can bind the port itself.
uint16_t free_port()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in in = loopback(0);
    socklen_t length = sizeof(in);
    ::bind(fd, reinterpret_cast<sockaddr *>(&in), sizeof(in));
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&in), &length);
    ::close(fd);
    return ntohs(in.sin_port);
}

// Goes on behind each match, so "aa" stands once in "aaa", where count in the header finds it
// twice. The part must not be empty, as the search would then never move on.
size_t count_of(const std::string &text, const std::string &part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++n;
    return n;
}

// The ASSERT leaves only this function, so the calling test goes on after a failure.
void expect_in_order(const std::string &out, std::initializer_list<const char *> lines)
{
    size_t at = 0;
    for (const char *line : lines) {
        SCOPED_TRACE(line);
        const size_t found = out.find(line, at);
        ASSERT_NE(found, std::string::npos) << out;
        // One character on rather than the whole line, so a later line may overlap the one before
        // but cannot match at the same place.
        at = found + 1;
    }
}

// The answer tells only whether the whole chunk was sent. A missing echo does not turn it into
// false.
bool send_console_command(uint16_t port, const std::string &line)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in in = loopback(port);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&in), sizeof(in)) != 0) {
        ::close(fd);
        return false;
    }
    // A command chunk: type 1, the payload length, then the line as a
    // counted string.
    std::string chunk;
    // For the line "quit" this gives 1, 8, 4 and the four letters, 16 bytes in all; the payload
    // length counts the string's own four-byte count as well.
    append_u32(chunk, 1);
    append_u32(chunk, static_cast<uint32_t>(4 + line.size()));
    append_u32(chunk, static_cast<uint32_t>(line.size()));
    chunk += line;
    // MSG_NOSIGNAL turns a connection closed by the peer into a failed send, where SIGPIPE would
    // otherwise end the test program.
    const bool sent = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(chunk.size());
    // The server tells a tool's account from its live connection: the tool
    // stays until its command is echoed (or a while has passed).
    timeval step{0, 100 * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &step, sizeof(step));
    const std::string echo = "> " + line + "\n";
    std::string received;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    // The receive timeout of 100 ms brings the loop back here to look at the clock even when
    // nothing arrives.
    while (sent && received.find(echo) == std::string::npos && std::chrono::steady_clock::now() < give_up) {
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        // Zero means the peer has closed. EAGAIN and EWOULDBLOCK are only the receive timeout
        // running out, so the loop goes on.
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
            break;
        if (n > 0)
            received.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return sent;
}

namespace {

// The pid of the process whose working directory is the path.
int pid_in_directory(const std::string &directory)
{
    std::error_code error;
    // The cwd links in /proc hold resolved absolute paths, so a path through a symbolic link would
    // not compare equal without this.
    const std::filesystem::path wanted = std::filesystem::weakly_canonical(directory, error);
    for (const auto &entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // The link of a process that has ended or belongs to another user may not be readable;
        // such an entry is passed over.
        std::error_code ignored;
        const std::filesystem::path cwd = std::filesystem::read_symlink(entry.path() / "cwd", ignored);
        // The test program itself is left out, in case it stands in the same directory.
        if (!ignored && cwd == wanted && std::stoi(name) != ::getpid())
            return std::stoi(name);
    }
    return -1;
}

} // namespace

RunningServer::RunningServer(const Launch &launch) : _working_directory(launch.working_directory)
{
    // The launch is captured by copy, since the caller's object may be gone while the thread still
    // runs. Starting the thread in the body, not in the initializer list, matters because
    // _finished is declared after _thread and has to be set up first.
    _thread = std::thread([this, launch] {
        std::vector<std::string> argv = {launch.binary};
        argv.insert(argv.end(), launch.args.begin(), launch.args.end());
        vko::platform::ProcessOptions options;
        options.working_directory = launch.working_directory;
        options.extra_env = launch.environment;
        options.timeout_ms = launch.timeout_seconds * 1000;
        const vko::platform::ProcessResult result = vko::platform::run_capture(
            argv, options,
            [this](const char *data, size_t size) {
                std::lock_guard<std::mutex> guard(_lock);
                _run.out.append(data, size);
            },
            [this](const char *data, size_t size) {
                std::lock_guard<std::mutex> guard(_lock);
                _run.err.append(data, size);
            });
        std::lock_guard<std::mutex> guard(_lock);
        _run.exit_code = result.exit_code;
        _finished = true;
    });
}

// finish may have joined already. A thread still joinable at its destruction would terminate the
// test program.
RunningServer::~RunningServer()
{
    if (_thread.joinable())
        _thread.join();
}

bool RunningServer::wait_for_output(const std::string &text, double seconds)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        {
            // The text is looked for before _finished, so output printed just before the end still
            // counts. The inner block gives the lock back before the sleep, which lets the thread
            // append meanwhile.
            std::lock_guard<std::mutex> guard(_lock);
            if (_run.out.find(text) != std::string::npos)
                return true;
            if (_finished)
                return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

bool RunningServer::signal(int number)
{
    const int pid = pid_in_directory(_working_directory);
    // The test for a positive pid is needed: kill with -1, the answer for a process not found,
    // would signal every process the user may reach.
    return pid > 0 && ::kill(pid, number) == 0;
}

bool RunningServer::wait_for_handler(int number, double seconds)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        // Looked up anew each round, because the process may not have started yet at the first
        // one.
        const int pid = pid_in_directory(_working_directory);
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        // For SIGTERM, number 15, the bit is 14, so a mask of 4000 says that it is caught.
        for (std::string line; pid > 0 && std::getline(status, line);) {
            // The caught signals as a hexadecimal mask, bit n - 1 for signal n.
            if (line.rfind("SigCgt:", 0) == 0 && (std::stoull(line.substr(7), nullptr, 16) >> (number - 1) & 1) != 0)
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

bool RunningServer::signal_main_thread(int number)
{
    const int pid = pid_in_directory(_working_directory);
    // On Linux the main thread's id equals the process id, hence the pid given twice.
    return pid > 0 && ::syscall(SYS_tgkill, pid, pid, number) == 0;
}

uint64_t RunningServer::resident_bytes()
{
    const int pid = pid_in_directory(_working_directory);
    std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
    uint64_t size = 0, resident = 0;
    if (pid <= 0 || !(statm >> size >> resident))
        return 0;
    // The second field of statm counts pages: 2500 pages of 4096 bytes are 10240000 bytes.
    return resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

std::vector<std::string> RunningServer::thread_names()
{
    const int pid = pid_in_directory(_working_directory);
    std::vector<std::string> names;
    std::error_code error;
    // With the error argument a missing directory gives an empty range and no exception.
    for (const auto &task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::string name;
        std::getline(std::ifstream(task.path() / "comm"), name);
        names.push_back(name);
    }
    return names;
}

// The join comes before the lock, because the thread needs the lock to store the exit code; the
// other order would deadlock. A second call skips the join and answers the same run.
ServerRun RunningServer::finish()
{
    if (_thread.joinable())
        _thread.join();
    std::lock_guard<std::mutex> guard(_lock);
    return _run;
}

std::string RunningServer::out()
{
    std::lock_guard<std::mutex> guard(_lock);
    return _run.out;
}

std::string RunningServer::err()
{
    std::lock_guard<std::mutex> guard(_lock);
    return _run.err;
}

// Ends at the until text, at the peer's close or at the deadline, and answers whatever has come by
// then. It is empty when the connection fails, and an empty until returns without reading.
std::string console_exchange(uint16_t port, const std::string &line, const std::string &until, double seconds)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in in = loopback(port);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&in), sizeof(in)) != 0) {
        ::close(fd);
        return {};
    }
    std::string chunk;
    append_u32(chunk, 1);
    append_u32(chunk, static_cast<uint32_t>(4 + line.size()));
    append_u32(chunk, static_cast<uint32_t>(line.size()));
    chunk += line;
    ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    std::string received;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // The search covers all that was received, so a text split over two reads is still found.
    while (received.find(until) == std::string::npos && std::chrono::steady_clock::now() < end) {
        pollfd poll_fd{fd, POLLIN, 0};
        // Waiting at most 50 ms at a time keeps the deadline in force while the console is silent.
        if (::poll(&poll_fd, 1, 50) <= 0)
            continue;
        char buffer[4096];
        const ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
        if (got <= 0)
            break;
        received.append(buffer, static_cast<size_t>(got));
    }
    ::close(fd);
    return received;
}

} // namespace vko_e2e
