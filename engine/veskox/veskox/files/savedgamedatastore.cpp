#include "veskox/files/savedgamedatastore.h"

#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"
#include "veskox/files/fileerror.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <utility>

namespace vko {

namespace {

std::string quoted(const std::string &text)
{
    return "\"" + text + "\"";
}

constexpr uint32_t WRITE_CHUNK = 1024 * 1024;

// The temporary file's name is known in advance, so whatever sits there (a
// file a crash left, a link somebody planted) is taken away first, a link
// itself and never what it names, and the file is made anew: one planted
// again in between refuses the save instead of taking its bytes elsewhere.
bool create_temporary(platform::File &file, const std::string &path)
{
    platform::remove_file(path);
    return file.open(path, platform::FILE_ACCESS_WRITE, platform::FileDisposition::CREATE_NEW);
}

} // namespace

SavedGameDataStore::SavedGameDataStore() = default;
SavedGameDataStore::~SavedGameDataStore() = default;

void SavedGameDataStore::set_script_table(std::shared_ptr<const ScriptRef> reference)
{
    _script_table = std::move(reference);
}

uint64_t SavedGameDataStore::readable_size()
{
    return 0;
}

void SavedGameDataStore::close()
{
}

void SavedGameDataStore::abandon()
{
}

SavedGameDataStoreDiskFile::SavedGameDataStoreDiskFile(const Archive &file) : _file(file), _for_read(true)
{
}

SavedGameDataStoreDiskFile::SavedGameDataStoreDiskFile(const std::string &target, const std::string &temporary,
                                                       const std::string &directory)
    : _for_read(false), _exceptions_at_open(std::uncaught_exceptions()), _target(target), _temporary(temporary),
      _directory(directory)
{
    // A folder that refuses the save refuses it now. The file is made again
    // by close(): two saves of one slot open at once must not share it.
    if (!create_temporary(_temporary_file, _temporary))
        raise_file_error("Cannot open " + quoted(_temporary), _temporary_file.error());
    _temporary_file.close();
    platform::remove_file(_temporary);
}

SavedGameDataStoreDiskFile::~SavedGameDataStoreDiskFile()
{
    if (_for_read || _closed)
        return;
    // Unwinding past the point of opening means the writer failed midway.
    if (std::uncaught_exceptions() > _exceptions_at_open) {
        WRN << "[SavedGamesFileSystem] Save " << _target << " abandoned by an error; the previous save is kept"
            << std::endl;
        platform::remove_file(_temporary);
        return;
    }
    try {
        close();
    } catch (const std::exception &e) {
        ERR << "[SavedGamesFileSystem] Could not write save " << _target << ": " << e.what() << std::endl;
    } catch (...) {
        ERR << "[SavedGamesFileSystem] Could not write save " << _target << std::endl;
    }
}

uint32_t SavedGameDataStoreDiskFile::write(uint64_t position, const void *source, uint32_t count)
{
    VKO_ASSERT(!_for_read, "Cannot write in a file open for reading");
    VKO_ASSERT(!_closed, "Cannot write in a save that was closed");
    return _buffer.write(position, source, count);
}

uint32_t SavedGameDataStoreDiskFile::read(uint64_t position, void *destination, uint32_t count)
{
    VKO_ASSERT(_for_read, "Cannot read in a file open for writing");
    const uint64_t size = readable_size();
    if (position >= size)
        return 0;
    count = static_cast<uint32_t>(std::min<uint64_t>(count, size - position));
    _file.set_position(position, 0);
    return _file.checked_read(destination, count);
}

uint64_t SavedGameDataStoreDiskFile::readable_size()
{
    return _for_read ? _file.size() : 0;
}

void SavedGameDataStoreDiskFile::fail(const std::string &text, int error)
{
    _temporary_file.close();
    platform::remove_file(_temporary);
    raise_file_error(text, error);
}

void SavedGameDataStoreDiskFile::abandon()
{
    if (_for_read || _closed)
        return;
    _closed = true;
    platform::remove_file(_temporary);
}

void SavedGameDataStoreDiskFile::close()
{
    if (_closed)
        return;
    // Closed before anything can fail: a failed close is not tried again
    // by the destructor, so the old save stays.
    _closed = true;
    if (_for_read) {
        _file = Archive();
        return;
    }
    if (!create_temporary(_temporary_file, _temporary))
        fail("Cannot open " + quoted(_temporary), _temporary_file.error());
    const uint64_t size = _buffer.size();
    // Copied out in bounded chunks: a save of hundreds of megabytes needs no
    // second whole copy in memory.
    std::unique_ptr<uint8_t[]> chunk(new uint8_t[std::min<uint64_t>(std::max<uint64_t>(size, 1), WRITE_CHUNK)]);
    for (uint64_t at = 0; at < size;) {
        const uint32_t n = _buffer.read(at, chunk.get(), static_cast<uint32_t>(std::min<uint64_t>(WRITE_CHUNK, size - at)));
        if (_temporary_file.write_at(at, chunk.get(), n) != static_cast<int64_t>(n))
            fail("Cannot write " + quoted(_temporary), _temporary_file.error());
        at += n;
    }
    // On disk before the rename, or a power loss could leave the new name
    // over an empty file.
    if (!_temporary_file.sync())
        fail("Cannot write " + quoted(_temporary), _temporary_file.error());
    _temporary_file.close();
    int error = 0;
    if (!platform::rename_path(_temporary, _target, error))
        fail("Cannot replace " + quoted(_target), error);
    // The save is in place; only its survival of a power loss is in doubt.
    if (!platform::sync_directory(_directory))
        WRN << "[SavedGamesFileSystem] Cannot sync the folder of " << _target << std::endl;
}

} // namespace vko
