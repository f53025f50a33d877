#pragma once

// The stores behind saved games. A save opened for reading reads straight
// from its file. A save opened for writing is collected in memory and put in
// place by close(): written to "<save>.tmp", synced and renamed over the
// save, so a crash at any moment leaves the old save or the new one whole.
// A store that is destroyed unclosed closes itself, errors logged, unless it
// goes during the unwinding of an exception raised after it was opened: a
// save abandoned half-written never replaces the old one.

#include "platform/files.h"
#include "veskox/files/archive.h"
#include "veskox/files/datastore.h"

#include <memory>
#include <string>

namespace vko {

class SavedGameDataStore : public DataStore {
public:
    SavedGameDataStore();
    ~SavedGameDataStore() override;
    // Keeps a share of the table's reference (releasing a previous one), so
    // the script table lives at least as long as the store. A share rather
    // than a copy: files sit below scripts and cannot copy a reference.
    void set_script_table(std::shared_ptr<const ScriptRef> reference);
    // The kept reference, or null.
    const ScriptRef *script_table() const { return _script_table.get(); }

    // Bytes a reader may read; 0 for a save being written.
    virtual uint64_t readable_size();
    // Finishes the save; raises vko::DiskError when it cannot. Later calls
    // do nothing.
    virtual void close();
    // Gives up a save being written: the old save stays and nothing is
    // written later. Nothing for a save being read.
    virtual void abandon();

private:
    std::shared_ptr<const ScriptRef> _script_table;
};

class SavedGameDataStoreDiskFile : public SavedGameDataStore {
public:
    // Reads through a copy of the archive the disk file system opened.
    explicit SavedGameDataStoreDiskFile(const Archive &file);
    // Writes `target` in `directory` through `temporary`, which is created
    // now (vko::DiskError when the system refuses).
    SavedGameDataStoreDiskFile(const std::string &target, const std::string &temporary, const std::string &directory);
    ~SavedGameDataStoreDiskFile() override;

    uint32_t write(uint64_t position, const void *source, uint32_t count) override;
    uint32_t read(uint64_t position, void *destination, uint32_t count) override;
    uint64_t readable_size() override;
    void close() override;
    void abandon() override;

private:
    // Drops the temporary file and raises the file error of the failed call.
    [[noreturn]] void fail(const std::string &text, int error);

    Archive _file;
    MemoryDataStore _buffer;
    bool _for_read;
    bool _closed = false;
    int _exceptions_at_open = 0;
    platform::File _temporary_file;
    std::string _target;
    std::string _temporary;
    std::string _directory;
};

} // namespace vko
