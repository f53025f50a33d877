#include "platform/signals.h"

#include "platform/unwind.h"

#include <atomic>
#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <ucontext.h>
#include <unistd.h>

namespace vko::platform {

namespace {

constexpr int FAULT_SIGNALS[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP};

// Room for the whole crash path (symbol lookup, text building, callbacks),
// sanitizer builds included; only the touched pages cost memory.
constexpr size_t ALT_STACK_SIZE = 2 * 1024 * 1024;

// A fault this far below the stack's end still counts as running out of
// stack: a large frame can skip the guard page.
constexpr uintptr_t STACK_GUARD_REACH = 64 * 1024;

std::atomic<FaultHandler> g_handler{nullptr};
std::atomic<TerminateHandler> g_terminate_handler{nullptr};
std::atomic<int> g_watchdog_exit_code{255};

// Plain values only: the signal handler reads them.
thread_local sigjmp_buf *t_guard = nullptr;
thread_local uintptr_t t_stack_low = 0;

size_t page_size()
{
    static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

// The thread's alternate stack, taken down when the thread ends. Whatever was
// installed before (a sanitizer's own stack) is put back then, so that its
// owner frees its own memory.
struct AlternateStack {
    void *mapping = nullptr;
    size_t mapping_size = 0;
    stack_t previous{};

    ~AlternateStack()
    {
        if (!mapping)
            return;
        stack_t current{};
        if (sigaltstack(nullptr, &current) != 0)
            return;
        char *usable = static_cast<char *>(mapping) + page_size();
        if (current.ss_sp != usable || (current.ss_flags & SS_ONSTACK))
            return; // someone else owns the slot now; leave our memory alone
        if (sigaltstack(&previous, nullptr) != 0) {
            stack_t off{};
            off.ss_flags = SS_DISABLE;
            sigaltstack(&off, nullptr);
        }
        munmap(mapping, mapping_size);
    }
};

thread_local AlternateStack t_alternate_stack;

bool near_stack_end(uintptr_t address, const void *context)
{
    if (t_stack_low == 0)
        return false;
    uintptr_t low = t_stack_low;
    uintptr_t page = page_size();
    if (address < low + page && address + STACK_GUARD_REACH >= low)
        return true;
    if (context) {
        auto *uc = static_cast<const ucontext_t *>(context);
        uintptr_t sp = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RSP]);
        if (sp < low + page && sp + STACK_GUARD_REACH >= low)
            return true;
    }
    return false;
}

void write_all(int fd, const char *text, size_t size)
{
    while (size > 0) {
        ssize_t n = ::write(fd, text, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        text += n;
        size -= static_cast<size_t>(n);
    }
}

void on_fault(int sig, siginfo_t *info, void *context)
{
    if (sigjmp_buf *guard = t_guard) {
        t_guard = nullptr;
        siglongjmp(*guard, sig);
    }

    FaultSignal fault;
    fault.signal = sig;
    fault.code = info ? info->si_code : 0;
    fault.address = info ? info->si_addr : nullptr;
    fault.context = context;
    fault.sent = info && info->si_code <= 0;
    fault.in_stack_guard = sig == SIGSEGV && !fault.sent &&
                           near_stack_end(reinterpret_cast<uintptr_t>(fault.address), context);

    if (FaultHandler handler = g_handler.load(std::memory_order_acquire))
        handler(fault);

    // Declined: the default action ends the process (and shows a debugger
    // the signal once more). The signal is not blocked here (SA_NODEFER).
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    raise(sig);
}

// How deep into a walk the throw machinery may reach (the handler's own
// frame, the run time's terminate helpers, an interceptor, __cxa_throw).
constexpr int RUNTIME_FRAME_SEARCH = 24;

[[noreturn]] void on_terminate()
{
    // Captured here so that the context stays valid while the handler walks it.
    ucontext_t context;
    if (getcontext(&context) == 0) {
        int runtime_frames = runtime_frames_before_thrower(&context, RUNTIME_FRAME_SEARCH);
        if (TerminateHandler handler = g_terminate_handler.load(std::memory_order_acquire))
            handler(&context, runtime_frames);
    }
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(SIGABRT, &dfl, nullptr);
    std::abort();
}

void on_watchdog(int)
{
    static const char message[] = "[CrashHandler] crash handling did not finish; ending the process\n";
    write_all(2, message, sizeof(message) - 1);
    _exit(g_watchdog_exit_code.load());
}

} // namespace

uint32_t exception_code_for(int signal, int code, bool in_stack_guard)
{
    switch (signal) {
    case SIGSEGV:
        return in_stack_guard ? 0xC00000FDu : 0xC0000005u;
    case SIGBUS:
        return code == BUS_ADRALN ? 0x80000002u : 0xC0000006u;
    case SIGFPE:
        switch (code) {
        case FPE_INTDIV: return 0xC0000094u;
        case FPE_INTOVF: return 0xC0000095u;
        case FPE_FLTDIV: return 0xC000008Eu;
        case FPE_FLTOVF: return 0xC0000091u;
        case FPE_FLTUND: return 0xC0000093u;
        case FPE_FLTRES: return 0xC000008Fu;
        case FPE_FLTINV: return 0xC0000090u;
        case FPE_FLTSUB: return 0xC000008Cu;
        default: return 0xC00002B4u;
        }
    case SIGILL:
        return (code == ILL_PRVOPC || code == ILL_PRVREG) ? 0xC0000096u : 0xC000001Du;
    case SIGTRAP:
        return code == TRAP_TRACE ? 0x80000004u : 0x80000003u;
    case SIGABRT:
        return ABORT_EXCEPTION_CODE;
    default:
        return 0;
    }
}

void install_fault_handlers(FaultHandler handler)
{
    g_handler.store(handler, std::memory_order_release);
    for (int sig : FAULT_SIGNALS) {
        struct sigaction sa{};
        sa.sa_sigaction = on_fault;
        sigemptyset(&sa.sa_mask);
        // SA_NODEFER: a fault inside the crash path must reach the handler
        // again (to end the process or to return to a guard), not kill it
        // silently.
        sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
        sigaction(sig, &sa, nullptr);
    }
}

void install_terminate_handler(TerminateHandler handler)
{
    g_terminate_handler.store(handler, std::memory_order_release);
    std::set_terminate(on_terminate);
}

bool install_alternate_stack()
{
    AlternateStack &alt = t_alternate_stack;
    if (alt.mapping)
        return true;

    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        void *low = nullptr;
        size_t size = 0;
        if (pthread_attr_getstack(&attr, &low, &size) == 0)
            t_stack_low = reinterpret_cast<uintptr_t>(low);
        pthread_attr_destroy(&attr);
    }

