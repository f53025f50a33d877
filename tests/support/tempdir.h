/*
 * Makes a uniquely named directory under TMPDIR, or under /tmp when that is unset or empty, and
 * removes it when the object dies. File helpers take paths relative to it.
 */
#pragma once

// A scratch directory for one test, removed with everything in it.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace vko::testing {

class TempDir {
public:
    TempDir()
    {
        const char *base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/vko-test-XXXXXX";
        // mkdtemp replaces the six X's in place, so pattern holds the real name afterwards.
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("cannot create a scratch directory");
        _path = pattern;
    }
    ~TempDir()
    {
        // Collecting the error keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(_path, ignored);
    }
    // A copy would share the path, and the first one destroyed would delete the other's files.
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    // The directory with a final '/'.
    std::string path() const { return _path + "/"; }
    std::string operator/(const std::string &relative) const { return path() + relative; }

    // Writes a file, creating its directories.
    void write(const std::string &relative, const std::string &content) const
    {
        std::filesystem::path p(path() + relative);
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    }

    // A missing file reads as an empty string; exists tells the two apart.
    std::string read(const std::string &relative) const
    {
        std::ifstream in(path() + relative, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    bool exists(const std::string &relative) const { return std::filesystem::exists(path() + relative); }

private:
    std::string _path;
};

} // namespace vko::testing
