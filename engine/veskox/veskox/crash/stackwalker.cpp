/*
 * Turns the calling thread's stack into text, one line per frame. The first walk opens the symbol
 * session and reports the loaded modules; walk() then collects the raw addresses, fill_entry()
 * resolves each into an entry and on_callstack_entry() formats it for on_output(). Results and
 * errors pass through virtual hooks whose defaults append to strings in the object, so a second
 * walk adds to the text of the first. A failed symbol session stops a walk, but a failed module
 * listing does not.
 */
#include "veskox/crash/stackwalker.h"

#include "platform/system.h"
#include "platform/unwind.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/stringstream.h"
#include "veskox/utility/tablewriter.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <new>

namespace vko {

namespace {

// What the walker reports as its symbol options: undecorated names, line
// numbers, no error dialogs (the values the engine always used).
constexpr uint32_t SYMBOL_OPTIONS = 0x212;

// Gives up after this many frames in a row without a symbol: the stack is
// garbage from there on.
constexpr int MAX_SYMBOL_FAILURES = 25;

// Frames beyond this are never walked, whatever the caller asks.
constexpr int MAX_WALK_FRAMES = 512;

// elfutils looks for separate debug files beside each module, in its .debug
// folder and under /usr/lib/debug.
constexpr const char *STANDARD_DEBUGINFO_PATH = ":.debug:/usr/lib/debug";

// Cuts the text to 1023 bytes so that the terminator always fits the fixed arrays of
// CallstackEntry.
void copy_text(char (&target)[1024], const std::string &source)
{
    size_t n = std::min(source.size(), sizeof(target) - 1);
    std::memcpy(target, source.data(), n);
    target[n] = '\0';
}

// Accepts both kinds of slash, since debug data may hold paths from either system. A path ending
// in a slash gives an empty string, which the caller has to handle.
std::string last_path_part(const char *path)
{
    const char *end = path + std::strlen(path);
    const char *p = end;
    while (p > path && p[-1] != '/' && p[-1] != '\\')
        --p;
    return std::string(p, end);
}

} // namespace

// Defined here so that the header does not need the resolver. The buffer must come from malloc,
// because __cxa_demangle may enlarge it with realloc.
struct StackWalker::Symbols {
    platform::SymbolResolver resolver;
    // __cxa_demangle's output buffer: kept between frames so that most names
    // need no new allocation.
    char *demangle_buffer = nullptr;
    size_t demangle_size = 0;

    ~Symbols() { std::free(demangle_buffer); }

