#pragma once

// The files of one bundle as a read-only file system. A removal mark in the
// index hides a name of lower precedence: locate answers "hidden here" and
// the listing shows the name followed by '~'. Entry archives read from the
// bundle's one open file at their own offsets and keep it open after the
// file system is gone.

#include "veskox/files/bundleindex.h"
#include "veskox/files/filesystem.h"

namespace vko {

class BundleFileSystem : public FileSystem {
public:
    // The parent answers system paths of the bundle and of loose files; it
    // may be null and may be set later.
    explicit BundleFileSystem(FileSystem *parent = nullptr);

    // Opens the bundle through the virtual file system and reads its index.
    // A missing bundle answers false and leaves the file system answering
    // nothing; a damaged index raises and does the same.
    bool open_bundle(const std::string &path);
    void close_bundle();
    void set_parent(FileSystem *parent) { _parent = parent; }
    const BundleIndex &index() const { return _index; }

    // Bundle opens go to the file-access log while this is on.
    static void set_access_logging(bool on);

    // system_path gives the bundle file's path with the entry's offset and
    // size (a bundle without a parent answers the virtual file system's);
    // open with a mode that has 'w' gives a not-open archive, any other
    // reads; last_modified is the bundle's last-write time for a file it
    // holds, 0 otherwise.
    VKO_FILE_SYSTEM_CALLS;
    int locate(const std::string &path) override;

private:
    std::string _bundle_path;
    BundleIndex _index;
    uint64_t _timestamp = 0;
    FileSystem *_parent;
    bool _enabled = true;
};

} // namespace vko
