// The commit of a writeable database: a selection of its local changes
// becomes one version-control commit of the files they concern together
// with the new index file. The repository lock on the index file keeps two
// working copies from committing indexes at once; the two database files
// are backed up before anything of the commit itself is written, and put
// back when the commit fails.

#include "veskox/config/database.h"

#include "veskox/config/databasestate.h"
#include "veskox/config/versioncontrolsystem.h"
#include "veskox/config/workingcopyfiles.h"
#include "veskox/files/filesystem.h"
#include "veskox/utility/configfile.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"

#include "platform/signals.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <stdexcept>
#include <string>

namespace vko {

namespace {

constexpr const char SUCCESS[] = "SUCCESS";
constexpr const char LOCKED[] = "LOCKED";
constexpr const char FATAL[] = "FATAL";
constexpr const char UNKNOWN[] = "UNKNOWN";

constexpr const char LOCAL_BACKUP[] = "/_local_xml_backup.xml";
constexpr const char INDEX_BACKUP[] = "/_index_xml_backup.xml";
constexpr const char MOVE_TARGET[] = "/_temporary_move_target";

constexpr int LOCK_ROUNDS = 10;
// The wait after each attempt at the lock; tests make it short.
constexpr const char LOCK_WAIT_SETTING[] = "database_lock_wait_ms";
constexpr int DEFAULT_LOCK_WAIT_MS = 1000;

bool outside(const EntrySet &set, const DatabaseEntry &entry) { return !set.empty() && set.count(entry) == 0; }

bool is_separator(char c) { return c == '/' || c == '\\'; }

// Percent-encodes what a repository address cannot hold as it is, as the
// client itself encodes paths: a '%' or a blank in a directory name must not
// read as an escape or end the address.
std::string url_encoded(const std::string &path)
{
    static const char safe[] = "!$&'()*+,-./:;=@_~";
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : path) {
        const unsigned char u = static_cast<unsigned char>(c);
        const bool plain = (u >= '0' && u <= '9') || (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z');
        if (plain || (u != 0 && std::strchr(safe, c))) {
            out += c;
        } else {
            out += '%';
            out += hex[u >> 4];
            out += hex[u & 15];
        }
    }
    return out;
}

// One commit: the database's paths in both forms, the commit list and the
// file work that replaces the command interpreter's built-in commands. Each
// such operation is written on INF as the command it stands for.
class CommitRun {
public:
    CommitRun(Database &database, Database::State &state, const EntrySet &committed)
        : _database(database), _s(state), _committed(committed), _vcs(VersionControlSystem::current())
    {
        _native_directory = native(_s.directory);
        _index = native(_s.directory + Database::State::INDEX_FILE);
        _list.push_back(_index);
    }

    // Attempts rounds at the repository lock until it is held here.
    bool acquire_lock()
    {
        const double wait = std::max(0, ConfigFile::get_int(LOCK_WAIT_SETTING, DEFAULT_LOCK_WAIT_MS)) / 1000.0;
        int rounds = 0;
        while (rounds < LOCK_ROUNDS && !_vcs.is_locked({_index})) {
            _vcs.update({_index});
            _vcs.lock({_index});
            platform::sleep_seconds(wait);
            ++rounds;
        }
        return rounds < LOCK_ROUNDS;
    }

    // The committed changes reach the index, and their files the working
    // copy's schedule.
    void prepare()
    {
        _database.save(false, EntrySet());
        _database.load(_committed);
        const std::vector<Database::LocalChange> changes = _s.local_changes;
        for (const Database::LocalChange &change : changes) {
            const std::string path = _database.file_path(change.entry);
            _s.file_system->refresh(path);
            if (outside(_committed, change.entry))
                continue;
            switch (change.operation) {
            case Database::ADD:
                add(change.entry, path);
                break;
            case Database::REMOVE:
                if (_s.file_system->exists(path)) {
                    const std::string file = native(path);
                    _vcs.update({file});
                    _vcs.remove({file});
                    _list.push_back(file);
                }
                break;
            case Database::MODIFY:
                modify(change.entry, native(path));
                break;
            case Database::SET_METADATA:
            case Database::CLEAR_METADATA:
                break;
            }
        }
    }

    void back_up()
    {
        INF << "Backing up local.xml and index.xml in case of failed commit..." << std::endl;
        // Without the copies a failed commit could not be undone: better
        // not to begin it.
        require(copy(Database::State::LOCAL_FILE, LOCAL_BACKUP), Database::State::LOCAL_FILE, LOCAL_BACKUP);
        require(copy(Database::State::INDEX_FILE, INDEX_BACKUP), Database::State::INDEX_FILE, INDEX_BACKUP);
    }

    void commit(const std::string &message)
    {
        _database.save(true, _committed);
        if (!_committed.empty())
            _database.load(EntrySet());
        _vcs.commit(_list, message);
        _vcs.unlock({_index});
    }

    void discard_backup()
    {
        INF << "Discarding backup..." << std::endl;
        remove_file(LOCAL_BACKUP);
        remove_file(INDEX_BACKUP);
    }

