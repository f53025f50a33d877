/*
 * Keeps the bytes of each file in one ordered map keyed by native path, and every lookup converts
 * its path the same way first. Directories are not stored: is_dir and list find them as prefixes
 * of the keys, relying on the map's sort order. Tests fill the tree with add; the calls that would
 * change it through the interface return false, and open refuses modes that do not only read.
 */
#pragma once

// A read-only data tree in memory: files under their native paths, their
// directories implied. Fuzz targets give it the files of one input; it
// answers as a read-only install layer would.

#include "veskox/files/datastore.h"
#include "veskox/files/filesystem.h"
#include "veskox/utility/path.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vko::testing {

class MemoryFileSystem : public FileSystem {
public:
    // Adding a path again replaces its bytes.
    void add(const std::string &path, std::string bytes) { _files[to_native_path(path)] = std::move(bytes); }

    bool exists(const std::string &path) override { return _files.count(to_native_path(path)) || is_dir(path); }
    bool is_dir(const std::string &path) override
    {
        const std::string directory = to_native_path(path, true);
        // An empty prefix is the root, which exists even when no file has been added.
        if (directory.empty())
            return true;
        // Keys that start with the prefix sort directly from it onwards, so checking the first key
        // not less than it is enough.
        const auto next = _files.lower_bound(directory);
        return next != _files.end() && next->first.compare(0, directory.size(), directory) == 0;
    }
    std::string system_path(const std::string &path, uint64_t *offset, uint32_t *size) override
    {
        // An unknown path still yields a name, with size 0; the offset is 0 since each file is
        // held whole.
        const auto it = _files.find(to_native_path(path));
        if (offset)
            *offset = 0;
        if (size)
            *size = it == _files.end() ? 0 : static_cast<uint32_t>(it->second.size());
        return system_path(path);
    }
    std::string system_path(const std::string &path) override { return "memory:" + to_native_path(path); }
    std::string full_path(const std::string &path) override { return to_native_path(path); }
    Archive open(const std::string &path, const std::string &mode, const std::string &, int) override
    {
        const auto it = _files.find(to_native_path(path));
        if (it == _files.end() || !reads_only(mode))
            return Archive();
        // The data store gets a pointer into the map's own string, so keep this object alive and
        // the entry unreplaced while the archive is in use.
        const std::string &bytes = it->second;
        return Archive(it->first, new ConstMemoryDataStore(bytes.data(), static_cast<uint32_t>(bytes.size()), false),
                       0, bytes.size(), false);
    }
    Archive open_savegame(const std::string &path, const std::string &mode, uint32_t, ScriptVar *,
                          const std::string &text, int number) override
    {
        return open(path, mode, text, number);
    }
    bool make_dir(const std::string &) override { return false; }
    bool delete_file(const std::string &) override { return false; }
    void list(std::vector<std::string> &out, const std::string &path, bool directories) override
    {
        const std::string directory = to_native_path(path, true);
        std::string last;
        for (auto it = _files.lower_bound(directory);
             it != _files.end() && it->first.compare(0, directory.size(), directory) == 0; ++it) {
            const size_t slash = it->first.find('\\', directory.size());
            if ((slash != std::string::npos) != directories)
                continue;
            // With no separator found the count is huge, and substr stops at the end of the key.
            std::string name = it->first.substr(directory.size(), slash - directory.size());
            // Files of one subdirectory are neighbours in the map, so comparing with the last name
            // is enough to list it once. Results are appended; out is not cleared.
            if (name != last)
                out.push_back(last = name);
        }
    }
    bool read_only() override { return true; }
    // A constant time for whatever exists, directories included, so replacing a file's bytes does
    // not show here.
    uint64_t last_modified(const std::string &path) override { return exists(path) ? 1 : 0; }
    bool read_only_layer(const std::string &) override { return true; }

private:
    std::map<std::string, std::string> _files;
};

} // namespace vko::testing
