#pragma once

// The process's virtual file system over one scratch directory, mounted as
// the running program mounts its data: read through the search list,
// written through the write list.

#include "tests/support/tempdir.h"
#include "veskox/files/diskfilesystem.h"
#include "veskox/files/priorityfilesystem.h"
#include "veskox/files/virtualfilesystem.h"

#include <chrono>
#include <filesystem>
#include <string>

namespace vko::testing {

class DiskVFS {
public:
    DiskVFS()
    {
        auto *root = new PriorityFileSystem();
        root->mount("/", new DiskFileSystem(dir.path()), 400, PriorityFileSystem::SEARCH_LIST, true);
        root->mount("/", new DiskFileSystem(dir.path()), 200, PriorityFileSystem::WRITE_LIST, true);
        vfs.set_root(root, true);
    }

    // Moves the file's last write to this many seconds from now.
    void set_age(const std::string &relative, int seconds_from_now) const
    {
        std::filesystem::last_write_time(dir / relative, std::filesystem::file_time_type::clock::now() +
                                                             std::chrono::seconds(seconds_from_now));
    }

    TempDir dir;
    VirtualFileSystem vfs;
};

} // namespace vko::testing