    // Puts both database files back from the copies and loads them again.
    // A copy that cannot be put back raises, and the copies stay.
    void roll_back(const std::runtime_error &error)
    {
        ERR << "Fatal error during commit: " << error.what() << std::endl;
        INF << "Doing rollback of local changes..." << std::endl;
        require(copy(LOCAL_BACKUP, Database::State::LOCAL_FILE), LOCAL_BACKUP, Database::State::LOCAL_FILE);
        require(copy(INDEX_BACKUP, Database::State::INDEX_FILE), INDEX_BACKUP, Database::State::INDEX_FILE);
        INF << "Reloading database index after rollback..." << std::endl;
        _database.load(EntrySet());
        INF << "Done reloading." << std::endl;
        discard_backup();
    }

    void release_lock()
    {
        try {
            if (_vcs.is_locked({_index}))
                _vcs.unlock({_index});
        } catch (const std::runtime_error &error) {
            ERR << "Failed to unlock index.xml or determine if index.xml was locked: " << error.what() << std::endl;
        }
    }

private:
    // The operating-system form of a path the file system holds.
    std::string native(const std::string &path) const
    {
        std::string native = _s.file_system->system_path(path);
        while (native.size() > 1 && is_separator(native.back()))
            native.pop_back();
        if (native.empty())
            throw ErrorWithCStack("No operating-system path for " + path);
        return native;
    }

    void log_command(const char *command, std::initializer_list<std::string> paths) const
    {
        std::string line = command;
        for (const std::string &path : paths)
            line += " \"" + path + "\"";
        INF << line << std::endl;
    }

    // Paths below the database directory, as "/name".
    bool copy(const char *from, const char *to)
    {
        log_command("copy /Y", {_native_directory + from, _native_directory + to});
        return copy_file(*_s.file_system, _s.directory + from, _s.directory + to);
    }
    void require(bool done, const char *from, const char *to) const
    {
        if (!done)
            throw ErrorWithCStack("Cannot copy " + _s.directory + from + " to " + _s.directory + to);
    }
    void remove_file(const char *path)
    {
        log_command("del", {_native_directory + path});
        if (!_s.file_system->delete_file(_s.directory + path))
            WRN << "[Database] Cannot delete " << _s.directory + path << std::endl;
    }

    // New directories go in one by one, without their contents; one that
    // another working copy committed meanwhile is taken from the repository
    // with the local files copied back over it.
    void add(const DatabaseEntry &entry, const std::string &path)
    {
        std::string local = _native_directory, relative;
        const std::string url = _vcs.url(_native_directory);
        for (const std::string &component : Database::State::directory_components(entry.path())) {
            local += "/" + component;
            relative += "/" + component;
            const bool in_repository = _vcs.is_versioned(url + url_encoded(relative));
            if (in_repository && !_vcs.is_versioned(local)) {
                INF << "A path " << local << " already exists in repository, moving and updating" << std::endl;
                take_from_repository(_s.directory + relative, local);
            } else if (!in_repository) {
                _vcs.add({local});
                _list.push_back(local);
            }
        }
        const std::string file = native(path);
        _vcs.add({file});
        _list.push_back(file);
    }

    void take_from_repository(const std::string &directory, const std::string &local)
    {
        const std::string aside = _s.directory + MOVE_TARGET;
        const std::string native_aside = _native_directory + MOVE_TARGET;
        // A target left by an earlier run may hold the only copy of files.
        if (_s.file_system->exists(aside))
            throw ErrorWithCStack("Cannot move " + local + " aside: " + native_aside + " exists");
        log_command("move", {local, native_aside});
        if (!_s.file_system->rename(directory, aside))
            throw ErrorWithCStack("Cannot move " + local + " to " + native_aside);
        _vcs.update({local});
        log_command("xcopy /E /Y", {native_aside, local});
        // The moved files exist nowhere else until they are copied back.
        if (!copy_tree(*_s.file_system, aside, directory))
            throw ErrorWithCStack("Cannot copy " + native_aside + " back to " + local);
        log_command("rmdir /S /Q", {native_aside});
        if (!remove_tree(*_s.file_system, aside))
            WRN << "[Database] Cannot remove " << native_aside << std::endl;
    }

    void modify(const DatabaseEntry &entry, const std::string &file)
    {
        // The file of an entry that goes away is committed as removed.
        if (_database.find_change(Database::LocalChange{Database::REMOVE, entry, idstring(), std::string()})) {
            _vcs.revert({file});
            return;
        }
        _vcs.update({file});
        if (_vcs.is_conflicted({file}))
            _vcs.resolve_using_mine({file});
        _list.push_back(file);
    }

    Database &_database;
    Database::State &_s;
    const EntrySet &_committed;
    VersionControlSystem &_vcs;
    std::string _native_directory;
    std::string _index;
    PathList _list;
};

std::string unknown(const std::runtime_error &error)
{
    ERR << "Failure committing local changes: " << error.what() << std::endl;
    return UNKNOWN;
}

} // namespace

std::string Database::commit_local_changes(const std::string &message, const EntrySet &committed)
{
    std::string text = message;
    std::erase(text, '"');
    try {
        CommitRun run(*this, *_state, committed);
        if (!run.acquire_lock()) {
            ERR << "Failure acquiring repository lock" << std::endl;
            return LOCKED;
        }
        run.prepare();
        run.back_up();
        try {
            run.commit(text);
        } catch (const std::runtime_error &error) {
            run.roll_back(error);
            run.release_lock();
            return FATAL;
        }
        run.discard_backup();
        return SUCCESS;
    } catch (const std::runtime_error &error) {
        return unknown(error);
    }
}

} // namespace vko
