#pragma once

// Harnesses that time the server itself: a copy of the sample tree, and a
// run of the server on it with a boot program, timed from start to exit.

#include "platform/process.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace vko::bench {

// A fresh copy of the sample tree in the temporary folder, its console on
// any free port so that runs never meet.
inline std::filesystem::path copy_sample_tree(const std::string &name)
{
    const std::filesystem::path tree = std::filesystem::temp_directory_path() / name;
    std::filesystem::remove_all(tree);
    std::filesystem::copy(VKO_SAMPLE_DATA_DIR, tree, std::filesystem::copy_options::recursive);
    std::ofstream(tree / "veskox.cfg", std::ios::app) << "\n[all]\nconsole_server_port = 0\n";
    return tree;
}

// Seconds from start to exit of the server running the program, its
// standard output kept when asked; a failed run ends the harness. The
// bundled tree runs its compiled boot program, which may hold source.
inline double run_program(const std::string &tree, const std::string &program, std::string *out = nullptr)
{
    std::ofstream(tree + "/compiled/win32/data/main.luc", std::ios::trunc) << program;
    platform::ProcessOptions options;
    options.working_directory = tree;
    options.extra_env = {"XDG_DATA_HOME=" + tree + "/user"};
    const auto start = std::chrono::steady_clock::now();
    const platform::ProcessResult result = platform::run_capture({VKO_SERVER_BINARY, "-d", tree, "-wait", "0"}, options);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (result.exit_code != 0) {
        std::fprintf(stderr, "server failed (%d):\n%s\n%s\n", result.exit_code, result.out.c_str(), result.err.c_str());
        std::exit(1);
    }
    if (out != nullptr)
        *out = result.out;
    return seconds;
}

} // namespace vko::bench
