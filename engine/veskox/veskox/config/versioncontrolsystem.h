#pragma once

// Version control as the database's commit and revert reach it: one
// abstract interface, and a process-wide instance that owns the client the
// application chose and forwards every operation to it. Paths are in
// operating-system form, made by the caller. The integer answers are the
// client's exit code, which is 0 whenever an operation returns: a failing
// command raises (a std::runtime_error, which the database reports).

#include "veskox/utility/singleton.h"

#include <memory>
#include <string>
#include <vector>

namespace vko {

// Paths in the order the operation is to take them.
using PathList = std::vector<std::string>;

class VersionControlSystemInterface {
public:
    virtual ~VersionControlSystemInterface();
    virtual int lock(const PathList &paths) = 0;
    virtual bool is_locked(const PathList &paths) = 0;
    virtual bool is_conflicted(const PathList &paths) = 0;
    virtual int unlock(const PathList &paths) = 0;
    virtual int update(const PathList &paths) = 0;
    virtual int commit(const PathList &paths, const std::string &message) = 0;
    virtual int revert(const PathList &paths) = 0;
    virtual int add(const PathList &paths) = 0;
    virtual int remove(const PathList &paths) = 0;
    virtual int resolve_using_mine(const PathList &paths) = 0;
    virtual std::string revision(const std::string &path) = 0;
    virtual std::string log(const std::string &path, const std::string &from, const std::string &to) = 0;
    virtual bool is_versioned(const std::string &path) = 0;
    virtual std::string url(const std::string &path) = 0;
};

class VersionControlSystem : public VersionControlSystemInterface, public Singleton<VersionControlSystem> {
public:
    // Publishes itself as the instance.
    explicit VersionControlSystem(std::unique_ptr<VersionControlSystemInterface> implementation);
    ~VersionControlSystem() override;

    // The instance; raises ErrorWithCStack when the application made
    // none, so that the callers' reporting of failed commands covers it.
    static VersionControlSystem &current();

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
    std::unique_ptr<VersionControlSystemInterface> _implementation;
};

} // namespace vko
