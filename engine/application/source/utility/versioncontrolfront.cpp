/*
 * Builds the version-control object around an svn client and sends revision and log requests to
 * the current instance. The caller owns the returned object and must keep it alive, as requests
 * fail without one.
 */
#include "utility/versioncontrolfront.h"

#include "veskox/config/subversion.h"

namespace vko {

std::unique_ptr<VersionControlSystem> create_version_control_front()
{
    return std::make_unique<VersionControlSystem>(std::make_unique<Subversion>(Subversion::DEFAULT_CLIENT));
}

std::string application_revision(const std::string &path) { return VersionControlSystem::current().revision(path); }

std::string application_log(const std::string &path, const std::string &from, const std::string &to)
{
    return VersionControlSystem::current().log(path, from, to);
}

} // namespace vko
