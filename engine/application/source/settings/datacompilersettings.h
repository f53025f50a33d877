#pragma once

// What the start-up asks of the data compiler: the application environment
// carries it from the command line to the compiler. Nothing but the
// settings file's "bundled_build" changes the defaults, so an ordinary start
// compiles natively for "win32" with every pass on.

#include <cstdint>
#include <string>
#include <vector>

struct DataCompilerSettings {
    int32_t host_platform = 0;         // the platform the compiler runs on
    int32_t target_platform = 0;       // the platform the outputs are for
    bool compile = true;               // run it at start-up
    // When not empty, the file passes compile only sources whose path
    // matches one of these, and the version file is left as it is.
    std::vector<std::string> file_patterns;
    bool force = false;                // compile even outputs newer than their sources
    bool exit_after_compile = false;   // end the program once it has run
    bool compile_fonts = true;
    bool compile_scripts = true;
    bool compile_animations = true;
    bool compile_xml = true;
    bool compile_ogg_info = true;
    bool compile_database = true;
    bool cook_physics = true;
    int32_t script_strip_mode = 0;     // 1: compiled scripts lose their debug information
    std::string cook_object_name;      // when not empty, the only object cooked per database
};
