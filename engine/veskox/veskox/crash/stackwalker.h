#pragma once

// The text of the calling thread's call stack: one line per frame with the
// source file, the line number and the function name.

#include <cstdint>
#include <memory>
#include <string>

namespace vko {

class StackWalker {
public:
    // Option bits. The search path is always built.
    static constexpr uint32_t OPTION_MODULE_VERSIONS = 0x08;  // ELF files carry none: always 0
    static constexpr uint32_t OPTION_SEARCH_PATH = 0x10;
    static constexpr uint32_t OPTION_SYMBOL_SERVER = 0x20;    // no symbol server is ever asked

    // The error left behind by a failed load (the system's error numbers).
    static constexpr int ERROR_NOT_ENOUGH_MEMORY = 8;
    static constexpr int ERROR_DLL_INIT_FAILED = 1114;

    // Entry kinds of on_callstack_entry.
    enum EntryKind { FIRST_ENTRY = 0, NEXT_ENTRY = 1, LAST_ENTRY = 2 };

    struct CallstackEntry {
        uint64_t offset = 0;          // program counter, 0 when unknown
        char name[1024] = {};         // symbol name as the module has it
        char undecorated_name[1024] = {};       // demangled, without parameters
        char undecorated_full_name[1024] = {};  // demangled, with parameters
        uint64_t displacement = 0;
        uint32_t line_number = 0;
        char line_file_name[1024] = {};
        char module_name[1024] = {};
        uint64_t base_of_image = 0;
        char loaded_image_name[1024] = {};
        const char *symbol_type = "";
    };

    // Only the calling process can be walked (local unwinding); process_id 0
    // means this process.
    StackWalker(uint32_t options, const char *extra_symbol_path = nullptr, int process_id = 0);
    virtual ~StackWalker();
    StackWalker(const StackWalker &) = delete;
    StackWalker &operator=(const StackWalker &) = delete;

    // Starts the symbol session and registers every module of the process.
    bool load_modules();

    // Walks the calling thread from the context (a ucontext_t given to a
    // signal handler, or null for the caller's own frame), skipping the first
    // frames and stopping after frame number max_frame. False when symbols
    // cannot be set up or the context cannot be read.
    bool show_callstack(int skip, int max_frame, void *signal_context = nullptr);
    // The same from a context captured with getcontext by a frame that is
    // still live.
    bool show_callstack_from_captured(int skip, int max_frame, void *captured_context);

    std::string output_text() const { return _output; }
    std::string error_text() const { return _error; }
    std::string module_error_text() const { return _module_error; }
    int last_error() const { return _last_error; }
    const std::string &search_path() const { return _search_path; }

protected:
    virtual void on_symbol_init(const char *search_path, uint32_t symbol_options, const char *user_name);
    virtual void on_load_module(const char *image, const char *module, uint64_t base, uint32_t size, uint32_t result,
                                const char *symbol_type, const char *pdb_name, uint64_t file_version);
    virtual void on_callstack_entry(EntryKind kind, const CallstackEntry &entry);
    virtual void on_dbghelp_error(const char *operation, int error_code, uint64_t address);
    virtual void on_output(const char *text);
    virtual void on_module_error(const char *text);

private:
    bool walk(int skip, int max_frame, void *context, int context_kind);
    bool build_search_path();
    void register_modules();
    void fill_entry(uint64_t pc, uint64_t lookup_address, CallstackEntry &entry, bool &symbol_found);

    struct Symbols;

    uint32_t _options;
    int _process_id;
    std::string _extra_path;
    bool _has_extra_path;
    bool _modules_loaded = false;
    bool _symbols_ready = false;
    int _last_error = 0;
    std::string _search_path;
    std::string _output;
    std::string _error;
    std::string _module_error;
    std::unique_ptr<Symbols> _symbols;
};

// A demangled function name without its parameter list and what follows it
// ("ns::f(int) const" gives "ns::f"; "(anonymous namespace)" stays).
std::string without_parameters(const std::string &name);

// One frame as the crash text lists it: the file (or module) right-aligned in
// 30 columns and cut to them, the line in parentheses left-aligned in 8, then
// the function name in full.
std::string format_callstack_line(const std::string &file, const std::string &line, const std::string &function);

} // namespace vko
