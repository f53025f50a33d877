#pragma once

// Hardware faults and fatal signals, the Linux form of structured exceptions.
// SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT and SIGTRAP reach one process-wide
// handler on a per-thread alternate stack, so that a thread that ran out of
// stack can still report it.

#include <cstddef>
#include <cstdint>

namespace vko::platform {

struct FaultSignal {
    int signal = 0;
    int code = 0;                   // si_code
    void *address = nullptr;        // si_addr: data address (SEGV, BUS) or instruction (FPE, ILL)
    void *context = nullptr;        // the interrupted ucontext_t
    bool sent = false;              // raised by kill, raise or abort rather than by the processor
    bool in_stack_guard = false;    // a SEGV at the end of this thread's stack
};

// The Windows exception code that the crash text reports for a signal.
uint32_t exception_code_for(int signal, int code, bool in_stack_guard);

// Reported for SIGABRT and for std::terminate without an exception: what
// abort() raises on Windows (STATUS_FATAL_APP_EXIT).
constexpr uint32_t ABORT_EXCEPTION_CODE = 0x40000015;

// Called on the faulting thread. It returns only when it declines the fault;
// the signal then takes its default action (the process ends).
using FaultHandler = void (*)(const FaultSignal &fault);

// Installs the handler for the six signals, process-wide. Idempotent.
void install_fault_handlers(FaultHandler handler);

// Gives the calling thread its alternate signal stack and records its stack
// bounds for overflow detection. Idempotent; undone when the thread ends.
bool install_alternate_stack();

// Runs fn(arg). A fault signal on this thread while fn runs returns false at
// once instead of reaching the handler. fn must not throw.
bool run_fault_guarded(void (*fn)(void *), void *arg);

// std::terminate, with or without an exception in flight. The handler gets the
// terminating thread's context (a ucontext_t captured in a frame that stays
// live while it runs) and the number of frames at the start of a walk from it
// that belong to the run time's throw and terminate machinery. When the
// handler returns, the process aborts.
using TerminateHandler = void (*)(void *context, int runtime_frames);
void install_terminate_handler(TerminateHandler handler);

// True while a debugger traces the process (TracerPid in /proc/self/status).
bool debugger_present();
// The TracerPid of a /proc/<pid>/status text; 0 when absent.
int parse_tracer_pid(const char *status_text);

// Ends the process with the exit code after the given seconds, whatever the
// process is doing then: the last word when crash handling hangs.
void arm_watchdog(unsigned seconds, int exit_code);

// Ends the process at once: stdio flushed, no destructors and no exit
// handlers, which a crashed process cannot be trusted to run.
[[noreturn]] void end_process(int exit_code);

// Writes the text to standard error as it is, without buffering.
void write_standard_error(const char *text, size_t size);

// The kernel's id of the calling thread.
uint32_t current_thread_id();
// Whether a thread of that kernel id runs now, in any process. Ids are
// reused, so a true answer may name another thread than the one meant.
bool thread_exists(uint32_t id);

// Sleeps the calling thread; a signal does not cut the sleep short.
void sleep_seconds(double seconds);

} // namespace vko::platform

namespace vko::platform {

// SIGTERM, SIGINT and SIGHUP ask for a normal quit: they only set a flag, which
// the frame loop reads. The calling thread becomes the one that is told when a
// request waits (it runs the scripts). Idempotent.
void install_quit_signals();
bool quit_signal_received();
// A request that the frame loop has not taken yet. Async-signal-safe.
bool quit_signal_waiting();

// The frame loop has taken the request: the waiting calls stop until another
// request comes.
void acknowledge_quit_signal();

// Called on the installing thread, inside a signal handler, while a request
// waits to be taken: at once for every request, then once a second. It gets
// the number of requests so far. Only async-signal-safe work is allowed there.
using QuitWaitHandler = void (*)(int requests);
void set_quit_wait_handler(QuitWaitHandler handler);

// Sleeps the calling thread for the milliseconds on the monotonic clock (0 or
// less: not at all). A signal does not cut the sleep short, except that a
// quit request waiting to be taken ends it, or skips it when it came first.
void sleep_unless_quit(int32_t milliseconds);

// A write to standard output or error that nobody reads any more fails
// (EPIPE) instead of ending the process. Children do not inherit it.
void ignore_broken_pipes();

} // namespace vko::platform
