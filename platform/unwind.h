#pragma once

// Call stacks of the calling thread (libunwind, signal frames included) and
// the symbols, modules and source lines behind their addresses (libdw).

#include <cstddef>
#include <cstdint>
#include <string>

namespace vko::platform {

struct FrameAddress {
    uint64_t pc = 0;
    // The pc is a return address: its call lies just before it, which is
    // where names and lines are looked up. False for the first frame and for
    // frames interrupted by a signal, whose pc is the instruction itself.
    bool after_call = false;
};

// Where a walk of the calling thread starts: the ucontext_t a signal handler
// was given (at the interrupted instruction), a context captured by a frame
// that is still live (getcontext), or the caller of walk_frames.
enum class ContextKind { SIGNAL, CAPTURED, CALLER };

// Walks the calling thread from the context. Writes at most max frames and
// answers how many, or -1 when the context cannot be read.
int walk_frames(void *context, ContextKind kind, FrameAddress *frames, int max);

// How many frames from the start of a walk belong to the C++ run time's
// throw and terminate machinery: the frames up to and including the last one
// named __cxa_throw, __cxa_rethrow, std::rethrow_exception, std::terminate or
// the run time's terminate helper, among the first max. Cheap: names come from
// the symbol tables, no debug information is read.
int runtime_frames_before_thrower(void *context, int max);

struct SymbolInfo {
    std::string symbol;         // raw (mangled) name, empty when unknown
    uint64_t displacement = 0;  // from the symbol's start
    std::string file;           // source file, empty when unknown
    int line = 0;
    std::string module;         // module file name without directory
    uint64_t module_base = 0;
    std::string image;          // the module's file path
};

struct ModuleInfo {
    std::string name;           // file name without directory
    std::string image;          // path of the mapped file
    uint64_t base = 0;
    uint64_t size = 0;
    bool loaded = false;        // its ELF file was found and read
};

// libdw's view of one process's modules. Not thread-safe; one user at a time.
class SymbolResolver {
public:
    SymbolResolver() = default;
    ~SymbolResolver();
    SymbolResolver(const SymbolResolver &) = delete;
    SymbolResolver &operator=(const SymbolResolver &) = delete;

    // Starts the session with a debug-information search path (elfutils form,
    // ':'-separated). False with error text and code when that fails.
    bool open(const std::string &search_path, std::string &error, int &code);
    // Reports the modules mapped into process pid (0: this process).
    bool report_modules(int pid, std::string &error, int &code);

    size_t module_count() const;
    bool module(size_t index, ModuleInfo &out) const;

    // Symbol, module and line of an address; fields it cannot find stay empty.
    // Answers whether a symbol was found.
    bool lookup(uint64_t address, SymbolInfo &out);

    bool is_open() const { return _dwfl != nullptr; }

private:
    void *_dwfl = nullptr;       // Dwfl *
    void *_callbacks = nullptr;  // Dwfl_Callbacks *
    char *_search_path = nullptr;
};

// The current user's login name, empty when unknown.
std::string user_name();

// The file and load address of the module that holds an address.
bool module_at(const void *address, std::string &path, uint64_t &base);


} // namespace vko::platform
