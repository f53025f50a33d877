#pragma once

// A real repository of the svn client in a scratch directory, reached by a
// file:// address, and helpers that drive the client directly to set up what
// a test needs (commits of other users, locks of other working copies).

#include "tests/support/tempdir.h"

#include "platform/process.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace vko::testing {

// Runs the client (or svnadmin) and answers its standard output; a failure
// fails the test that asked.
inline std::string svn_run(const std::vector<std::string> &argv)
{
    platform::ProcessOptions options;
    options.extra_env = {"LC_ALL=C.UTF-8"};
    const platform::ProcessResult result = platform::run_capture(argv, options);
    std::string line;
    for (const std::string &argument : argv)
        line += argument + " ";
    EXPECT_EQ(result.exit_code, 0) << line << "\n" << result.err;
    return result.out;
}

class SvnRepository {
public:
    SvnRepository()
    {
        svn_run({"svnadmin", "create", _dir / "repository"});
        _url = "file://" + _dir / "repository";
    }

    const std::string &url() const { return _url; }

    // A working copy of the repository's root in the directory (made when missing).
    void check_out(const std::string &directory) const
    {
        svn_run({"svn", "checkout", "-q", "--non-interactive", _url, directory});
    }

    // Every later commit fails with the hook's message on standard error.
    void refuse_commits() const
    {
        const std::string hook = _dir / "repository/hooks/pre-commit";
        std::ofstream(hook) << "#!/bin/sh\necho 'commits are closed' >&2\nexit 1\n";
        ::chmod(hook.c_str(), 0755);
    }

    // The changed paths of the newest revision, one a line as "A /path".
    std::string changed_paths() const
    {
        const std::string log = svn_run({"svn", "log", "-v", "-q", "-r", "HEAD", _url});
        std::string paths;
        size_t start = 0;
        while (start < log.size()) {
            size_t end = log.find('\n', start);
            if (end == std::string::npos)
                end = log.size();
            const std::string line = log.substr(start, end - start);
            if (line.rfind("   ", 0) == 0)
                paths += line.substr(3) + "\n";
            start = end + 1;
        }
        return paths;
    }

    // The message of the newest revision as the client lists it.
    std::string last_message() const
    {
        return svn_run({"svn", "propget", "--revprop", "-r", "HEAD", "svn:log", _url});
    }

private:
    TempDir _dir;
    std::string _url;
};

} // namespace vko::testing
