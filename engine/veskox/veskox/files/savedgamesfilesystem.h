#pragma once

// The ten saved games, save0.sav to save9.sav, in the folder "saves" below a
// base directory. Every save goes through open_savegame: any other name, the
// plain open and the modes 'a' and '+' are refused by internal checks.
// A save opened for writing reaches the disk in close_savegame (errors
// raised) or, failing that, when its last archive goes (errors logged); the
// old save stays whole until then.

#include "veskox/files/diskfilesystem.h"
#include "veskox/files/filesystem.h"
#include "veskox/utility/singleton.h"

#include <memory>

namespace vko {

class SavedGamesFileSystem : public FileSystem, public Singleton<SavedGamesFileSystem> {
public:
    // Creates the saves folder when it is missing.
    explicit SavedGamesFileSystem(const std::string &base);
    ~SavedGamesFileSystem() override;

    // saveN.sav with N from 0 to 9, no directory part.
    static bool is_valid_path(const std::string &name);
    // Puts a save opened for writing in place and closes the archive; raises
    // vko::DiskError when the save cannot be written, the old one then kept.
    static void close_savegame(Archive &archive);

    const std::string &saves_dir() const { return _saves_dir; }

    bool exists(const std::string &path) override;
    bool is_dir(const std::string &path) override;
    std::string system_path(const std::string &path, uint64_t *offset, uint32_t *size) override;
    std::string system_path(const std::string &path) override;
    std::string full_path(const std::string &path) override;
    Archive open(const std::string &path, const std::string &mode, const std::string &text, int number) override;
    // Mode 'r' reads an existing save (vko::DiskError when it is missing),
    // 'w' starts a new one. The script value is not kept yet: registry
    // references arrive with the script host.
    Archive open_savegame(const std::string &path, const std::string &mode, uint32_t unused, ScriptVar *script_value,
                          const std::string &text, int number) override;
    bool make_dir(const std::string &path) override;
    bool delete_file(const std::string &path) override;
    // Every file of the folder, valid save names or not.
    void list(std::vector<std::string> &out, const std::string &directory, bool directories) override;
    bool read_only() override;
    uint64_t last_modified(const std::string &path) override;

private:
    // The internal-check failure of a wrong save name.
    static void check_name(const std::string &path);

    std::string _saves_dir;
    std::unique_ptr<DiskFileSystem> _disk;
};

} // namespace vko