    size_t guard = page_size();
    size_t total = ALT_STACK_SIZE + guard;
    void *mapping = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapping == MAP_FAILED)
        return false;
    mprotect(mapping, guard, PROT_NONE); // an overflow of the crash path itself faults, not corrupts

    stack_t stack{};
    stack.ss_sp = static_cast<char *>(mapping) + guard;
    stack.ss_size = ALT_STACK_SIZE;
    stack_t previous{};
    if (sigaltstack(&stack, &previous) != 0) {
        munmap(mapping, total);
        return false;
    }
    alt.mapping = mapping;
    alt.mapping_size = total;
    alt.previous = previous;
    return true;
}

bool run_fault_guarded(void (*fn)(void *), void *arg)
{
    sigjmp_buf env;
    sigjmp_buf *const outer = t_guard;
    if (sigsetjmp(env, 1) != 0) {
        t_guard = outer;
        return false;
    }
    t_guard = &env;
    fn(arg);
    t_guard = outer;
    return true;
}

int parse_tracer_pid(const char *status_text)
{
    static const char key[] = "TracerPid:";
    const char *p = status_text ? std::strstr(status_text, key) : nullptr;
    if (!p)
        return 0;
    p += sizeof(key) - 1;
    while (*p == ' ' || *p == '\t')
        ++p;
    int pid = 0;
    while (*p >= '0' && *p <= '9' && pid < 100000000)
        pid = pid * 10 + (*p++ - '0');
    return pid;
}

bool debugger_present()
{
    // No allocation: this runs first thing in the crash path.
    int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buffer[4096];
    size_t used = 0;
    for (;;) {
        ssize_t n = ::read(fd, buffer + used, sizeof(buffer) - 1 - used);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        used += static_cast<size_t>(n);
        if (used == sizeof(buffer) - 1)
            break;
    }
    ::close(fd);
    buffer[used] = '\0';
    return parse_tracer_pid(buffer) != 0;
}

void arm_watchdog(unsigned seconds, int exit_code)
{
    g_watchdog_exit_code.store(exit_code);
    struct sigaction sa{};
    sa.sa_handler = on_watchdog;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGALRM, &sa, nullptr);
    sigset_t alarm_only;
    sigemptyset(&alarm_only);
    sigaddset(&alarm_only, SIGALRM);
    pthread_sigmask(SIG_UNBLOCK, &alarm_only, nullptr);
    alarm(seconds);
}

void end_process(int exit_code)
{
    std::fflush(nullptr);
    _exit(exit_code);
}

