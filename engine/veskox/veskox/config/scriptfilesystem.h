#pragma once

// What scripts see of files: the global "File", whose methods go to the
// process's virtual file system, and the file objects its open gives. A
// failed open gives a null file that takes every call and does nothing, so
// a script may write to a file it could not open; is_open tells them apart.

#include "veskox/script/scriptclass.h"
#include "veskox/files/archive.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vko {

class FileSystem;
class ScriptFileSystem;
class ScriptFile;
class NullScriptFile;
VKO_SCRIPT_CLASS(ScriptFileSystem, "ScriptFileSystem", NoScriptBase);
VKO_SCRIPT_CLASS(ScriptFile, "ScriptFile", NoScriptBase);
VKO_SCRIPT_CLASS(NullScriptFile, "NullScriptFile", NoScriptBase);

class ScriptFileSystem : public ScriptReferenceBase, public ScriptReference<ScriptFileSystem> {
public:
    static constexpr uint32_t TYPE_ID = 0xCBB1A6DC;
    VKO_SCRIPT_OBJECT(ScriptFileSystem, push_cached_handle)


    // Script paths are data paths: "." and ".." components are resolved
    // here, and a path that climbs above the root raises DiskError.
    static std::string checked_path(const std::string &path);

    bool exists(const std::string &path);
    bool config_exists(const std::string &name);
    bool is_dir(const std::string &path);
    std::string system_path(const std::string &path);
    std::string full_path(const std::string &path);
    std::vector<std::string> list(const std::string &path, bool directories);
    bool make_dir(const std::string &path);
    // The path, once checked, names the data root ("", "/", "data/..").
    static bool names_root(const std::string &path);

    // Removes a directory's whole tree first. A symbolic link is a file
    // here: never followed, and refused where a read layer holds it.
    bool delete_file(const std::string &path);
    bool copy_file(const std::string &source, const std::string &destination);
    bool can_write_to(const std::string &path);
    // 32 lower-case hex digits of the file's MD5, or "does not exist",
    // "is a directory", "could not open".
    std::string checksum(const std::string &path);
};

class ScriptFile : public ScriptReferenceBase, public ScriptReference<ScriptFile> {
public:
    static constexpr uint32_t TYPE_ID = 0x5D660A0A;
    VKO_SCRIPT_OBJECT(ScriptFile, push_new_handle)

    // Raises DiskError when the path cannot be opened with the mode.
    ScriptFile(const std::string &path, const std::string &mode);
    // A file of another file system (a database's); the path is used as
    // given, its owner has checked it.
    ScriptFile(FileSystem &files, const std::string &path, const std::string &mode);

    // Scripts own their files: the last handle to go deletes it.
    void on_last_reference() override { delete this; }
    bool is_kind_of(uint32_t id) const override { return id == TYPE_ID || id == CanHaveWeakPointer::TYPE_ID; }

    Archive &archive() { return _archive; }
    void puts(const std::string &text);
    std::string gets();
    bool at_end();
    std::string read();
    void write(const std::string &text);

private:
    Archive _archive;
};

class NullScriptFile : public ScriptReferenceBase, public ScriptReference<NullScriptFile> {
public:
    static constexpr uint32_t TYPE_ID = 0x173E0D80;
    VKO_SCRIPT_OBJECT(NullScriptFile, push_new_handle)

    void on_last_reference() override { delete this; }
    bool is_kind_of(uint32_t id) const override { return id == TYPE_ID || id == CanHaveWeakPointer::TYPE_ID; }
};

} // namespace vko
