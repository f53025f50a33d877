#pragma once

// What the start-up asks of the data compiler: the application environment
// carries it from the command line to the compiler.

struct DataCompilerSettings {
    bool compile = true;              // run it at start-up
    bool exit_after_compile = false;  // end the program once it has run
};
