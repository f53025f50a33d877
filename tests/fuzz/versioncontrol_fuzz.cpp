// The version-control client's answers, read as the server reads them: a
// stand-in client program prints the input as its standard output and
// error and ends with the exit code the first byte chooses, and one of the
// operations that read an answer runs against it. Whatever the client
// says, the operation answers or raises the engine's error naming the
// command; a revision is digits or nothing, a URL is never empty.
//
// Input: one byte (operation, exit code), then standard output and
// standard error cut at the first byte 0x1E.

#include "veskox/config/subversion.h"
#include "veskox/utility/error.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

// A scratch folder holding the stand-in and what it prints, removed when
// the run ends.
struct ScratchFolder {
    ScratchFolder()
    {
        char pattern[] = "/tmp/vko-versioncontrol-fuzz-XXXXXX";
        check(mkdtemp(pattern) != nullptr);
        path = pattern;
        std::ofstream(path + "/svn") << "#!/bin/sh\ncat \"$0.out\"\ncat \"$0.err\" >&2\nexit \"$(cat \"$0.code\")\"\n";
        check(chmod((path + "/svn").c_str(), 0700) == 0);
    }
    ~ScratchFolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::string path;
};

const std::string &folder()
{
    static const ScratchFolder made;
    return made.path;
}

void write(const std::string &path, const std::string &bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

bool all_digits(const std::string &text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const std::string input(reinterpret_cast<const char *>(data + 1), size - 1);
    const size_t cut = std::min(input.find('\x1e'), input.size());
    const std::string client = folder() + "/svn";
    write(client + ".out", input.substr(0, cut));
    write(client + ".err", cut < input.size() ? input.substr(cut + 1) : std::string());
    write(client + ".code", (data[0] & 0x80) != 0 ? "1" : "0");

    vko::Subversion svn(client);
    const vko::PathList paths = {"data/a.txt"};
    try {
        switch (data[0] % 7) {
        case 0: svn.is_locked(paths); break;
        case 1: svn.is_conflicted(paths); break;
        case 2: svn.lock(paths); break;
        case 3: check(all_digits(svn.revision("data/a.txt"))); break;
        case 4: check(!svn.url("data/a.txt").empty()); break;
        case 5: svn.is_versioned("data/a.txt"); break;
        default: svn.log("data/a.txt", "1", "HEAD"); break;
        }
    } catch (const vko::ErrorWithCStack &) {
    }
    return 0;
}
