#pragma once

// Runs corvalen-server, or the start-up probe, on a data tree and collects
// what it printed.

#include <cstdint>
#include <string>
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

// A data tree under tests/data.
std::string test_data(const std::string &name);

// A loopback port nobody listens on at this moment.
uint16_t free_port();

// Connects to a console server on the loopback port and sends one command
// line; false when nobody listens there.
bool send_console_command(uint16_t port, const std::string &line);

} // namespace vko_e2e
