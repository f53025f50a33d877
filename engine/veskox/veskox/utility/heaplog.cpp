/*
 * Formats the heap's messages into fixed stack buffers and sends them to a log channel or straight
 * to standard error. heap_printf chooses between the two by the shared flag, while
 * heap_channel_printf goes to the channel whatever the flag says. The break and fatal calls end
 * the chain: one traps into an attached debugger, the other writes its text and aborts.
 */
#include "veskox/utility/heaplog.h"

#include "veskox/utility/debugstream.h"

#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace vko {

std::atomic<bool> heap_log_enabled{false};

namespace {

// Room for 1023 characters and the terminating zero; vsnprintf cuts longer messages.
constexpr size_t MESSAGE_SIZE = 1024;

std::ostream &channel_stream(HeapChannel channel)
{
    switch (channel) {
    case HeapChannel::INF:
        return INF;
    case HeapChannel::WRN:
        return WRN;
    case HeapChannel::ERR:
        // Leaves the switch for the return below, so a value outside the enumeration also goes to
        // ERR.
        break;
    }
    return ERR;
}

void write_channel(HeapChannel channel, const char *text)
{
    std::ostream &stream = channel_stream(channel);
    stream << text;
    stream.flush();
}

void write_stderr(const char *text)
{
    size_t length = std::strlen(text);
    while (length > 0) {
        // A write may take only part of the text, so the loop goes on with the rest and gives up
        // on an error or no progress.
        ssize_t n = ::write(STDERR_FILENO, text, length);
        if (n <= 0)
            return;
        text += n;
        length -= static_cast<size_t>(n);
    }
}

// A tracer is attached when /proc/self/status names one.
bool debugger_attached()
{
    int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buffer[4096];
    ssize_t n = ::read(fd, buffer, sizeof(buffer) - 1);
    ::close(fd);
    if (n <= 0)
        return false;
    // The read left one byte free for this zero, which strstr needs to stop.
    buffer[n] = '\0';
    const char *tracer = std::strstr(buffer, "TracerPid:");
    if (!tracer)
        return false;
    tracer += std::strlen("TracerPid:");
    while (*tracer == ' ' || *tracer == '\t')
        ++tracer;
    // The field is 0 without a tracer, and a real process number has no leading zero, so the first
    // digit decides.
    return *tracer >= '1' && *tracer <= '9';
}

} // namespace

void heap_printf(HeapChannel channel, const char *format, ...)
{
    char text[MESSAGE_SIZE];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    if (heap_log_enabled.load(std::memory_order_relaxed))
        write_channel(channel, text);
    else
        heap_debugger_output(text);
}

void heap_channel_printf(HeapChannel channel, const char *format, ...)
{
    char text[MESSAGE_SIZE];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    write_channel(channel, text);
}

void heap_debugger_output(const char *text)
{
    write_stderr(text);
}

void heap_debugger_output_printf(const char *format, ...)
{
    char text[MESSAGE_SIZE];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    heap_debugger_output(text);
}

void heap_debugger_break()
{
    // With no debugger to take it, SIGTRAP would by default kill the process.
    if (debugger_attached())
        std::raise(SIGTRAP);
}

void heap_fatal(const char *text)
{
    write_stderr(text);
    std::abort();
}

} // namespace vko
