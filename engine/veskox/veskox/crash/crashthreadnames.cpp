#include "veskox/crash/crashthreadnames.h"

#include "platform/signals.h"
#include "veskox/crash/crashhandler.h"

#include <cstring>
#include <ostream>

namespace vko {

namespace {

// Only the crashing thread's own name is ever asked for, so a per-thread copy
// does; reading it needs no lock in the crash path.
thread_local char t_name[128];
thread_local uint32_t t_name_thread_id;

void write_current_thread(uint32_t thread_id, std::ostream &stream)
{
    const char *name = thread_id == t_name_thread_id ? t_name : "";
    if (name[0] == '\0')
        name = "<Unknown>";
    else if (std::strncmp(name, "vko", 3) == 0)
        name += 3;
    stream << "Current thread: " << name << "\n" << std::flush;
}

} // namespace

void set_crash_thread_name(const char *name)
{
    std::strncpy(t_name, name ? name : "", sizeof(t_name) - 1);
    t_name_thread_id = platform::current_thread_id();
}

void install_crash_thread_names()
{
    CrashHandler::add_thread_information_callback(write_current_thread);
    CrashHandler::set_thread_manager_exists(true);
}

} // namespace vko
