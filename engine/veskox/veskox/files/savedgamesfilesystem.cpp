/*
 * Serves saved games from a disk file system rooted in the saves folder. open_savegame checks the
 * name and mode, then puts a SavedGameDataStoreDiskFile behind the archive: one that collects the
 * bytes of a new save, or one that reads through an archive the disk opened. close_savegame
 * finishes that store, which copies of the archive share, and only then closes the archive.
 */
#include "veskox/files/savedgamesfilesystem.h"

#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"
#include "veskox/files/fileaccesslogger.h"
#include "veskox/files/savedgamedatastore.h"

namespace vko {

SavedGamesFileSystem::SavedGamesFileSystem(const std::string &base)
{
    // A base without a final separator still gets its folder inside it.
    const bool separated = base.empty() || base.back() == '/' || base.back() == '\\';
    _saves_dir = base + (separated ? "" : "/") + "saves";
    {
        // Rooted at the base and needed just for this block, since _disk is rooted one level
        // lower, in the folder made here.
        DiskFileSystem parent(base);
        bool dir_created = parent.exists("saves") || parent.make_dir("saves");
        VKO_ASSERT(dir_created, "[SavedGamesFileSystem] Cannot create " << _saves_dir);
    }
    _disk = std::make_unique<DiskFileSystem>(_saves_dir);
    INF << "[SavedGamesFileSystem] Saved games mounted to " << _saves_dir << std::endl;
    // Published last, so a failed check above leaves no half-built object as the instance.
    publish_instance();
}

SavedGamesFileSystem::~SavedGamesFileSystem() = default;

bool SavedGamesFileSystem::is_valid_path(const std::string &name)
{
    // 4 + 1 + 4 characters make 9. The size is tested first, which keeps name[4] and compare(5,
    // ...) within the string.
    return name.size() == 9 && name.compare(0, 4, "save") == 0 && name[4] >= '0' && name[4] <= '9' &&
           name.compare(5, 4, ".sav") == 0;
}

void SavedGamesFileSystem::close_savegame(Archive &archive)
{
    SavedGameDataStore *store = dynamic_cast<SavedGameDataStore *>(archive.store());
    VKO_ASSERT(store, "[SavedGamesFileSystem] close_savegame of an archive that is not a save: " << archive.name());
    // Closed explicitly so that a disk error reaches the caller; left to the store's destructor,
    // it would only be logged.
    store->close();
    archive.close();
}

// The name is the caller's: a script's save of another name is an error of
// that call, before anything is opened.
void SavedGamesFileSystem::check_name(const std::string &path)
{
    // The condition's spelling, inner spaces included, becomes part of the message, and a test
    // compares it.
    VKO_CHECK_ARGUMENT(is_valid_path( path ),
               "Saves must be named saveX.sav, with X between 0 and 9 inclusive. Wrong filename: " << path);
}

bool SavedGamesFileSystem::exists(const std::string &path)
{
    // A wrong name is simply absent here, not an error as in delete_file: "save10.sav" gives false
    // even when it lies in the folder.
    return is_valid_path(path) && _disk->exists(path);
}

bool SavedGamesFileSystem::is_dir(const std::string &)
{
    return false;
}

std::string SavedGamesFileSystem::system_path(const std::string &path, uint64_t *offset, uint32_t *size)
{
    return _disk->system_path(path, offset, size);
}

std::string SavedGamesFileSystem::system_path(const std::string &path)
{
    return _disk->system_path(path);
}

std::string SavedGamesFileSystem::full_path(const std::string &path)
{
    return path;
}

Archive SavedGamesFileSystem::open(const std::string &, const std::string &, const std::string &, int)
{
    VKO_ASSERT(false, "[SavedGamesFileSystem]: Wrong call to function 'open'. 'open_savegame' should be used instead");
    return Archive();
}

Archive SavedGamesFileSystem::open_savegame(const std::string &path, const std::string &mode, uint32_t, ScriptVar *,
                                            const std::string &text, int number)
{
    check_name(path);
    if (mode.find('a') != std::string::npos || mode.find('+') != std::string::npos)
        VKO_ASSERT(false, "The 'a' and '+' file flags attributes are not allowed for saves");
    // 'r' takes precedence: a mode with both letters goes the reading way below.
    const bool reads = mode.find('r') != std::string::npos;
    if (!reads && mode.find('w') != std::string::npos) {
        const std::string target = _disk->system_path(path);
        SavedGameDataStoreDiskFile *store;
        try {
            // "save1.sav" is written through "save1.sav.tmp" in the same folder, so that the final
            // rename stays within one file system. The folder's own path is passed for the sync
            // after it.
            store = new SavedGameDataStoreDiskFile(target, target + ".tmp", _disk->system_path(""));
        } catch (const DiskError &) {
            FileAccessLogger::report_open(path, mode, false);
            throw;
        }
        FileAccessLogger::report_open(path, mode, true);
        // The archive starts at size 0, whatever the old save holds.
        return Archive(path, store, 0, 0, true);
    }
    // Modes without 'r' or 'w' are refused by the disk's open.
    const Archive file = _disk->open(path, mode, text, number);
    SavedGameDataStoreDiskFile *store = new SavedGameDataStoreDiskFile(file);
    const uint64_t size = store->readable_size();
    return Archive(path, store, 0, size, mode.find('w') != std::string::npos);
}

bool SavedGamesFileSystem::make_dir(const std::string &)
{
    return false;
}

bool SavedGamesFileSystem::delete_file(const std::string &path)
{
    check_name(path);
    return _disk->delete_file(path);
}

void SavedGamesFileSystem::list(std::vector<std::string> &out, const std::string &directory, bool directories)
{
    _disk->list(out, directory, directories);
}

bool SavedGamesFileSystem::read_only()
{
    return false;
}

uint64_t SavedGamesFileSystem::last_modified(const std::string &path)
{
    check_name(path);
    return _disk->last_modified(path);
}

} // namespace vko
