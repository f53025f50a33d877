// Crashes on purpose, one way per mode, for the crash tests:
//     vko_crash_child MODE RECORD_FILE
// The crash callbacks it registers append what they receive to RECORD_FILE.
// In the modes "console-server", "console-tool" and "console-stream" a
// console server runs, without a client, with one of the process's own, or
// with ERR handed to standard error.
//
// The sanitizers would report some of these faults before the crash handler
// sees them: the tests run this program with ASan's own signal handling off
// (ASAN_OPTIONS), and the faulting functions opt out of UBSan's checks.

#include "veskox/console/consoleserver.h"
#include "veskox/crash/crashhandler.h"
#include "veskox/crash/crashinfo.h"
#include "veskox/crash/crashthreadnames.h"
#include "veskox/utility/error.h"
#include "veskox/crash/processorinfo.h"
#include "veskox/utility/configfile.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <memory>
#include <ostream>
#include <pthread.h>
#include <stdexcept>
#include <string>
#include <unistd.h>

#define CHILD_NOINLINE __attribute__((noinline, no_sanitize("undefined")))

namespace crashchild {

const char *g_record_path = "/dev/null";

void record(const char *text)
{
    int fd = open(g_record_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    size_t size = std::strlen(text);
    while (size > 0) {
        ssize_t n = write(fd, text, size);
        if (n <= 0)
            break;
        text += n;
        size -= static_cast<size_t>(n);
    }
    close(fd);
}

void record_crash_text(const char *text)
{
    record(text);
}

// --- a console server of the process's own ---------------------------------

int g_tool = -1;   // a console tool's end, connected to the server

int connect_to(uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in.sin_port = htons(port);
    return connect(fd, reinterpret_cast<sockaddr *>(&in), sizeof(in)) == 0 ? fd : -1;
}

// Listens on a free port of loopback; with a tool, attaches it; with a
// stream, hands ERR to standard error as the program entry does.
void start_console_server(bool with_tool, bool with_stream)
{
    const std::string settings = std::string(g_record_path) + ".cfg";
    record("");   // the record file exists, so its directory does
    std::ofstream(settings) << "[all]\nconsole_server_port = 0\n";
    vko::ConfigFile::load(settings, {});
    std::remove(settings.c_str());
    // Never destroyed: the crash ends the process.
    auto *server = new vko::ConsoleServer();
    if (with_stream)
        server->add_channel_stream("ERR", std::make_unique<std::ostream>(std::cerr.rdbuf()));
    if (!with_tool)
        return;
    vko::SocketAddress address;
    if (!server->listen_address(address) || (g_tool = connect_to(uint16_t(address.port()))) < 0)
        std::exit(4);
    while (server->client_count() == 0)
        server->update();
}

// Runs after the crash text was handed over: what the tool received by then
// is appended to the record, as it came.
void record_console_tool(const char *)
{
    std::string received = "--- the console tool received:\n";
    char buffer[65536];
    for (int quiet = 0; quiet < 20;) {
        const ssize_t n = recv(g_tool, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n > 0) {
            received.append(buffer, size_t(n));
            quiet = 0;
        } else {
            ++quiet;
            usleep(10000);
        }
    }
    for (char &c : received)
        if (c == '\0')
            c = '.';   // the chunk headers; the record is text
    record(received.c_str());
}

// --- the faults -----------------------------------------------------------

CHILD_NOINLINE void fault_on_null(int *p)
{
    *static_cast<int volatile *>(p) = 42;
}

CHILD_NOINLINE int divide(int a, int b)
{
    int result;
    // Straight to the processor: UBSan would stop a division by zero in C++.
    asm volatile("cltd\n\tidivl %2" : "=a"(result) : "a"(a), "r"(b) : "edx");
    return result;
}

CHILD_NOINLINE int recurse(int depth)
{
    volatile char frame[4096];
    frame[0] = static_cast<char>(depth);
    if (depth < 0) // never: the stack runs out first
        return 0;
    return recurse(depth + 1) + frame[0];
}

CHILD_NOINLINE void throw_runtime_error()
{
    throw std::runtime_error("thread body failed: 100% of %s %n");
}

CHILD_NOINLINE void throw_out_of_memory()
{
    throw vko::OOMException("Out of memory in the test heap", 1234);
}

CHILD_NOINLINE void throw_int()
{
    throw 42;
}

// --- crash callbacks ------------------------------------------------------

void lock_callback() { record("lock\n"); }
void thread_information_callback(uint32_t, std::ostream &stream)
{
    record("thread information\n");
    stream << "thread information line\n";
}
void information_a(std::ostream &stream)
{
    record("information a\n");
    stream << "information a line\n";
}
void information_b_throws(std::ostream &)
{
    record("information b throws\n");
    throw std::runtime_error("information b");
}
void information_c(std::ostream &) { record("information c\n"); }
void log_a_throws(const char *)
{
    record("log a throws\n");
    throw std::runtime_error("log a");
}
void log_b(const char *) { record("log b\n"); }
void log_faults(const char *)
{
    record("log faults\n");
    fault_on_null(nullptr);
}
void dump_callback(const vko::ExceptionPointers *exception)
{
    record(exception && exception->code == 0xC0000005 ? "dump access violation\n" : "dump other\n");
}
void termination_a_throws()
{
    record("termination a throws\n");
    throw 7;
}
void termination_b() { record("termination b\n"); }

// --- threads --------------------------------------------------------------

using Body = void (*)();

struct ThreadStart {
    const char *name;
    Body body;
};

CHILD_NOINLINE uint32_t thread_body(void *argument)
{
    auto *start = static_cast<ThreadStart *>(argument);
    vko::set_crash_thread_name(start->name);
    start->body();
    return 0;
}

CHILD_NOINLINE void *thread_start(void *argument)
{
    vko::run_with_crash_filter(thread_body, argument);
    return nullptr;
}

void run_on_thread(const char *name, Body body)
{
    static ThreadStart start;
    start = {name, body};
    pthread_t thread;
    if (pthread_create(&thread, nullptr, thread_start, &start) != 0)
        std::exit(3);
    pthread_join(thread, nullptr);
}

void null_on_thread() { fault_on_null(nullptr); }
void runtime_error_on_thread() { throw_runtime_error(); }
void int_on_thread() { throw_int(); }
void overflow_on_thread() { recurse(0); }

} // namespace crashchild

int main(int argc, char **argv)
{
    using namespace crashchild;
    if (argc < 2)
        return 2;
    const std::string mode = argv[1];
    if (argc > 2)
        g_record_path = argv[2];

    if (mode == "bare") {
        // Neither thread lines nor information: the text ends with the stack.
        vko::CrashHandler::remove_information_callback(vko::CrashHandler::write_system_information);
    } else {
        vko::install_crash_thread_names();
        vko::set_crash_thread_name("Main");
        vko::ProcessorInfo::instance();
        vko::CrashInfoTable::set("Crash test", "");
    }

    if (mode == "callbacks") {
        vko::CrashHandler::add_lock_callback(lock_callback);
        vko::CrashHandler::add_lock_callback(lock_callback);
        vko::CrashHandler::add_thread_information_callback(thread_information_callback);
        vko::CrashHandler::add_information_callback(information_a);
        vko::CrashHandler::add_information_callback(information_b_throws);
        vko::CrashHandler::add_information_callback(information_c);
        vko::CrashHandler::add_log_callback(log_a_throws);
        vko::CrashHandler::add_log_callback(log_b);
        vko::CrashHandler::add_log_callback(log_b);
        vko::CrashHandler::add_dump_callback(dump_callback);
        vko::CrashHandler::add_termination_callback(termination_a_throws);
        vko::CrashHandler::add_termination_callback(termination_b);
        fault_on_null(nullptr);
    } else if (mode == "fault-in-callback") {
        vko::CrashHandler::add_log_callback(log_faults);
        vko::CrashHandler::add_log_callback(log_b);
        fault_on_null(nullptr);
    } else {
        vko::CrashHandler::add_log_callback(record_crash_text);
    }
    if (mode == "console-server" || mode == "console-tool" || mode == "console-stream") {
        start_console_server(mode == "console-tool", mode == "console-stream");
        if (mode == "console-tool")
            vko::CrashHandler::add_log_callback(record_console_tool);
        throw_runtime_error();
    }

    if (mode == "bare")
        fault_on_null(nullptr);
    else if (mode == "null-thread")
        run_on_thread("vkoCrashTest", null_on_thread);
    else if (mode == "runtime-error-thread")
        run_on_thread("vkoCrashTest", runtime_error_on_thread);
    else if (mode == "int-thread")
        run_on_thread("", int_on_thread);
    else if (mode == "overflow-thread")
        run_on_thread("vkoDeep", overflow_on_thread);
    else if (mode == "oom")
        throw_out_of_memory();
    else if (mode == "divide")
        return divide(1, argc - 3);
    else if (mode == "abort")
        std::abort();
    else if (mode == "terminate")
        std::terminate();
    return 0;
}
