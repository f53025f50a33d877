#include "settings/appenv.h"

#include "veskox/crash/crashinfo.h"
#include "veskox/utility/error.h"

namespace {

// A path text with a trailing '/' unless it is empty or ends in either
// separator already.
std::string with_separator(const std::string &directory)
{
    if (directory.empty() || directory.back() == '/' || directory.back() == '\\')
        return directory;
    return directory + '/';
}

} // namespace

AppEnv::AppEnv()
{
    // A Windows build would take the first two numbers from the executable's
    // version resource; executables here carry none, so the default stands.
    version = "0.0." + version_build + "." + version_patch;
    vko::CrashInfoTable::set("Application version", version);
}

const std::string &AppEnv::argument(uint32_t index) const
{
    if (index >= arguments.size())
        throw vko::ErrorWithCStack("[AppEnv] Argument index exceeds vector size");
    return arguments[index];
}

void AppEnv::set_executable_path(const std::string &path)
{
    executable_path = path;
    const size_t last = path.find_last_of("/\\");
    executable_directory = last == std::string::npos ? std::string() : path.substr(0, last + 1);
    executable_name = path.substr(executable_directory.size());
}

void AppEnv::set_start_directory(const std::string &directory)
{
    start_directory = with_separator(directory);
}

void AppEnv::set_user_directory(const std::string &directory)
{
    user_directory = with_separator(directory);
}
