/*
 * Checks two functions that depend on their arguments alone, each against a table of cases: the
 * mapping of a signal, its si_code and the stack-guard flag to a Windows exception code, and the
 * reading of TracerPid from a status text. No signal is raised and no handler is installed.
 */
#include "platform/signals.h"

#include <gtest/gtest.h>

#include <csignal>

namespace {

TEST(FaultSignals, MapToTheWindowsExceptionCodes)
{
    struct Case {
        int signal, code;
        bool in_guard;
        uint32_t expected;
    } cases[] = {
        {SIGSEGV, SEGV_MAPERR, false, 0xC0000005}, {SIGSEGV, SEGV_ACCERR, true, 0xC00000FD},
        {SIGBUS, BUS_ADRALN, false, 0x80000002},   {SIGBUS, BUS_ADRERR, false, 0xC0000006},
        {SIGFPE, FPE_INTDIV, false, 0xC0000094},   {SIGFPE, FPE_INTOVF, false, 0xC0000095},
        {SIGFPE, FPE_FLTDIV, false, 0xC000008E},   {SIGFPE, FPE_FLTOVF, false, 0xC0000091},
        {SIGFPE, FPE_FLTUND, false, 0xC0000093},   {SIGFPE, FPE_FLTRES, false, 0xC000008F},
        {SIGFPE, FPE_FLTINV, false, 0xC0000090},   {SIGFPE, FPE_FLTSUB, false, 0xC000008C},
        {SIGFPE, 0, false, 0xC00002B4},            {SIGILL, ILL_ILLOPC, false, 0xC000001D},
        {SIGILL, ILL_PRVOPC, false, 0xC0000096},   {SIGTRAP, TRAP_BRKPT, false, 0x80000003},
        {SIGTRAP, TRAP_TRACE, false, 0x80000004},  {SIGABRT, SI_TKILL, false, 0x40000015},
    };
    // The streamed signal and code name the failing row, since the loop goes on after a mismatch.
    for (const Case &c : cases)
        EXPECT_EQ(vko::platform::exception_code_for(c.signal, c.code, c.in_guard), c.expected)
            << c.signal << "/" << c.code;
}

TEST(FaultSignals, TracerPidIsReadFromTheStatusText)
{
    struct Case {
        const char *text;
        int expected;
    } cases[] = {
        {"Name:\tx\nTracerPid:\t0\nUid:\t0\n", 0},
        {"Name:\tgdb-child\nTracerPid:\t4711\n", 4711},
        {"TracerPid: 12", 12},
        {"Name:\tx\n", 0},
        {"", 0},
    };
    // The third text ends without a newline and the last two hold no TracerPid line, so neither a
    // closing line end nor the field itself may be relied on.
    for (const Case &c : cases)
        EXPECT_EQ(vko::platform::parse_tracer_pid(c.text), c.expected) << c.text;
    EXPECT_EQ(vko::platform::parse_tracer_pid(nullptr), 0);
}

} // namespace
