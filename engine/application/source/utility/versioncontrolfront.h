#pragma once

// The application's version-control front: made during initialisation,
// before the resource databases, around the svn client; it lives until the
// application is torn down. Application:revision and Application:log
// answer through it.

#include "veskox/config/versioncontrolsystem.h"

#include <memory>
#include <string>

namespace vko {

// The front around a client that runs "svn", published as the instance.
std::unique_ptr<VersionControlSystem> create_version_control_front();

// Application:revision(path): the working copy's revision of the path,
// empty when the client knows none.
std::string application_revision(const std::string &path);

// Application:log(path, from, to): the client's log of the revision range,
// empty when it fails or a revision is neither a number nor a keyword.
std::string application_log(const std::string &path, const std::string &from, const std::string &to);

} // namespace vko
