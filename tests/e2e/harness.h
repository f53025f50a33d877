#pragma once

// Runs corvalen-server on a data tree and collects what it printed.

#include <string>
#include <vector>

namespace vko_e2e {

struct ServerRun {
    int exit_code = -1;
    std::string out;
    std::string err;
};

// Runs the server with the working directory set to the data tree.
ServerRun run_server(const std::string &data_dir, const std::vector<std::string> &args = {},
                     int timeout_seconds = 60);

// A data tree under tests/data.
std::string test_data(const std::string &name);

} // namespace vko_e2e
