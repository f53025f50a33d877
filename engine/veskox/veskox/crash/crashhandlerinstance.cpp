// The process's crash handler, installed before main like the
// unhandled-exception filter it stands for. Programs link this file through
// the symbol below (engine/veskox/CMakeLists.txt); fuzz binaries leave it
// out, so that the sanitizers and the fuzzer see a fault themselves.

#include "veskox/crash/crashhandler.h"

extern "C" const char vko_crash_handler_installed = 0;

namespace vko {
namespace {
CrashHandler g_crash_handler;
} // namespace
} // namespace vko
