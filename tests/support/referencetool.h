#pragma once

// Runs a reference generator of tests/tools/ (python3 with numpy and scipy,
// float64) and answers what it printed: the expected values of tests that
// check engine math against an independent computation.

#include "platform/process.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace vko::testing {

inline std::string reference_tool_output(const std::string &tool, const std::vector<std::string> &arguments)
{
    std::vector<std::string> argv = {"/usr/bin/python3", std::string(VKO_TEST_DATA_DIR) + "/../tools/" + tool};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const platform::ProcessResult result = platform::run_capture(argv);
    if (result.exit_code != 0)
        throw std::runtime_error("the set-up installs python3-numpy and python3-scipy\n" + result.err);
    return result.out;
}

} // namespace vko::testing
