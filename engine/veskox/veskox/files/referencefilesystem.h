#pragma once

// A directory of another file system shown as a file system of its own:
// every path is prefixed with the directory and handed to the target. It is
// read-only, and means it: writes through it are refused.

#include "veskox/files/filesystem.h"

namespace vko {

class VFSReferenceFileSystem : public FileSystem {
public:
    // The target is not owned and must outlive the reference.
    VFSReferenceFileSystem(FileSystem *target, const std::string &prefix);

    // Opening for writing gives a not-open archive.
    VKO_FILE_SYSTEM_CALLS;
    int locate(const std::string &path) override;
    void refresh(const std::string &path) override;
    bool read_only_layer(const std::string &path) override;

    const std::string &prefix() const { return _prefix; }

private:
    FileSystem *_target;
    std::string _prefix;
};

} // namespace vko