void write_standard_error(const char *text, size_t size)
{
    write_all(2, text, size);
}

uint32_t current_thread_id()
{
    return static_cast<uint32_t>(::syscall(SYS_gettid));
}

bool thread_exists(uint32_t id)
{
    // Signal 0 only checks; the kernel takes a thread id where it wants a
    // process id. EPERM: it exists but belongs to somebody else.
    if (id == 0 || id > static_cast<uint32_t>(INT32_MAX))
        return false;
    const int saved = errno;
    const bool exists = ::kill(static_cast<pid_t>(id), 0) == 0 || errno == EPERM;
    errno = saved;
    return exists;
}

void sleep_seconds(double seconds)
{
    if (seconds <= 0)
        return;
    timespec left{};
    left.tv_sec = static_cast<time_t>(seconds);
    left.tv_nsec = static_cast<long>((seconds - static_cast<double>(left.tv_sec)) * 1e9);
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

} // namespace vko::platform

namespace vko::platform {

namespace {

constexpr int QUIT_SIGNALS[] = {SIGTERM, SIGINT, SIGHUP};

// Lock-free, so that the handlers may touch them.
std::atomic<int> quit_requests{0};
std::atomic<bool> quit_taken{false};
std::atomic<QuitWaitHandler> quit_wait_handler{nullptr};

// Set once by install_quit_signals, before any handler can run.
pid_t quit_thread = 0;
int quit_tick_signal = 0;
timer_t quit_timer{};
bool quit_timer_made = false;

// The request may arrive on any thread; whoever runs the scripts is told on
// its own thread, where it may touch them.
void send_quit_tick()
{
    ::syscall(SYS_tgkill, ::getpid(), quit_thread, quit_tick_signal);
}

void set_quit_timer(time_t seconds)
{
    if (!quit_timer_made)
        return;
    itimerspec every{};
    every.it_value.tv_sec = seconds;
    every.it_interval.tv_sec = seconds;
    timer_settime(quit_timer, 0, &every, nullptr);
}

void on_quit_signal(int)
{
    const int saved = errno;
    quit_requests.fetch_add(1);
    quit_taken.store(false);
    set_quit_timer(1);
    send_quit_tick();
    errno = saved;
}

void on_quit_tick(int)
{
    const int saved = errno;
    const int requests = quit_requests.load();
    if (requests > 0 && !quit_taken.load()) {
        if (QuitWaitHandler handler = quit_wait_handler.load())
            handler(requests);
    }
    errno = saved;
}

void make_quit_timer()
{
    sigevent event{};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = quit_tick_signal;
    event._sigev_un._tid = quit_thread;
    quit_timer_made = timer_create(CLOCK_MONOTONIC, &event, &quit_timer) == 0;
}

} // namespace

void install_quit_signals()
{
    static std::atomic<bool> installed{false};
    if (installed.exchange(true))
        return;
    quit_thread = static_cast<pid_t>(current_thread_id());
    // A real-time signal of its own: the system never sends it, and ticks
    // are queued rather than merged.
    quit_tick_signal = SIGRTMIN + 1;
    make_quit_timer();

    struct sigaction tick {};
    tick.sa_handler = &on_quit_tick;
    sigemptyset(&tick.sa_mask);
    tick.sa_flags = SA_RESTART;   // a tick must not disturb what the thread waits for
    sigaction(quit_tick_signal, &tick, nullptr);

    struct sigaction action {};
    action.sa_handler = &on_quit_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;   // no restart: a sleep ends early and the loop looks at the flag
    for (int signal : QUIT_SIGNALS)
        sigaction(signal, &action, nullptr);
}

bool quit_signal_received() { return quit_requests.load() != 0; }

bool quit_signal_waiting() { return quit_requests.load() != 0 && !quit_taken.load(); }

void acknowledge_quit_signal()
{
    quit_taken.store(true);
    set_quit_timer(0);
}

void set_quit_wait_handler(QuitWaitHandler handler) { quit_wait_handler.store(handler); }

void sleep_unless_quit(int32_t milliseconds)
{
    if (milliseconds <= 0)
        return;
    timespec remaining{milliseconds / 1000, static_cast<long>(milliseconds % 1000) * 1000000L};
    // A signal cuts the sleep short; the rest is slept so that the caller's
    // frame keeps its length, unless a quit request waits: no sleep, however
    // long, holds a run that quits. A waiting request signals this thread
    // once a second, so one that came just before the sleep still ends it.
    while (!quit_signal_waiting() && clock_nanosleep(CLOCK_MONOTONIC, 0, &remaining, &remaining) == EINTR) {
    }
}

void ignore_broken_pipes()
{
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
}

} // namespace vko::platform
