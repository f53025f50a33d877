/*
 * Formats heap messages into stack buffers and sends them to a log channel's stream or to the
 * platform's debugger output. heap_printf picks between the two by heap_log_enabled at each call;
 * heap_channel_printf and the debugger functions do not look at the flag. An unexpected block is
 * reported first and then breaks, while a fatal error bypasses both routes and goes to stderr.
 */
#include "veskox/memory/heaplog.h"

#include "veskox/utility/debugstream.h"
#include "platform/debugoutput.h"
#include "platform/signals.h"

#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace vko {

std::atomic<bool> heap_log_enabled{false};

namespace {

constexpr size_t MESSAGE_SIZE = 1024;

std::ostream &channel_stream(HeapChannel channel)
{
    switch (channel) {
    case HeapChannel::INF:
        return INF;
    case HeapChannel::WRN:
        return WRN;
    case HeapChannel::ERR:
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

} // namespace

void heap_printf(HeapChannel channel, const char *format, ...)
{
    char text[MESSAGE_SIZE];
    va_list args;
    va_start(args, format);
    // vsnprintf keeps at most 1023 characters and the terminator, so a longer message is cut and
    // loses its final newline.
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
    platform::debugger_output(text);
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

void heap_report_unexpected_block(int kind)
{
    heap_printf(HeapChannel::WRN, "[Heap] unexpected block type %d\n", kind);
    heap_debugger_break();
}

void heap_debugger_break()
{
    // SIGTRAP ends a process by default, so it is raised only when a debugger is there to catch
    // it.
    if (platform::debugger_present())
        std::raise(SIGTRAP);
}

void heap_fatal(const char *text)
{
    std::fputs(text, stderr);
    std::fflush(stderr);
    std::abort();
}

} // namespace vko
