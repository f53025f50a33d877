#include "crashreceivers.h"

#include "startup.h"

#include "crashlog.h"
#include "settings/appenv.h"

#include "veskox/utility/system.h"

#include "platform/privatefiles.h"
#include "platform/process.h"
#include "platform/system.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace vko::startup {

namespace {

// The name mkstemp makes of "crashXXXXXX".
constexpr char CRASH_FILE_PREFIX[] = "crash";
constexpr size_t CRASH_FILE_UNIQUE = 6;

std::string temporary_directory()
{
    const std::optional<std::string> dir = platform::environment_variable("TMPDIR");
    std::string path = dir && !dir->empty() ? *dir : "/tmp";
    if (path.back() != '/')
        path += '/';
    return path;
}

// The last crash's text alone, beside the crash log: the executable's
// folder may be the install tree, which is not the server's to write. The
// name is fixed, so a link found there is not followed.
void write_last_crash(const std::string &log, const char *crash_text)
{
    const size_t slash = log.rfind('/');
    const std::string folder = slash == std::string::npos ? temporary_directory() : log.substr(0, slash + 1);
    const std::string path = folder + entry_state().crash_file_name;
    platform::write_private_file(path, crash_text);
}

bool relaunches()
{
    return !entry_state().no_relaunch && AppEnv::instance()->relaunch_and_recover;
}

} // namespace

bool is_temporary_crash_file(const std::string &path)
{
    const std::string directory = temporary_directory();
    const size_t prefix = sizeof(CRASH_FILE_PREFIX) - 1;
    if (path.size() != directory.size() + prefix + CRASH_FILE_UNIQUE ||
        path.compare(0, directory.size(), directory) != 0 ||
        path.compare(directory.size(), prefix, CRASH_FILE_PREFIX) != 0)
        return false;
    for (size_t i = directory.size() + prefix; i < path.size(); ++i)
        if (!std::isalnum(static_cast<unsigned char>(path[i])))
            return false;
    return true;
}

void register_crash_receivers()
{
    CrashHandler::add_log_callback(&write_crash_logs);
    CrashHandler::add_dump_callback(&write_minidump);
    CrashHandler::add_termination_callback(&restart_after_crash);
}

void write_crash_logs(const char *crash_text)
{
    std::string name = temporary_directory() + CRASH_FILE_PREFIX + std::string(CRASH_FILE_UNIQUE, 'X');
    if (!platform::write_new_private_file(name, crash_text))
        return;
    entry_state().crash_file_path = name;

    const std::string log = crash_log_path();
    if (log.empty())
        return;
    // Without a relaunch nobody reports the temporary file: once the log
    // holds the text it would only pile up.
    if (append_crash_log_block(log, crash_text, "\n\n") && !relaunches()) {
        std::remove(name.c_str());
        entry_state().crash_file_path.clear();
    }
    write_last_crash(log, crash_text);
}

void write_minidump(const ExceptionPointers *) {}

std::vector<std::string> relaunch_arguments()
{
    std::vector<std::string> argv{AppEnv::instance()->executable_path};
    if (entry_state().media_center)
        argv.emplace_back("-mce");
    argv.emplace_back("-crash");
    if (!entry_state().crash_file_path.empty())
        argv.push_back(entry_state().crash_file_path);
    return argv;
}

void restart_after_crash()
{
    if (!relaunches()) {
        AppEnv::instance()->crashed = true;
        return;
    }
    const int64_t pid = platform::spawn(relaunch_arguments());
    if (pid > 0)
        platform::release(pid);
    terminate_process(-1);
}

} // namespace vko::startup
