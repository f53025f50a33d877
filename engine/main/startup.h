#pragma once

// The process from the program entry to the point where the Application takes
// over: crash handling around everything, the command line, the console
// server with its start-up wait, the thread manager, the process's console,
// then the data compiler, the Context and the memory limits. Every way out
// ends the process through vko::terminate_process with an exit code; nothing
// built here is ever destroyed.

#include <string>
#include <vector>

namespace vko::startup {

// The entry module's own state for the life of the process.
struct EntryState {
    std::string context_file_path = "\\context-standalone.xml";   // "-o"
    std::string crash_file_name = "crash.txt";
    std::string crash_file_path;                                 // the last crash's text, or "-crash"'s file
    std::string main_thread_name = "Main";
    bool media_center = false;       // "-mce"
    bool no_relaunch = false;        // lightmap runs are not relaunched after a crash
    bool engine_running = false;     // the Application has initialised
    float console_wait_seconds = 5;  // "-wait"
};

EntryState &entry_state();

// What follows the memory limits: the Application is built, initialised and
// run there. Null ends the run after the start-up.
using ApplicationStage = void (*)();

std::vector<std::string> command_line(int argc, char **argv);

// Runs start_engine so that any fault or escaping exception reaches the crash
// handler, which ends the process with exit code -1; otherwise ends it with
// the code start_engine returns.
[[noreturn]] void run_protected(const std::vector<std::string> &arguments, ApplicationStage stage);

// 0 after the usage, -1 when an option cannot be followed; every other path
// ends the process itself.
int start_engine(const std::vector<std::string> &arguments, ApplicationStage stage);

// Returns only after a compile-only run; otherwise ends the process.
void run_engine(ApplicationStage stage);

// Once the Application has initialised: the engine's formatted messages
// (the heaps' among them) go to the log channels from here on instead of
// the debugger output, and a lightmap run ("lightmap_server",
// "lightmap_slave") is no longer relaunched after a crash.
void mark_engine_running();

// There is no parental control to ask here: the answer is logged and the
// program runs.
void check_parental_control();

// A run started from the Media Center goes back to its shell on exit; there
// is no such shell here.
void return_to_media_center();

} // namespace vko::startup
