#pragma once

// Several file systems combined into one. Each member is mounted at a path
// with a priority; a path is answered by the members whose mount path is a
// prefix of it, smaller priorities first and, among equal ones, the later
// mount first. Reads go to the search list; creating, changing and deleting
// go to the write list.
//
// All priority file systems share one process-wide lock, held only while
// candidates are collected and while mounting. Members work outside it, and
// a member unmounted while another thread is inside one of its operations
// lives until that operation returns.

#include "veskox/files/filesystem.h"

#include <memory>
#include <string>
#include <vector>

namespace vko {

class PriorityFileSystem : public FileSystem {
public:
    enum List { SEARCH_LIST = 0, WRITE_LIST = 1 };

    PriorityFileSystem() = default;
    ~PriorityFileSystem() override;
    PriorityFileSystem(const PriorityFileSystem &) = delete;
    PriorityFileSystem &operator=(const PriorityFileSystem &) = delete;

    // list 0 is the search list, any other value the write list. Answers the
    // mount id, unique across all priority file systems, the first being 1.
    int32_t mount(const std::string &mount_path, FileSystem *file_system, int32_t priority, int list, bool owns);
    // Mounts an owned reference to target_path inside the target.
    int32_t mount_reference(const std::string &mount_path, const std::string &target_path, FileSystem *target,
                            int32_t priority, int list);
    // An unknown id changes nothing.
    void unmount(int32_t id);

    VKO_FILE_SYSTEM_CALLS;
    int locate(const std::string &path) override;
    void refresh(const std::string &path) override;
    bool read_only_layer(const std::string &path) override;
    // Within the first member of the write list that takes both paths.
    bool rename(const std::string &from, const std::string &to) override;

private:
    struct Member;
    struct Mount {
        int32_t priority;
        int32_t id;
        std::string mount_path;
        std::shared_ptr<Member> member;
    };
    struct Candidate {
        std::shared_ptr<Member> member;
        std::string sub_path;
        FileSystem &fs() const;
    };
    using Candidates = std::vector<Candidate>;

    bool collect(const std::string &path, const std::vector<Mount> &list, Candidates &out) const;
    // Asks the candidates in order: FOUND with the index of the one that has
    // the path, HIDDEN_HERE when one hides it, NOT_HERE when none has it.
    static int search(const Candidates &candidates, size_t &found);
    // The candidate that has the path, or null.
    static const Candidate *found_in(const Candidates &candidates);
    template <class Open> Archive open_with(const std::string &path, const std::string &mode, Open open);

    std::vector<Mount> _search;
    std::vector<Mount> _write;
};

} // namespace vko
