#pragma once

// How the program was started: its arguments, where the executable lives,
// the start directory, the version texts and the switches of the command
// line. The start-up fills it, the Context completes it (branch, revision,
// user directory), and the crash handling, the Application and the frame
// loop read it. Created on first use and never destroyed.

#include "settings/datacompilersettings.h"

#include "veskox/utility/singleton.h"

#include <cstdint>
#include <string>
#include <vector>

class AppEnv : public vko::AutoCreatedSingleton<AppEnv> {
public:
    enum FileAccessLogMode : int32_t {
        FILE_ACCESS_LOG_OFF = 0,
        FILE_ACCESS_LOG_BOOT = 1,    // "-fl_boot"
        FILE_ACCESS_LOG_LEVEL = 2,   // "-fl_level"
        FILE_ACCESS_LOG_LINEAR = 3,  // "-fl_linear"
        FILE_ACCESS_LOG_BUNDLE = 4,  // "-fl_bundle"
    };

    // The defaults below; records the version in the crash information.
    AppEnv();

    void set_arguments(std::vector<std::string> arguments) { this->arguments = std::move(arguments); }
    // Raises vko::ErrorWithCStack for an index at or beyond the count.
    const std::string &argument(uint32_t index) const;
    // The directory is the path up to and including its last '/' or '\',
    // the name the rest.
    void set_executable_path(const std::string &path);
    // Appends '/' unless the text is empty or ends in a separator already.
    void set_start_directory(const std::string &directory);
    void set_user_directory(const std::string &directory);

    // Set by the crash relaunch when it does not relaunch: objects torn down
    // afterwards skip their script "destroy" calls.
    bool crashed = false;
    int32_t file_access_log_mode = FILE_ACCESS_LOG_OFF;
    // A file-access log run has reached its end: quit after the frame.
    bool quit_requested = false;
    std::string network_config;           // "-netcfg"
    bool bundled_build = false;           // "bundled_build" of the settings file
    std::vector<std::string> arguments;   // the program name first
    std::string executable_directory;
    std::string executable_name;
    std::string executable_path;
    std::string start_directory;          // "-d"; ends in a separator unless empty
    std::string user_directory;           // chosen by the Context
    std::string branch = "production";
    std::string extra_data_directory;
    bool uses_user_folder = false;
    std::string revision = "0";
    std::string version_patch = "13432";
    std::string version_build = "18289";
    std::string version;
    // Cleared by "-q": no crash relaunch and no script-error recovery.
    bool relaunch_and_recover = true;
    DataCompilerSettings data_compiler_settings;
    bool show_overlay = false;            // "-qa"
    bool exit_detect = false;             // "-exitdetect"
};
