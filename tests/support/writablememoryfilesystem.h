/*
 * Keeps each file's bytes in a shared string under a normalised path, with directories and times
 * in separate tables. Opening to read hands out a copy of the bytes, while opening to write puts a
 * fresh string in the table and shares it with the archive. Lookups and changes go through the
 * same path form, so both slash styles reach one entry. Directories exist only once made: writing
 * a file neither needs nor adds its folder.
 */
#pragma once

// A writeable file system in memory, for readers and writers of data files
// that must not touch the disk (fuzz targets) or that need a file system to
// refuse something. Written archives fill their file as they are written;
// every open for writing moves a clock, which last_modified answers.

#include "veskox/files/datastore.h"
#include "veskox/files/filesystem.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace vko::testing {

class WritableMemoryFileSystem : public FileSystem {
public:
    using Bytes = std::shared_ptr<std::string>;

    bool exists(const std::string &path) override
    {
        const std::string key = trimmed(path);
        return files.count(key) != 0 || dirs.count(key) != 0;
    }
    bool is_dir(const std::string &path) override { return dirs.count(trimmed(path)) != 0; }
    std::string system_path(const std::string &path, uint64_t *offset, uint32_t *size) override
    {
        if (offset)
            *offset = 0;
        if (size)
            *size = 0;
        return system_path(path);
    }
    std::string system_path(const std::string &path) override { return "/memory/" + path; }
    std::string full_path(const std::string &path) override { return path; }
    // The text and number arguments are ignored. A missing file gives a default Archive when read.
    Archive open(const std::string &path, const std::string &mode, const std::string &, int) override
    {
        const std::string key = trimmed(path);
        if (reads_only(mode)) {
            const auto it = files.find(key);
            if (it == files.end())
                return Archive();
            // The reader gets a snapshot, so later writes, renames or deletion of the file don't
            // reach it.
            const std::string &bytes = *it->second;
            void *copy = ::operator new(bytes.size() + 1);
            std::memcpy(copy, bytes.data(), bytes.size());
            return Archive(key, new ConstMemoryDataStore(copy, static_cast<uint32_t>(bytes.size()), true), 0,
                           bytes.size(), false);
        }
        Bytes &bytes = files[key];
        // A new string rather than a cleared one: an archive still open from an earlier write
        // keeps its old bytes and can't mix them into this file.
        bytes = std::make_shared<std::string>();
        times[key] = ++clock;
        return Archive(key, new StringStore(bytes), 0, 0, true);
    }
    Archive open_savegame(const std::string &path, const std::string &mode, uint32_t, ScriptVar *,
                          const std::string &text, int number) override
    {
        return open(path, mode, text, number);
    }
    // False when the directory is already there; parents are not added.
    bool make_dir(const std::string &path) override { return dirs.insert(trimmed(path)).second; }
    bool delete_file(const std::string &path) override { return files.erase(trimmed(path)) != 0; }
    void list(std::vector<std::string> &out, const std::string &directory, bool listing_dirs) override
    {
        // Only direct children match, and names are appended to what `out` holds. Listing "data"
        // turns "data/a.xml" into "a.xml" but passes over "data/x/b.xml", which has a further
        // slash after the prefix.
        const std::string prefix = trimmed(directory) + "/";
        const auto add = [&](const std::string &path) {
            if (path.compare(0, prefix.size(), prefix) == 0 && path.find('/', prefix.size()) == std::string::npos)
                out.push_back(path.substr(prefix.size()));
        };
        if (listing_dirs) {
            std::for_each(dirs.begin(), dirs.end(), add);
        } else {
            for (const auto &[path, bytes] : files)
                add(path);
        }
    }
    uint64_t last_modified(const std::string &path) override
    {
        const auto it = times.find(trimmed(path));
        return it != times.end() ? it->second : 0;
    }
    bool rename(const std::string &from, const std::string &to) override
    {
        const auto it = files.find(trimmed(from));
        if (refuse_rename || it == files.end())
            return false;
        // Replaces any file at the target. Inserting into a map leaves `it` valid for the erase
        // below.
        files[trimmed(to)] = it->second;
        times[trimmed(to)] = times[trimmed(from)];
        files.erase(it);
        return true;
    }

    void write(const std::string &path, const std::string &bytes)
    {
        files[trimmed(path)] = std::make_shared<std::string>(bytes);
        times[trimmed(path)] = ++clock;
    }
    std::string read(const std::string &path) const
    {
        const auto it = files.find(trimmed(path));
        // A missing file and an empty one both read as an empty string.
        return it != files.end() ? *it->second : std::string();
    }

    // Keys must be in the form trimmed() gives, and the pointers must not be null, since readers
    // dereference them unchecked.
    std::map<std::string, Bytes> files;
    std::set<std::string> dirs;
    std::map<std::string, uint64_t> times;
    // Raised before it is stored, so the first write gets 1 and 0 is left for paths without a
    // time.
    uint64_t clock = 0;
    bool refuse_rename = false;

private:
    // Written archives share the file's bytes, so a rename while one is
    // open moves what it writes.
    class StringStore : public DataStore {
    public:
        explicit StringStore(Bytes bytes) : _bytes(std::move(bytes)) {}
        uint32_t write(uint64_t position, const void *source, uint32_t count) override
        {
            // Writing past the end fills the gap with zeros: 4 bytes at position 10 of a 3-byte
            // file make it 14 long.
            if (_bytes->size() < position + count)
                _bytes->resize(position + count);
            std::memcpy(_bytes->data() + position, source, count);
            return count;
        }
        uint32_t read(uint64_t position, void *destination, uint32_t count) override
        {
            // Must come before the subtraction below, which is unsigned and would wrap. With 10
            // bytes, reading 4 at position 8 gives 2.
            if (position >= _bytes->size())
                return 0;
            const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(count, _bytes->size() - position));
            std::memcpy(destination, _bytes->data() + position, n);
            return n;
        }
        uint64_t size() override { return _bytes->size(); }

    private:
        Bytes _bytes;
    };

    // One form per path: '/' separators, none at the end.
    static std::string trimmed(std::string path)
    {
        std::replace(path.begin(), path.end(), '\\', '/');
        while (!path.empty() && path.back() == '/')
            path.pop_back();
        return path;
    }
};

} // namespace vko::testing
