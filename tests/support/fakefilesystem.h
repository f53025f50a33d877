/*
 * Answers file system calls from sets of names held in memory and logs some of the calls, so a
 * test can check what a combining or forwarding file system passed on. The constructor fills the
 * sets, and lookups and listings read them. Opening, making a directory and refreshing append to
 * public logs in call order. Answers carry the tag, which tells several instances apart.
 */
#pragma once

// A file system in memory for tests of the file systems that combine or
// forward to others.

#include "veskox/files/datastore.h"
#include "veskox/files/filesystem.h"

#include <set>
#include <string>
#include <vector>

namespace vko::testing {

// Files and directories in memory, keyed by native sub-path. A removal mark
// hides a name like a bundle's index does.
class FakeFileSystem : public FileSystem {
public:
    FakeFileSystem(std::string tag, std::vector<std::string> files, std::vector<std::string> removed = {},
                   std::vector<std::string> dirs = {})
        : tag(std::move(tag)), files(files.begin(), files.end()), removed(removed.begin(), removed.end()),
          dirs(dirs.begin(), dirs.end())
    {
    }
    ~FakeFileSystem() override
    {
        // The flag belongs to the test and must outlive this object; it shows whether and when an
        // owner destroyed the file system.
        if (deleted)
            *deleted = true;
    }

    bool exists(const std::string &path) override { return path.empty() || files.count(path) || dirs.count(path); }
    // A removal mark wins over a file of the same name: such a path gives 2 here, although
    // exists() still says true.
    int locate(const std::string &path) override { return removed.count(path) ? 2 : exists(path) ? 0 : 1; }
    bool is_dir(const std::string &path) override { return path.empty() || dirs.count(path); }
    std::string system_path(const std::string &path, uint64_t *offset, uint32_t *) override
    {
        if (offset)
            *offset = 7;
        return system_path(path);
    }
    std::string system_path(const std::string &path) override { return "sys:" + tag + ":" + path; }
    std::string full_path(const std::string &path) override { return tag + ":" + path; }
    Archive open(const std::string &path, const std::string &mode, const std::string &, int) override
    {
        opened.push_back(path + "|" + mode);
        // The name isn't looked up or added to the files, so opening an unknown path also yields
        // an archive over a new store.
        return Archive(tag + ":" + path, new MemoryDataStore(), 0, 0, true);
    }
    Archive open_savegame(const std::string &path, const std::string &mode, uint32_t, ScriptVar *,
                          const std::string &text, int number) override
    {
        return open(path, mode, text, number);
    }
    bool make_dir(const std::string &path) override
    {
        made.push_back(path);
        // The call is logged even when the directory is already there and the answer is false.
        // Parents aren't added.
        return dirs.insert(path).second;
    }
    bool delete_file(const std::string &path) override { return files.erase(path) > 0; }
    void list(std::vector<std::string> &out, const std::string &asked, bool directories) override
    {
        std::string directory = asked;
        while (!directory.empty() && directory.back() == '\\')
            directory.pop_back();
        // Accepts direct children only: for "a", the entry "a\b" passes, while "a\b\c" fails on
        // its second backslash and "a" itself fails the prefix test.
        auto inside = [&](const std::string &entry) {
            const std::string prefix = directory.empty() ? "" : directory + "\\";
            return entry.compare(0, prefix.size(), prefix) == 0 &&
                   entry.find('\\', prefix.size()) == std::string::npos && entry.size() > prefix.size();
        };
        for (const std::string &d : dirs)
            if (directories && inside(d))
                out.push_back(d.substr(d.rfind('\\') + 1));
        for (const std::string &f : files)
            if (!directories && inside(f))
                out.push_back(f.substr(f.rfind('\\') + 1));
        // Marks are listed with a "~" after the name, so a name that is both file and mark comes
        // out twice, as "x" and "x~".
        for (const std::string &r : removed)
            if (!directories && inside(r))
                out.push_back(r.substr(r.rfind('\\') + 1) + "~");
    }
    void refresh(const std::string &path) override { refreshed.push_back(path); }
    bool read_only() override { return answer_read_only; }
    // The time depends on the tag's length: "a" gives 1001 and "abc" 1003, so tags of equal length
    // tie.
    uint64_t last_modified(const std::string &path) override { return exists(path) ? 1000 + tag.size() : 0; }

    std::string tag;
    std::set<std::string> files, removed, dirs;
    std::vector<std::string> opened, made, refreshed;
    bool *deleted = nullptr;
    bool answer_read_only = false;
};

} // namespace vko::testing
