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

    // open_savegame: mode 'r' reads an existing save (vko::DiskError when it
    // is missing), 'w' starts a new one; the script value is not kept yet:
    // registry references arrive with the script host. list gives every file
    // of the folder, valid save names or not.
    VKO_FILE_SYSTEM_CALLS;

private:
    // The internal-check failure of a wrong save name.
    static void check_name(const std::string &path);

    std::string _saves_dir;
    std::unique_ptr<DiskFileSystem> _disk;
};

} // namespace vko
