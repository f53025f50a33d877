/*
 * Walks the calling thread's stack with libunwind and turns addresses into symbols, source lines
 * and modules with libdwfl. The walking functions collect only program counters and procedure
 * names; the resolver does the costlier lookups. A resolver needs open and then report_modules
 * before it can find anything, and it owns the session, its callback table and the search path
 * until it is destroyed. The user name and module_at need no resolver.
 */
#include "platform/unwind.h"

#include "platform/system.h"

#define UNW_LOCAL_ONLY
#include <libunwind.h>

#include <elfutils/libdwfl.h>

#include <cstdlib>
#include <dlfcn.h>
#include <cstring>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace vko::platform {

namespace {

const char *after_last_slash(const char *path)
{
    const char *slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

bool ends_with(const char *text, const char *suffix)
{
    size_t n = std::strlen(text), m = std::strlen(suffix);
    return n >= m && std::strcmp(text + n - m, suffix) == 0;
}

// The run time's throw and terminate machinery, by mangled name. A suffix
// match also takes a sanitizer's interceptor of __cxa_throw.
bool is_runtime_frame(const char *name)
{
    // Prefix matches cover mangled names whose parameter types follow; 23 and 28 are the lengths
    // of the two prefixes.
    return ends_with(name, "__cxa_throw") || ends_with(name, "__cxa_rethrow") ||
           std::strncmp(name, "_ZSt17rethrow_exception", 23) == 0 || std::strcmp(name, "_ZSt9terminatev") == 0 ||
           std::strncmp(name, "_ZN10__cxxabiv111__terminate", 28) == 0 ||
           std::strcmp(name, "__cxa_call_terminate") == 0;
}

Dwfl *as_dwfl(void *p)
{
    return static_cast<Dwfl *>(p);
}

struct ModuleList {
    std::vector<Dwfl_Module *> modules;
};

int collect_module(Dwfl_Module *module, void **, const char *, Dwarf_Addr, void *arg)
{
    static_cast<ModuleList *>(arg)->modules.push_back(module);
    return DWARF_CB_OK;
}

std::vector<Dwfl_Module *> all_modules(Dwfl *dwfl)
{
    ModuleList list;
    if (dwfl)
        dwfl_getmodules(dwfl, collect_module, &list, 0);
    return list.modules;
}

} // namespace

int walk_frames(void *context, ContextKind kind, FrameAddress *frames, int max)
{
    unw_context_t own;
    unw_cursor_t cursor;
    int rc;
    bool skip_own_frame = false;
    // unw_getcontext captures walk_frames itself, so this walk starts one frame too early, and
    // that frame is dropped below.
    if (kind == ContextKind::CALLER || !context) {
        unw_getcontext(&own);
        rc = unw_init_local(&cursor, &own);
        skip_own_frame = true;
    } else if (kind == ContextKind::SIGNAL) {
        rc = unw_init_local2(&cursor, static_cast<unw_context_t *>(context), UNW_INIT_SIGNAL_FRAME);
    } else {
        rc = unw_init_local(&cursor, static_cast<unw_context_t *>(context));
    }
    if (rc != 0)
        return -1;
    if (skip_own_frame && unw_step(&cursor) <= 0)
        return 0;

    int count = 0;
    bool after_call = kind != ContextKind::SIGNAL;
    while (count < max) {
        unw_word_t ip = 0;
        if (unw_get_reg(&cursor, UNW_REG_IP, &ip) != 0)
            break;
        frames[count].pc = ip;
        // Decided by the frame before: a signal frame makes the one it interrupted false, and an
        // ordinary frame makes its caller true.
        frames[count].after_call = after_call;
        ++count;
        // The frame a signal interrupted runs at the faulting instruction itself.
        after_call = unw_is_signal_frame(&cursor) <= 0;
        if (unw_step(&cursor) <= 0)
            break;
    }
    return count;
}

int runtime_frames_before_thrower(void *context, int max)
{
    unw_cursor_t cursor;
    if (!context || unw_init_local(&cursor, static_cast<unw_context_t *>(context)) != 0)
        return 1;
    int last = 0; // the frame that captured the context
    char name[256];
    // Frames 0 handler, 1 std::terminate, 2 __cxa_throw, 3 thrower leave last at 2 and give the
    // answer 3. The walk goes on after a match because a later one may follow.
    for (int i = 0; i < max; ++i) {
        unw_word_t offset = 0;
        int rc = unw_get_proc_name(&cursor, name, sizeof(name), &offset);
        // -UNW_ENOMEM means the name was cut to fit the buffer; its start is still usable for the
        // prefix tests.
        if ((rc == 0 || rc == -UNW_ENOMEM) && is_runtime_frame(name))
            last = i;
        if (unw_step(&cursor) <= 0)
            break;
    }
    return last + 1;
}

SymbolResolver::~SymbolResolver()
{
    // The session goes first, as it still points at the callback table and, through it, at the
    // search path.
    if (_dwfl)
        dwfl_end(as_dwfl(_dwfl));
    delete static_cast<Dwfl_Callbacks *>(_callbacks);
    std::free(_search_path);
}

bool SymbolResolver::open(const std::string &search_path, std::string &error, int &code)
{
    // An open session is kept as it is, and a new search path is then ignored.
    if (_dwfl)
        return true;
    std::free(_search_path);
    _search_path = strdup(search_path.c_str());
    if (!_callbacks)
        _callbacks = new Dwfl_Callbacks{};
    auto *callbacks = static_cast<Dwfl_Callbacks *>(_callbacks);
    callbacks->find_elf = dwfl_linux_proc_find_elf;
    callbacks->find_debuginfo = dwfl_standard_find_debuginfo;
    callbacks->section_address = nullptr;
    // libdwfl gets the address of the member, not the string, so the object must stay where it is
    // while the session lives.
    callbacks->debuginfo_path = &_search_path;
    _dwfl = dwfl_begin(callbacks);
    if (!_dwfl) {
        code = dwfl_errno();
        const char *message = dwfl_errmsg(code);
        error = message ? message : "";
        return false;
    }
    return true;
}

bool SymbolResolver::report_modules(int pid, std::string &error, int &code)
{
    if (!_dwfl) {
        code = -1;
        error = "no session";
        return false;
    }
    Dwfl *dwfl = as_dwfl(_dwfl);
    // Begin and end bracket a fresh report: modules not reported again are dropped, so a repeated
    // call follows libraries loaded and unloaded since.
    dwfl_report_begin(dwfl);
    int rc = dwfl_linux_proc_report(dwfl, pid ? pid : getpid());
    dwfl_report_end(dwfl, nullptr, nullptr);
    if (rc != 0) {
        // A positive result is an errno value; a negative one leaves its reason in dwfl_errno.
        code = rc > 0 ? rc : dwfl_errno();
        const char *message = rc > 0 ? std::strerror(rc) : dwfl_errmsg(code);
        error = message ? message : "";
        return false;
    }
    return true;
}

size_t SymbolResolver::module_count() const
{
    return all_modules(as_dwfl(_dwfl)).size();
}

bool SymbolResolver::module(size_t index, ModuleInfo &out) const
{
    // Each call lists the modules anew, so an index holds only until the next report_modules.
    std::vector<Dwfl_Module *> modules = all_modules(as_dwfl(_dwfl));
    if (index >= modules.size())
        return false;
    Dwarf_Addr start = 0, end = 0;
    const char *mainfile = nullptr;
    const char *name = dwfl_module_info(modules[index], nullptr, &start, &end, nullptr, nullptr, &mainfile, nullptr);
    out.name = name ? after_last_slash(name) : "";
    out.image = mainfile ? mainfile : (name ? name : "");
    out.base = start;
    out.size = end - start;
    GElf_Addr bias = 0;
    // Asking for the ELF file makes libdwfl find and open it if it has not yet done so.
    out.loaded = dwfl_module_getelf(modules[index], &bias) != nullptr;
    return true;
}

// The address is taken as given: for a frame with after_call set, the caller passes an address
// inside the call, such as pc - 1. Line and module are filled in even when no symbol is found and
// the answer is false.
bool SymbolResolver::lookup(uint64_t address, SymbolInfo &out)
{
    out = SymbolInfo();
    if (!_dwfl)
        return false;
    Dwfl_Module *module = dwfl_addrmodule(as_dwfl(_dwfl), address);
    if (!module)
        return false;

    GElf_Off offset = 0;
    GElf_Sym sym;
    const char *symbol = dwfl_module_addrinfo(module, address, &offset, &sym, nullptr, nullptr, nullptr);
    if (symbol) {
        out.symbol = symbol;
        out.displacement = offset;
    }
    if (Dwfl_Line *line = dwfl_module_getsrc(module, address)) {
        int number = 0;
        const char *file = dwfl_lineinfo(line, nullptr, &number, nullptr, nullptr, nullptr);
        if (file) {
            out.file = file;
            out.line = number;
        }
    }
    Dwarf_Addr start = 0;
    const char *mainfile = nullptr;
    const char *name = dwfl_module_info(module, nullptr, &start, nullptr, nullptr, nullptr, &mainfile, nullptr);
    out.module = name ? after_last_slash(name) : "";
    out.module_base = start;
    out.image = mainfile ? mainfile : (name ? name : "");
    return symbol != nullptr;
}

std::string user_name()
{
    char buffer[1024];
    passwd entry{};
    passwd *found = nullptr;
    // The name lies in the local buffer and is copied into the result; an entry too large for the
    // buffer gives an empty name.
    if (getpwuid_r(geteuid(), &entry, buffer, sizeof(buffer), &found) == 0 && found && found->pw_name)
        return found->pw_name;
    return "";
}

bool module_at(const void *address, std::string &path, uint64_t &base)
{
    Dl_info info{};
    if (!address || dladdr(address, &info) == 0 || !info.dli_fname)
        return false;
    path = info.dli_fname;
    base = reinterpret_cast<uintptr_t>(info.dli_fbase);
    // The main program is named by its argv[0]; the real path is better.
    if (path.empty() || path.find('/') == std::string::npos)
        path = executable_path();
    return true;
}

} // namespace vko::platform
