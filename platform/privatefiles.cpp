/*
 * Puts a text into a file made with mode 0600, either at a fixed path or under a fresh name that
 * mkstemp writes back into the caller's string; both ways hand the open descriptor to write_whole.
 */
#include "platform/privatefiles.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace vko::platform {

namespace {

bool write_whole(int fd, const char *text)
{
    size_t left = std::strlen(text);
    // write may take only part of the text, so the loop goes on from there.
    while (left > 0) {
        const ssize_t written = ::write(fd, text, left);
        if (written <= 0)
            return false;
        text += written;
        left -= static_cast<size_t>(written);
    }
    return true;
}

} // namespace

bool write_private_file(const std::string &path, const char *text)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    write_whole(fd, text);
    ::close(fd);
    return true;
}

bool write_new_private_file(std::string &name, const char *text)
{
    const int fd = ::mkstemp(name.data());
    if (fd < 0)
        return false;
    write_whole(fd, text);
    ::close(fd);
    return true;
}

} // namespace vko::platform
