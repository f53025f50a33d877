#pragma once

// The process's one entry to files: every operation goes to its root, in
// the running program a priority list of mounted file systems.

#include "veskox/files/filesystem.h"
#include "veskox/utility/singleton.h"

namespace vko {

class VirtualFileSystem : public Singleton<VirtualFileSystem>, public FileSystem {
public:
    VirtualFileSystem() { publish_instance(); }
    ~VirtualFileSystem() override;

    // Deletes the old root first when it was owned.
    void set_root(FileSystem *root, bool owns);
    FileSystem *root() const { return _root; }

    // Opens through the process's virtual file system; most loaders use this.
    static void open(Archive &result, const std::string &path, const std::string &mode, const std::string &text,
                     int number);

    VKO_FILE_SYSTEM_CALLS;
    int locate(const std::string &path) override;
    void refresh(const std::string &path) override;
    bool read_only_layer(const std::string &path) override;
    bool rename(const std::string &from, const std::string &to) override;

private:
    FileSystem &target();

    FileSystem *_root = nullptr;
    bool _owns_root = false;
};

} // namespace vko
