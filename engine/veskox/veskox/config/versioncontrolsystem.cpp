/*
 * Passes each version control operation unchanged to the client object given at construction, and
 * keeps the wrapper reachable process-wide while it lives. Code in need of version control calls
 * current() and then an operation on the reference it gets; the client's answer or exception comes
 * back as it is. The client pointer is used without a check, so the wrapper must be built with a
 * non-null one.
 */
#include "veskox/config/versioncontrolsystem.h"

#include "veskox/utility/error.h"

#include <utility>

namespace vko {

// Being virtual, it lets a unique_ptr to the interface destroy the concrete client behind it.
VersionControlSystemInterface::~VersionControlSystemInterface() = default;

VersionControlSystem::VersionControlSystem(std::unique_ptr<VersionControlSystemInterface> implementation)
    : _implementation(std::move(implementation))
{
    // Comes after the member is initialised, so whoever finds the instance can already reach its
    // client.
    publish_instance();
}

VersionControlSystem::~VersionControlSystem()
{
    // Callers stop finding it before the client goes.
    withdraw_instance();
}

VersionControlSystem &VersionControlSystem::current()
{
    // Null before an instance is made and again after it is withdrawn; the check keeps that from
    // being dereferenced.
    VersionControlSystem *system = instance();
    if (system == nullptr)
        throw ErrorWithCStack("No version control system");
    return *system;
}

int VersionControlSystem::lock(const PathList &paths) { return _implementation->lock(paths); }
bool VersionControlSystem::is_locked(const PathList &paths) { return _implementation->is_locked(paths); }
bool VersionControlSystem::is_conflicted(const PathList &paths) { return _implementation->is_conflicted(paths); }
int VersionControlSystem::unlock(const PathList &paths) { return _implementation->unlock(paths); }
int VersionControlSystem::update(const PathList &paths) { return _implementation->update(paths); }

int VersionControlSystem::commit(const PathList &paths, const std::string &message)
{
    return _implementation->commit(paths, message);
}

int VersionControlSystem::revert(const PathList &paths) { return _implementation->revert(paths); }
int VersionControlSystem::add(const PathList &paths) { return _implementation->add(paths); }
int VersionControlSystem::remove(const PathList &paths) { return _implementation->remove(paths); }

int VersionControlSystem::resolve_using_mine(const PathList &paths)
{
    return _implementation->resolve_using_mine(paths);
}

std::string VersionControlSystem::revision(const std::string &path) { return _implementation->revision(path); }

std::string VersionControlSystem::log(const std::string &path, const std::string &from, const std::string &to)
{
    return _implementation->log(path, from, to);
}

bool VersionControlSystem::is_versioned(const std::string &path) { return _implementation->is_versioned(path); }
std::string VersionControlSystem::url(const std::string &path) { return _implementation->url(path); }

} // namespace vko
