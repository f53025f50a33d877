/*
 * Picks a per-user directory by trying the environment's path first and a /tmp path second,
 * creating each if needed and then checking what is there.
 */
#include "platform/runtimedir.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace vko::platform {

namespace {

bool private_directory(const std::string &path)
{
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return false;
    struct stat st{};
    // lstat does not follow links, so a symbolic link fails S_ISDIR even when its target would
    // pass.
    if (lstat(path.c_str(), &st) != 0)
        return false;
    return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

} // namespace

std::string runtime_directory()
{
    if (const char *runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/') {
        std::string path = std::string(runtime) + "/corvalen";
        if (private_directory(path))
            return path;
    }
    std::string path = "/tmp/corvalen-" + std::to_string(geteuid());
    return private_directory(path) ? path : std::string();
}

} // namespace vko::platform
