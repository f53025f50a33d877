#pragma once

// Every file is reached through this interface: disk directories, bundles,
// saved games, linear files, redirections and priority lists of mounted file
// systems each answer it in their own way.
//
// Paths are UTF-8 with '/' or '\' separators, as a rule with a leading '/'.
// Inside, file systems match them in the form vko::to_native_path gives.

#include "veskox/files/archive.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vko {

struct ScriptVar;

class FileSystem {
public:
    enum Location { FOUND = 0, NOT_HERE = 1, HIDDEN_HERE = 2 };

    virtual ~FileSystem();
    // A file or directory with this path is there.
    virtual bool exists(const std::string &path) = 0;
    // What a priority list asks each member: found, not here (look further),
    // or hidden here by a removal mark (stop looking).
    virtual int locate(const std::string &path);
    virtual bool is_dir(const std::string &path);
    // The operating-system file that holds the data, with the data's offset
    // and size inside it (either pointer may be null).
    virtual std::string system_path(const std::string &path, uint64_t *offset, uint32_t *size) = 0;
    virtual std::string system_path(const std::string &path) = 0;
    // The path of the file inside the file system that finally holds it.
    virtual std::string full_path(const std::string &path) = 0;
    // The text and number are carried through for callers; no file system
    // here interprets them. A path nobody holds gives a not-open archive
    // (Archive::valid is false); a refusal of the system raises DiskError.
    virtual Archive open(const std::string &path, const std::string &mode, const std::string &text, int number) = 0;
    virtual Archive open_savegame(const std::string &path, const std::string &mode, uint32_t unused,
                                  ScriptVar *script_value, const std::string &text, int number) = 0;
    virtual bool make_dir(const std::string &path) = 0;
    // Removes a file or an empty directory.
    virtual bool delete_file(const std::string &path) = 0;
    // Appends the bare names directly inside the directory: directories when
    // `directories`, files otherwise.
    virtual void list(std::vector<std::string> &out, const std::string &directory, bool directories) = 0;
    virtual bool read_only();
    // Brings what the file system knows of the path up to date.
    virtual void refresh(const std::string &path);
    // Time of the last write in file-time units (100 ns since 1601, UTC); 0
    // when unknown.
    virtual uint64_t last_modified(const std::string &path) = 0;
    // The file comes from a layer nobody writes while the program runs (the
    // install tree, a bundle): what compiled scripts may load from. Lists
    // and references ask the member that holds the file.
    virtual bool read_only_layer(const std::string &path);
    // Moves a file written through the write list onto its final name,
    // replacing what is there atomically. False where the file system
    // cannot (the default).
    virtual bool rename(const std::string &from, const std::string &to);

    // A mode opens for reading only when it has 'r' and no '+'.
    static bool reads_only(const std::string &mode);
};

} // namespace vko

// The calls every file system answers in its own way, declared once for all
// of them; each also declares the optional ones it takes on (locate,
// refresh, read_only_layer, rename).
#define VKO_FILE_SYSTEM_CALLS                                                                                        \
    bool exists(const std::string &path) override;                                                                   \
    bool is_dir(const std::string &path) override;                                                                   \
    std::string system_path(const std::string &path, uint64_t *offset, uint32_t *size) override;                     \
    std::string system_path(const std::string &path) override;                                                       \
    std::string full_path(const std::string &path) override;                                                         \
    ::vko::Archive open(const std::string &path, const std::string &mode, const std::string &text, int number)       \
        override;                                                                                                    \
    ::vko::Archive open_savegame(const std::string &path, const std::string &mode, uint32_t unused,                  \
                                 ::vko::ScriptVar *script_value, const std::string &text, int number) override;      \
    bool make_dir(const std::string &path) override;                                                                 \
    bool delete_file(const std::string &path) override;                                                              \
    void list(std::vector<std::string> &out, const std::string &directory, bool directories) override;               \
    bool read_only() override;                                                                                       \
    uint64_t last_modified(const std::string &path) override
