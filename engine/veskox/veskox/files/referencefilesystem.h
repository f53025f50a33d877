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

    bool exists(const std::string &path) override;
    int locate(const std::string &path) override;
    bool is_dir(const std::string &path) override;
    std::string system_path(const std::string &path, uint64_t *offset, uint32_t *size) override;
    std::string system_path(const std::string &path) override;
    std::string full_path(const std::string &path) override;
    // Opening for writing gives a not-open archive.
    Archive open(const std::string &path, const std::string &mode, const std::string &text, int number) override;
    Archive open_savegame(const std::string &path, const std::string &mode, uint32_t unused, ScriptVar *script_value,
                          const std::string &text, int number) override;
    bool make_dir(const std::string &path) override;
    bool delete_file(const std::string &path) override;
    void list(std::vector<std::string> &out, const std::string &directory, bool directories) override;
    bool read_only() override;
    void refresh(const std::string &path) override;
    uint64_t last_modified(const std::string &path) override;
    bool read_only_layer(const std::string &path) override;

    const std::string &prefix() const { return _prefix; }

private:
    FileSystem *_target;
    std::string _prefix;
};

} // namespace vko
