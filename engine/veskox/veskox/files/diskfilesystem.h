#pragma once

// The files of one directory of the local disk: a path given to it is
// appended to its root. Look-ups behave as on Windows, where the data is
// authored (either separator; the exact name first, then any case). Nothing
// is cached here, so every operation sees the disk as it is.
//
// A rooted disk file system never leaves its root: paths with ".."
// components are refused (look-ups answer "missing", opens raise DiskError
// with the access-denied code). An empty root means the whole disk.
//
// A folder at the top of the root can be left to another file system
// mounted over it: this one then neither shows nor enters it, whatever the
// case of the name it is asked by, and treats it as it treats "..".

#include "veskox/files/filesystem.h"

namespace vko {

class DiskFileSystem : public FileSystem {
public:
    explicit DiskFileSystem(const std::string &root, const std::string &left_out = std::string());

    // Not consulted by the file system itself; the owner sets it for a
    // directory that must not be written.
    void set_read_only(bool read_only) { _read_only = read_only; }
    const std::string &root() const { return _root; }

    // Modes of open: 'r' reads an existing file, 'w' creates or truncates,
    // 'a' appends (created when missing), '+' adds the other direction;
    // other characters are ignored. A file the system refuses, a missing one
    // included, raises DiskError: there is no look-up first. list skips
    // ".svn"; read_only answers what set_read_only said.
    VKO_FILE_SYSTEM_CALLS;
    bool rename(const std::string &from, const std::string &to) override;

    virtual void set_root(const std::string &root);

protected:
    // Whether the path stays inside the root and out of the folder left out.
    bool contained(const std::string &path) const;
    // One pass over the directory as list() sees it: files and directories.
    void list_both(const std::string &directory, std::vector<std::string> &files, std::vector<std::string> &dirs);

    std::string _root;
    std::string _left_out;  // in lower case; empty when nothing is left out
    bool _read_only = false;
};

} // namespace vko
