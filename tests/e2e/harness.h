#pragma once

// Runs corvalen-server, or the start-up probe, on a data tree and collects
// what it printed.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vko_e2e {

struct ServerRun {
    int exit_code = -1;
    std::string out;
    std::string err;
};

struct Launch {
    std::string binary = VKO_SERVER_BINARY;
    std::string working_directory;          // the settings file is read here
    std::vector<std::string> args;
    std::vector<std::string> environment;   // "NAME=value" added
    int timeout_seconds = 60;
};

ServerRun run(const Launch &launch);

// Runs the server with the working directory set to the data tree.
ServerRun run_server(const std::string &data_dir, const std::vector<std::string> &args = {},
                     int timeout_seconds = 60);

// How often the part stands in the text, overlapping runs counted.
inline size_t count(const std::string &text, const std::string &part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// A data tree under tests/data.
std::string test_data(const std::string &name);

// How many times the part stands in the text, not overlapping.
size_t count_of(const std::string &text, const std::string &part);

// Each line found after the one before it; a failure names the line and shows the output.
void expect_in_order(const std::string &out, std::initializer_list<const char *> lines);

// A loopback port nobody listens on at this moment.
uint16_t free_port();

// Connects to a console server on the loopback port and sends one command
// line, staying until the command is echoed (a few seconds at most); false
// when nobody listens there.
bool send_console_command(uint16_t port, const std::string &line);

// A program left running while the test talks to it: its output is
// collected as it comes; its process is found by its working directory,
// which must be the test's own.
class RunningServer {
public:
    explicit RunningServer(const Launch &launch);
    // Waits for the end of the run (killed at the launch's time limit).
    ~RunningServer();
    RunningServer(const RunningServer &) = delete;
    RunningServer &operator=(const RunningServer &) = delete;

    // True once the text is in the standard output; false after the seconds.
    bool wait_for_output(const std::string &text, double seconds);
    // Sends the signal to the process; false when it is not found.
    bool signal(int number);
    // True once the process has a handler of its own for the signal; false
    // after the seconds.
    bool wait_for_handler(int number, double seconds);
    // Sends the signal to the process's main thread alone, as a fault there
    // would arrive.
    bool signal_main_thread(int number);
    // The process's resident memory in bytes; 0 when it is not found.
    uint64_t resident_bytes();
    // The kernel's names of the process's threads (15 characters at most);
    // none when it is not found.
    std::vector<std::string> thread_names();
    // Waits for the end of the run and answers it.
    ServerRun finish();
    std::string out();
    std::string err();

private:
    std::string _working_directory;
    std::mutex _lock;
    ServerRun _run;
    std::thread _thread;
    bool _finished = false;
};

// Connects to the console on the loopback port, sends one command line and
// answers what came back within the seconds (the console's raw chunks).
std::string console_exchange(uint16_t port, const std::string &line, const std::string &until, double seconds);

} // namespace vko_e2e