    bool demangle(const char *mangled, std::string &out)
    {
        if (!demangle_buffer) {
            demangle_size = 4096;
            demangle_buffer = static_cast<char *>(std::malloc(demangle_size));
            if (!demangle_buffer)
                return false;
        }
        // A name that is not a mangled C++ name, such as "main", gives a nonzero status. The
        // buffer is then still owned here and serves the next call.
        int status = 0;
        size_t size = demangle_size;
        char *result = abi::__cxa_demangle(mangled, demangle_buffer, &size, &status);
        if (status != 0 || !result)
            return false;
        // The buffer may have moved, so the returned pointer replaces the old one. The larger size
        // is kept so that a smaller reported size does not hide room already allocated.
        demangle_buffer = result;
        demangle_size = std::max(size, demangle_size);
        out = result;
        return true;
    }
};

std::string without_parameters(const std::string &name)
{
    size_t close = name.rfind(')');
    if (close == std::string::npos)
        return name;
    int depth = 0;
    // Walks back from the last closing parenthesis to its partner, so nested ones are passed over:
    // "f(void (*)(int))" gives "f". A partner at position 0 means that the parentheses begin the
    // name, and the name is returned whole, as it is when they do not balance.
    for (size_t i = close + 1; i-- > 0;) {
        if (name[i] == ')')
            ++depth;
        else if (name[i] == '(' && --depth == 0)
            return i > 0 ? name.substr(0, i) : name;
    }
    return name;
}

std::string format_callstack_line(const std::string &file, const std::string &line, const std::string &function)
{
    MyStringStream out;
    TableWriter table(out);
    table.set_last_width(30);
    table.add_column(-8);
    table.add_column(-50);
    table << file << line << function;
    return out.str();
}

StackWalker::StackWalker(uint32_t options, const char *extra_symbol_path, int process_id)
    : _options(options | OPTION_SEARCH_PATH),
      _process_id(process_id),
      _extra_path(extra_symbol_path ? extra_symbol_path : ""),
      _has_extra_path(extra_symbol_path != nullptr),
      _symbols(std::make_unique<Symbols>())
{
}

// Defaulted here and not in the header because unique_ptr can only delete Symbols where the type
// is complete.
StackWalker::~StackWalker() = default;

// Searches the caller's path first, then the program's folder, then the standard places. With
// "/sym" and the program /opt/app/run the result is "/sym:/opt/app::.debug:/usr/lib/debug". The
// path is built in a local string, so running out of memory leaves the stored one as it was.
bool StackWalker::build_search_path()
{
    try {
        std::string path;
        if (_has_extra_path)
            path += _extra_path + ":";
        std::string exe = platform::executable_path();
        size_t slash = exe.rfind('/');
        if (slash != std::string::npos)
            path += exe.substr(0, slash) + ":";
        path += STANDARD_DEBUGINFO_PATH;
        _search_path = std::move(path);
        return true;
    } catch (const std::bad_alloc &) {
        _last_error = ERROR_NOT_ENOUGH_MEMORY;
        return false;
    }
}

// Does nothing after a success, while a failed attempt is repeated on the next call. Failures are
// reported through on_dbghelp_error and leave their number in _last_error.
bool StackWalker::load_modules()
{
    if (_modules_loaded)
        return true;
    if (!build_search_path())
        return false;

    std::string error;
    int code = 0;
    if (!_symbols->resolver.open(_search_path, error, code)) {
        on_dbghelp_error("SymInitialize", code, 0);
        on_dbghelp_error("Error while initializing dbghelp.dll", 0, 0);
        _last_error = ERROR_DLL_INIT_FAILED;
        return false;
    }
    // This flag is what walk() tests. Trouble in register_modules is only reported, since frames
    // can still be walked and listed without the module list.
    _symbols_ready = true;
    on_symbol_init(_search_path.c_str(), SYMBOL_OPTIONS, platform::user_name().c_str());
    register_modules();
    _modules_loaded = true;
    return true;
}

void StackWalker::register_modules()
{
    std::string error;
    int code = 0;
    if (!_symbols->resolver.report_modules(_process_id, error, code)) {
        on_dbghelp_error("LoadModule", code, 0);
        return;
    }
    size_t count = _symbols->resolver.module_count();
    for (size_t i = 0; i < count; ++i) {
        platform::ModuleInfo module;
        // A module whose data cannot be read is passed over without ending the listing.
        if (!_symbols->resolver.module(i, module))
            continue;
        uint32_t result = 0;
        // A module that failed to load is still passed to on_load_module, with result 1, after its
        // error text went to the hook and the log.
        if (!module.loaded) {
            result = 1;
            std::string text = "Symbol lookup: cannot load module " + module.name + " (" + module.image + ")\n";
            on_module_error(text.c_str());
            ERR << "[Application] " << text << std::flush;
        }
        // ELF files have no version resource; symbols are read on first use.
        on_load_module(module.image.c_str(), module.name.c_str(), module.base, static_cast<uint32_t>(module.size),
                       result, "-deferred-", "", 0);
    }
}

// Resolves lookup_address but records pc, which may be one byte further on. Without a symbol the
// name fields stay empty, while the source line and module are filled from whatever the lookup
// returned.
void StackWalker::fill_entry(uint64_t pc, uint64_t lookup_address, CallstackEntry &entry, bool &symbol_found)
{
    entry.offset = pc;
    platform::SymbolInfo info;
    symbol_found = _symbols->resolver.lookup(lookup_address, info);
    if (symbol_found) {
        // Dynamic symbols may carry their version ("name@@GLIBC_2.34").
        info.symbol = info.symbol.substr(0, info.symbol.find('@'));
        copy_text(entry.name, info.symbol);
        // Counts from the symbol's start to pc, not to the looked-up address. For a symbol at
        // 0x1000 and pc 0x1010 looked up as 0x100F, this is 0xF + 1 = 0x10.
        entry.displacement = info.displacement + (pc - lookup_address);
        std::string full;
        // C functions have no mangled form, so their plain name serves as the full name too.
        if (!_symbols->demangle(info.symbol.c_str(), full))
            full = info.symbol;
        copy_text(entry.undecorated_full_name, full);
        copy_text(entry.undecorated_name, without_parameters(full));
    }
    if (!info.file.empty()) {
        copy_text(entry.line_file_name, info.file);
        entry.line_number = static_cast<uint32_t>(info.line);
    }
    copy_text(entry.module_name, info.module);
    entry.base_of_image = info.module_base;
    copy_text(entry.loaded_image_name, info.image);
    entry.symbol_type = info.module.empty() ? "" : "-deferred-";
}

bool StackWalker::show_callstack(int skip, int max_frame, void *signal_context)
{
    // A null context means the walk starts from the caller's own frame.
    return walk(skip, max_frame, signal_context,
                static_cast<int>(signal_context ? platform::ContextKind::SIGNAL : platform::ContextKind::CALLER));
}

bool StackWalker::show_callstack_from_captured(int skip, int max_frame, void *captured_context)
{
    return walk(skip, max_frame, captured_context,
                static_cast<int>(captured_context ? platform::ContextKind::CAPTURED : platform::ContextKind::CALLER));
}

bool StackWalker::walk(int skip, int max_frame, void *context, int context_kind)
{
    // The result is not needed here: the check of _symbols_ready below decides whether the walk
    // can go on.
    if (!_modules_loaded)
        load_modules();
    if (!_symbols_ready) {
        _last_error = ERROR_DLL_INIT_FAILED;
        return false;
    }

    // One frame beyond the last reported one gives its return address.
    int wanted = std::clamp(max_frame, 0, MAX_WALK_FRAMES - 2) + 2;
    // The clamp above keeps the request within this array: a max_frame of 1000 becomes 510 + 2 =
    // 512 addresses, and a negative one becomes 2.
    platform::FrameAddress frames[MAX_WALK_FRAMES];
    int count = platform::walk_frames(context, static_cast<platform::ContextKind>(context_kind), frames, wanted);
    if (count < 0)
        return false;

    int failures = 0;
    // One entry holds six arrays of 1024 bytes, so it is kept off the stack and reset for each
    // frame, which stops text of the previous frame from showing through.
    auto entry = std::make_unique<CallstackEntry>();
    for (int n = 0; n < count; ++n) {
        uint64_t pc = frames[n].pc;
        uint64_t return_address = n + 1 < count ? frames[n + 1].pc : 0;
        // Leaving here sends neither this frame nor LAST_ENTRY to the hook.
        if (return_address != 0 && pc == return_address)
            break; // the walk would go round forever
        *entry = CallstackEntry();
        if (pc != 0) {
            bool found = false;
            // A return address points behind the call, which may already belong to the next line
            // or function. One byte less lies inside the call instruction. A frame not reached by
            // a call is looked up at its exact address.
            fill_entry(pc, frames[n].after_call ? pc - 1 : pc, *entry, found);
            failures = found ? 0 : failures + 1;
        }
        // Skipped frames are still resolved and count towards the failures. FIRST_ENTRY belongs to
        // frame 0 alone, so with a skip above zero the first frame reported is a NEXT_ENTRY.
        if (n >= skip)
            on_callstack_entry(n == 0 ? FIRST_ENTRY : NEXT_ENTRY, *entry);
        // LAST_ENTRY repeats the entry just handled as an end mark; the default hook ignores it,
        // so no line appears twice.
        if (return_address == 0 || failures > MAX_SYMBOL_FAILURES || n > max_frame) {
            on_callstack_entry(LAST_ENTRY, *entry);
            break;
        }
    }
    return true;
}

void StackWalker::on_symbol_init(const char *, uint32_t, const char *) {}

void StackWalker::on_load_module(const char *, const char *, uint64_t, uint32_t, uint32_t, const char *, const char *,
                                 uint64_t)
{
}

void StackWalker::on_callstack_entry(EntryKind kind, const CallstackEntry &entry)
{
    if (kind == LAST_ENTRY || entry.offset == 0)
        return;
    // Takes the most detailed name available, so parameters are shown when the symbol is known.
    const char *function = entry.undecorated_full_name[0] ? entry.undecorated_full_name
                           : entry.undecorated_name[0]     ? entry.undecorated_name
                           : entry.name[0]                 ? entry.name
                                                           : "???";
    std::string file, line;
    // With source data a frame reads like "main.cpp" and "(42)"; without it the module name stands
    // in for the file.
    if (entry.line_file_name[0]) {
        file = last_path_part(entry.line_file_name);
        if (file.empty())
            file = "???";
        line = "(" + std::to_string(entry.line_number) + ")";
    } else {
        file = entry.module_name[0] ? entry.module_name : "???";
        line = "(???" ")"; // split so that no trigraph is read
    }
    on_output(format_callstack_line(file, line, function).c_str());
}

// Keeps the message and also logs it, so an override that does not call this one loses both. Text
// beyond the buffer is cut.
void StackWalker::on_dbghelp_error(const char *operation, int error_code, uint64_t address)
{
    char line[1024];
    std::snprintf(line, sizeof(line), "Symbol lookup error: %s, GetLastError: %d (Address: %p)\n", operation,
                  error_code, reinterpret_cast<void *>(static_cast<uintptr_t>(address)));
    _error += line;
    ERR << "[Application] " << line << std::flush;
}

void StackWalker::on_output(const char *text)
{
    _output += text;
}

// Only stores the text, because register_modules writes the same message to the log itself.
void StackWalker::on_module_error(const char *text)
{
    _module_error += text;
}

} // namespace vko
