#pragma once

// The version-control client the application runs: the Subversion command
// line. Every operation is one child process started with an argument
// vector (never a shell), so paths and messages reach it as they are; its
// standard output and error are captured and its answers read from them in
// the client's English texts. An answer of an unexpected form is an error
// naming the command, never a guess.

#include "veskox/config/versioncontrolsystem.h"

#include <string>
#include <vector>

namespace vko {

// A command as it runs (argv) and as logs and errors show it (text).
struct CommandLine {
    std::vector<std::string> argv;
    std::string text;
};

// Writes the text on INF, runs the command and hands its streams to the
// texts given (discarded where null). Answers the exit code, negative when
// the process could not be run; with `raise`, any code but 0 raises
// "Failure executing <text>".
int execute_command(const CommandLine &command, std::string *out, std::string *err, bool raise);

// The paths in double quotes, each followed by a blank: how a path list
// shows in a command's text.
std::string quoted_list(const PathList &paths);

// Writes the paths, one a line (CR LF), to "temporary_path_list.txt" of the
// process's virtual file system, rewritten by every call, and answers that
// file's operating-system path for the client's --targets option. A path
// holding a line break would read back as two and is refused.
std::string write_targets_file(const PathList &paths);

// A revision the client may be given: a number or a keyword (HEAD, BASE,
// COMMITTED, PREV, in any case).
bool valid_revision(const std::string &revision);

class Subversion : public VersionControlSystemInterface {
public:
    static constexpr const char DEFAULT_CLIENT[] = "svn";

    // The program that starts every command line, searched on PATH.
    explicit Subversion(std::string client = DEFAULT_CLIENT);

    const std::string &client() const { return _client; }

    int lock(const PathList &paths) override;
    bool is_locked(const PathList &paths) override;
    bool is_conflicted(const PathList &paths) override;
    int unlock(const PathList &paths) override;
    int update(const PathList &paths) override;
    int commit(const PathList &paths, const std::string &message) override;
    int revert(const PathList &paths) override;
    int add(const PathList &paths) override;
    int remove(const PathList &paths) override;
    int resolve_using_mine(const PathList &paths) override;
    std::string revision(const std::string &path) override;
    std::string log(const std::string &path, const std::string &from, const std::string &to) override;
    bool is_versioned(const std::string &path) override;
    std::string url(const std::string &path) override;

private:
    std::string _client;
};

} // namespace vko
