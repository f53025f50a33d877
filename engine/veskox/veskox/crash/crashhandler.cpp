#include "veskox/crash/crashhandler.h"

#include "platform/signals.h"
#include "veskox/crash/crashinfo.h"
#include "veskox/utility/criticalsection.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"
#include "veskox/crash/crashconsole.h"
#include "veskox/crash/stackwalker.h"
#include "veskox/memory/outofmemory.h"
#include "veskox/utility/system.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <streambuf>
#include <vector>

namespace vko {

namespace {

// A handled crash ends the process through the exit callbacks with this code
// (exit status 255). The watchdog covers an exit path that hangs.
constexpr int CRASH_EXIT_CODE = -1;

// Crash handling that has not finished by then is stuck (a lock held by a
// thread that will never run again, a heap broken mid-operation); the process
// is ended regardless. The handler's own pauses take four seconds.
constexpr unsigned CRASH_WATCHDOG_SECONDS = 30;

constexpr int CALLSTACK_MAX_FRAME = 32;
constexpr size_t PRINTF_BUFFER_SIZE = 5120;
constexpr size_t SINGLE_BLOCK_LIMIT = 5119;

// The crash text is built here rather than on the heap, which may be what
// crashed. Longer texts are cut.
constexpr size_t CRASH_TEXT_CAPACITY = 256 * 1024;
char g_crash_text[CRASH_TEXT_CAPACITY];

const char SEPARATOR[] = "\n-------------------------------\n\n";

struct ExceptionName {
    uint32_t code;
    const char *name;
};

const ExceptionName EXCEPTION_NAMES[] = {
    {0xC0000005, "access violation"},
    {0x80000002, "data misalignment"},
    {0x80000003, "breakpoint"},
    {0x80000004, "single step"},
    {0xC000008C, "out of array bounds"},
    {0xC000008D, "denormal floating point operation"},
    {0xC000008E, "divide by zero (float)"},
    {0xC000008F, "inexact floating point operation"},
    {0xC0000090, "invalid operation"},
    {0xC0000091, "floating point overflow"},
    {0xC0000092, "floating point stack overflow/underflow"},
    {0xC0000093, "floating point underflow"},
    {0xC0000094, "divide by zero (integer)"},
    {0xC0000095, "integer overflow"},
    {0xC0000096, "privileged instruction"},
    {0xC0000006, "page load error"},
    {0xC000001D, "illegal instruction"},
    {0xC0000025, "noncontinuable exception"},
    {0xC00000FD, "stack overflow"},
    {0xC0000026, "invalid disposition"},
    {0xC00002B4, "multiple floating point faults"},
    {0xC00002B5, "multiple floating point traps"},
    {0x80000001, "guard page"},
    {0xC0000008, "invalid handle"},
    {0xE06D7363, "C++ exception"},
};

const char *exception_name(uint32_t code)
{
    for (const ExceptionName &entry : EXCEPTION_NAMES)
        if (entry.code == code)
            return entry.name;
    return "unknown exception";
}

// Process-wide state. Built on first use (static initialisers elsewhere may
// register callbacks before this file's own) and never destroyed, so that a
// crash during static destruction is still reported.
struct CrashState {
    CriticalSection crash_lock;
    bool crashing = false;
    std::vector<CrashHandler::LockCallback> lock_callbacks;
    std::vector<CrashHandler::ThreadInformationCallback> thread_information_callbacks;
    std::vector<CrashHandler::InformationCallback> information_callbacks;
    std::vector<CrashHandler::LogCallback> log_callbacks;
    std::vector<CrashHandler::DumpCallback> dump_callbacks;
    std::vector<CrashHandler::TerminationCallback> termination_callbacks;
    std::atomic<bool> thread_manager_exists{false};

