#pragma once

// The version-control client the application runs: the Subversion command
// line, started with an argument vector (never a shell) so that paths reach
// it as they are. So far it answers what the application asks at run time
// (a path's revision, log, versioned state and address); the file
// operations the databases commit through raise until they are written.

#include "veskox/config/versioncontrolsystem.h"

#include <string>

namespace vko {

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
