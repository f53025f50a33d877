#pragma once

// Turns a fault or an uncaught exception anywhere in the process into one
// crash text and hands it, in a fixed order, to the callbacks that other parts
// register. Faults arrive as signals (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT,
// SIGTRAP) on a per-thread alternate stack; uncaught C++ exceptions through
// std::terminate. The text keeps the Windows exception names and codes.

#include "veskox/utility/singleton.h"

#include <cstdint>
#include <exception>
#include <ostream>

namespace vko {

// What the crash handler knows of one exception.
struct ExceptionPointers {
    uint32_t code = 0;
    void *address = nullptr;         // faulting address for a signal
    int signal = 0;                  // 0 for a C++ exception
    // Registers of the crashing thread: a ucontext_t given to the signal
    // handler, or one captured by the terminate handler (still live).
    void *context = nullptr;
    bool context_from_signal = false;
    // Frames at the start of a walk from the context that belong to the
    // throw machinery (the "2 frames" of a throw statement).
    int throw_frames = 0;
    std::exception_ptr exception;    // the thrown object, for code 0xE06D7363
};

constexpr uint32_t CPP_EXCEPTION_CODE = 0xE06D7363;

class CrashHandler : public Singleton<CrashHandler> {
public:
    using LockCallback = void (*)();
    using ThreadInformationCallback = void (*)(uint32_t thread_id, std::ostream &stream);
    using InformationCallback = void (*)(std::ostream &stream);
    using LogCallback = void (*)(const char *crash_text);
    using DumpCallback = void (*)(const ExceptionPointers *exception);
    using TerminationCallback = void (*)();

    // Made by a static initialiser before main: installs the handlers and
    // adds write_system_information to the information callbacks.
    CrashHandler();
    ~CrashHandler() override;

    // Each list keeps its order and no duplicates. Once a crash has started
    // the lists are frozen and the caller blocks for good.
    static void add_lock_callback(LockCallback callback);
    static void add_thread_information_callback(ThreadInformationCallback callback);
    static void add_information_callback(InformationCallback callback);
    static void add_log_callback(LogCallback callback);
    static void add_dump_callback(DumpCallback callback);
    static void add_termination_callback(TerminationCallback callback);
    static void remove_lock_callback(LockCallback callback);
    static void remove_thread_information_callback(ThreadInformationCallback callback);
    static void remove_information_callback(InformationCallback callback);

    // 1: the crash was handled (the caller ends the process); 0: continue,
    // as with a debugger attached or a crash inside the handler itself.
    static int top_level_filter(const ExceptionPointers *exception);

    // Gives the calling thread its alternate signal stack. The thread manager
    // calls it at the start of every thread it creates (run_with_crash_filter
    // does it too); the main thread gets it from the static initialiser.
    static void install_thread_handlers();

    // The crash text lists the thread-information callbacks only while a
    // thread manager exists; it says so here when it is created and destroyed.
    static void set_thread_manager_exists(bool exists);

    // "System information:", the crash-information table and a line break.
    static void write_system_information(std::ostream &stream);

    // The call stack of the calling thread from the context (see
    // ExceptionPointers; null: the caller's frame), or "Cannot fetch
    // callstack" / the walker's error text when that fails.
    static std::string crash_callstack_text(int skip, int max_frame, void *context, bool context_from_signal);
};

// Calls fn(argument) so that any fault or uncaught exception in it is handled
// as a crash, which ends the process with exit code -1. Every thread body
// runs through it.
uint32_t run_with_crash_filter(uint32_t (*fn)(void *), void *argument);

// "[CrashHandler] " and the formatted text (cut to 5120 bytes) on ERR, and on
// standard error also while ERR goes to a console server.
void crashhandler_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));

// The text as one block, verbatim (cut to 5119 characters): to standard
// error, and to the console server's clients as an "ERR" line when it exists.
void crashhandler_printf_singleblock(const char *text);

// Flushes INF, WRN and ERR and sends what the console clients wait for,
// then, while a client is attached, sleeps.
void end_channels(float seconds);

} // namespace vko