    CriticalSection callstack_lock;
    std::string callstack_text;
};

CrashState &state()
{
    alignas(CrashState) static unsigned char storage[sizeof(CrashState)];
    static CrashState *instance = new (storage) CrashState();
    return *instance;
}

// Entered by the first crash and never left: a second crashing thread waits
// here for good while the first one ends the process.
struct FilterState {
    CriticalSection lock;
    bool handled = false;
};

FilterState &filter_state()
{
    alignas(FilterState) static unsigned char storage[sizeof(FilterState)];
    static FilterState *instance = new (storage) FilterState();
    return *instance;
}

template <class F> void add_callback(std::vector<F> &list, F callback)
{
    CrashState &s = state();
    ScopedCriticalSection guard(s.crash_lock);
    if (s.crashing || !callback)
        return;
    if (std::find(list.begin(), list.end(), callback) == list.end())
        list.push_back(callback);
}

template <class F> void remove_callback(std::vector<F> &list, F callback)
{
    CrashState &s = state();
    ScopedCriticalSection guard(s.crash_lock);
    if (s.crashing)
        return;
    auto it = std::find(list.begin(), list.end(), callback);
    if (it != list.end())
        list.erase(it);
}

void report_internal_exception(const char *place)
{
    try {
        WRN << "Crash handler had an internal exception: " << place << "\n" << std::flush;
    } catch (...) {
    }
}

// Runs body; a thrown object or a fault inside it is caught there. Answers
// false (after reporting the place on WRN, when a place is given) when that
// happened.
template <class Body> bool guarded(const char *place, Body &&body)
{
    struct Call {
        Body *body;
        bool threw;
    } call{&body, false};
    bool completed = platform::run_fault_guarded(
        [](void *p) {
            Call *c = static_cast<Call *>(p);
            try {
                (*c->body)();
            } catch (...) {
                c->threw = true;
            }
        },
        &call);
    bool ok = completed && !call.threw;
    if (!ok && place)
        report_internal_exception(place);
    return ok;
}

// An ostream over the fixed crash-text buffer; what does not fit is dropped.
class FixedTextBuf : public std::streambuf {
public:
    FixedTextBuf(char *buffer, size_t capacity) { setp(buffer, buffer + capacity - 1); }
    const char *text()
    {
        *pptr() = '\0';
        return pbase();
    }

protected:
    int overflow(int) override { return traits_type::eof(); }
};

// The end of every handled crash: the log, add-processing and termination
// callbacks, then the last pause.
void hand_over(CrashState &s, const char *log_text, const ExceptionPointers *exception)
{
    for (CrashHandler::LogCallback callback : s.log_callbacks)
        guarded("Log callback", [&] { callback(log_text); });
    for (CrashHandler::DumpCallback callback : s.dump_callbacks)
        guarded("AddProcessing callback", [&] { callback(exception); });
    for (CrashHandler::TerminationCallback callback : s.termination_callbacks)
        guarded("Termination callback", [&] { callback(); });
    guarded("end_channels", [] { end_channels(2); });
}

void handle_fault(const platform::FaultSignal &fault)
{
    ExceptionPointers exception;
    exception.code = platform::exception_code_for(fault.signal, fault.code, fault.in_stack_guard);
    exception.address = fault.address;
    exception.signal = fault.signal;
    exception.context = fault.context;
    exception.context_from_signal = true;
    if (CrashHandler::top_level_filter(&exception) == 1)
        terminate_process(CRASH_EXIT_CODE);
}

void handle_terminate(void *context, int runtime_frames)
{
    ExceptionPointers exception;
    exception.exception = std::current_exception();
    // std::terminate without an exception in flight ends like abort().
    exception.code = exception.exception ? CPP_EXCEPTION_CODE : platform::ABORT_EXCEPTION_CODE;
    exception.context = context;
    exception.throw_frames = runtime_frames;
    if (CrashHandler::top_level_filter(&exception) == 1)
        terminate_process(CRASH_EXIT_CODE);
}

} // namespace

CrashHandler::CrashHandler()
{
    state();
    platform::install_fault_handlers(handle_fault);
    platform::install_terminate_handler(handle_terminate);
    install_thread_handlers();
    add_information_callback(write_system_information);
    // The heaps' out-of-memory reports are registered now rather than at
    // the first failure: a failing heap holds its lock, and taking the crash
    // lock under it would invert the order of any registration, which
    // allocates under the crash lock. A report without a failure is empty.
    add_lock_callback(heap_out_of_memory_report);
    add_lock_callback(heap_out_of_memory_report_debug);
    publish_instance();
}

CrashHandler::~CrashHandler() = default;

void CrashHandler::add_lock_callback(LockCallback callback)
{
    add_callback(state().lock_callbacks, callback);
}

void CrashHandler::add_thread_information_callback(ThreadInformationCallback callback)
{
    add_callback(state().thread_information_callbacks, callback);
}

void CrashHandler::add_information_callback(InformationCallback callback)
{
    add_callback(state().information_callbacks, callback);
}

void CrashHandler::add_log_callback(LogCallback callback)
{
    add_callback(state().log_callbacks, callback);
}

void CrashHandler::add_dump_callback(DumpCallback callback)
{
    add_callback(state().dump_callbacks, callback);
}

void CrashHandler::add_termination_callback(TerminationCallback callback)
{
    add_callback(state().termination_callbacks, callback);
}

void CrashHandler::remove_lock_callback(LockCallback callback)
{
    remove_callback(state().lock_callbacks, callback);
}

void CrashHandler::remove_thread_information_callback(ThreadInformationCallback callback)
{
    remove_callback(state().thread_information_callbacks, callback);
}

void CrashHandler::remove_information_callback(InformationCallback callback)
{
    remove_callback(state().information_callbacks, callback);
}

void CrashHandler::install_thread_handlers()
{
    platform::install_alternate_stack();
}

void CrashHandler::set_thread_manager_exists(bool exists)
{
    state().thread_manager_exists.store(exists);
}

void CrashHandler::write_system_information(std::ostream &stream)
{
    stream << "System information:\n" << CrashInfoTable::to_text() << "\n";
}

std::string CrashHandler::crash_callstack_text(int skip, int max_frame, void *context, bool context_from_signal)
{
    CrashState &s = state();
    ScopedCriticalSection guard(s.callstack_lock);
    s.callstack_text = "Cannot fetch callstack\n";
    guarded(nullptr, [&] {
        StackWalker walker(0x1F, nullptr, 0);
        bool ok = context_from_signal ? walker.show_callstack(skip, max_frame, context)
                                      : walker.show_callstack_from_captured(skip, max_frame, context);
        s.callstack_text = ok ? walker.output_text() : walker.error_text();
    });
    return s.callstack_text;
}

int CrashHandler::top_level_filter(const ExceptionPointers *exception)
{
    if (platform::debugger_present())
        return 0;

    FilterState &filter = filter_state();
    filter.lock.enter();
    if (filter.handled)
        return 0; // the crash handler itself crashed on this thread
    filter.handled = true;
    platform::arm_watchdog(CRASH_WATCHDOG_SECONDS, CRASH_EXIT_CODE);

    CrashState &s = state();
    s.crash_lock.enter();
    s.crashing = true;

    const uint32_t code = exception ? exception->code : 0;
    const char *name = exception_name(code);
    guarded("crashhandler_printf", [&] { crashhandler_printf("An exception has occured: %s (0x%08x)", name, code); });
    guarded("end_channels", [] { end_channels(1); });
    for (LockCallback callback : s.lock_callbacks)
        guarded("lock callback", [&] { callback(); });

    const char *information = nullptr;
    uint32_t requested_bytes = 0;
    if (code == CPP_EXCEPTION_CODE && exception->exception) {
        guarded(nullptr, [&] {
            try {
                std::rethrow_exception(exception->exception);
            } catch (const OOMException &e) {
                information = e.what();
                requested_bytes = e.requested();
            } catch (const std::exception &e) {
                information = e.what();
            } catch (...) {
            }
        });
    }
    if (information)
        guarded("crashhandler_printf", [&] { crashhandler_printf("Exception information: %s\n", information); });

    if (requested_bytes != 0) {
        // Out of memory: no stack walk and no crash text, which would both
        // need the memory that ran out.
        guarded("crashhandler_printf",
                [&] { crashhandler_printf("Requested bytes: %d\n", static_cast<int>(requested_bytes)); });
        hand_over(s, "Out of memory", exception);
        return 1;
    }

    FixedTextBuf buffer(g_crash_text, CRASH_TEXT_CAPACITY);
    std::ostream text(&buffer);
    text << "Crash in application: " << name << "\n";
    if (information)
        text << information << "\n";
    text << SEPARATOR;
    text << "Callstack:\n\n"
         << crash_callstack_text(exception ? exception->throw_frames : 0, CALLSTACK_MAX_FRAME,
                                 exception ? exception->context : nullptr,
                                 exception && exception->context_from_signal)
         << "\n";
    if (s.thread_manager_exists.load() && !s.thread_information_callbacks.empty()) {
        text << SEPARATOR;
        uint32_t thread_id = platform::current_thread_id();
        for (ThreadInformationCallback callback : s.thread_information_callbacks)
            guarded("AddThreadInformation callback", [&] { callback(thread_id, text); });
    }
    if (!s.information_callbacks.empty()) {
        text << SEPARATOR;
        // One guard for all: after a failure the text goes on without the rest.
        guarded("AddInformation callback", [&] {
            for (InformationCallback callback : s.information_callbacks)
                callback(text);
        });
    }
    text.flush();
    const char *crash_text = buffer.text();

    guarded("crashhandler_printf_singleblock", [&] { crashhandler_printf_singleblock(crash_text); });
    guarded("end_channels", [] { end_channels(1); });
    hand_over(s, crash_text, exception);
    return 1;
}

uint32_t run_with_crash_filter(uint32_t (*fn)(void *), void *argument)
{
    // A fault or an exception that leaves fn reaches the handlers installed
    // process-wide; nothing here may catch it, or the stack of the throw
    // would be gone before the crash text is written.
    CrashHandler::install_thread_handlers();
    return fn(argument);
}

namespace {

// The program entry has the console server write ERR to standard error as
// well; the crash text is not written there twice.
bool err_reaches_a_stream()
{
    CrashConsole *server = CrashConsole::instance();
    return server && server->has_channel_stream("ERR");
}

} // namespace

void crashhandler_printf(const char *format, ...)
{
    char buffer[PRINTF_BUFFER_SIZE];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    // While a console server exists the channel reaches its clients, who
    // may be none, and its streams; the terminal gets every crash line.
    if (CrashConsole::instance() && !err_reaches_a_stream()) {
        static const char PREFIX[] = "[CrashHandler] ";
        platform::write_standard_error(PREFIX, sizeof(PREFIX) - 1);
        platform::write_standard_error(buffer, std::strlen(buffer));
        platform::write_standard_error("\n", 1);
    }
    ERR << "[CrashHandler] " << buffer << "\n";
    ERR.flush();
}

void crashhandler_printf_singleblock(const char *text)
{
    size_t size = std::min(std::strlen(text), SINGLE_BLOCK_LIMIT);
    // Standard error first, unless the server's streams take ERR there: it
    // cannot block, and a console server may have no client to read the text.
    if (!err_reaches_a_stream())
        platform::write_standard_error(text, size);
    if (CrashConsole *server = CrashConsole::instance()) {
        server->dispatch_line("ERR", std::string(text, size));
        server->send_output();
    }
}

void end_channels(float seconds)
{
    INF.flush();
    WRN.flush();
    ERR.flush();
    // No update runs again: the clients get their lines now or never. The
    // pause gives them time to read; with none attached nobody waits for it.
    CrashConsole *server = CrashConsole::instance();
    if (server == nullptr)
        return;
    server->send_output();
    if (server->client_count() > 0)
        platform::sleep_seconds(seconds);
}

} // namespace vko
