#include "platform/osversion.h"

#include <cstdlib>
#include <cstring>
#include <sys/utsname.h>

namespace vko::platform {

namespace {

// The leading number of the text, and the position behind it and one
// separator.
int next_number(const char *&text)
{
    char *end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end == text)
        return 0;
    text = *end == '.' ? end + 1 : end;
    return static_cast<int>(value);
}

} // namespace

bool os_version(OsVersion &out)
{
    out = OsVersion();
    utsname name{};
    if (::uname(&name) != 0)
        return false;
    const char *release = name.release;
    out.major = next_number(release);
    out.minor = next_number(release);
    out.build = next_number(release);
    out.service_pack = name.version;
    const std::string machine = name.machine;
    out.bits = machine.find("64") != std::string::npos ? 64 : 32;
    return true;
}

} // namespace vko::platform
