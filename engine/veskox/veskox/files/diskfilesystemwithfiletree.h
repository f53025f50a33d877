#pragma once

// A disk directory scanned once, when the file system is made: existence
// checks, directory tests and listings are answered from that tree without
// asking the disk. Opening, creating and deleting through the file system
// keep the tree up to date; changes made on disk by anybody else are seen
// after refresh() of the path concerned. Look-ups are case-sensitive.
//
// Look-ups take no lock: an update builds a complete replacement node and
// then publishes it with one pointer store, so a reader meets the old node or
// the new one. Updates (main thread and file streamer) are serialised.

#include "veskox/collections/inplaceallocator.h"
#include "veskox/utility/criticalsection.h"
#include "veskox/files/diskfilesystem.h"

#include <atomic>
#include <string_view>

namespace vko {

class DiskFileSystemWithFileTree : public DiskFileSystem {
public:
    // `rejection` holds wildcard patterns separated by ';': a sub-directory
    // whose name matches one is left out with everything below it. Files are
    // never rejected. In a pattern '?' is any one character and '*' any run
    // up to the next '.' (it never crosses one). The folder left out is
    // neither scanned nor entered, as for a plain disk file system.
    DiskFileSystemWithFileTree(const std::string &root, const std::string &rejection,
                               const std::string &left_out = std::string());
    ~DiskFileSystemWithFileTree() override;

    bool exists(const std::string &path) override;
    bool is_dir(const std::string &path) override;
    void list(std::vector<std::string> &out, const std::string &directory, bool directories) override;
    // A file that the open created joins the tree.
    Archive open(const std::string &path, const std::string &mode, const std::string &text, int number) override;
    bool make_dir(const std::string &path) override;
    bool delete_file(const std::string &path) override;
    // Brings the tree's knowledge of the one path in line with the disk.
    void refresh(const std::string &path) override;
    bool rename(const std::string &from, const std::string &to) override;

    static bool rejection_match(const char *name, const char *pattern);

private:
    // Entry i of a directory is (names[i], children[i]), sorted by name in
    // byte order; a file's child is the shared file node. Nodes live in the
    // allocator and are never changed after publication except for their
    // child slots, which are replaced whole.
    struct Node {
        uint32_t name_count;
        const char **names;
        uint32_t child_count;
        Node **children;
    };
    enum Update { ADD_FILE, ADD_DIRECTORY, REMOVE };

    Node *new_node();
    void scan(Node *node, const std::string &directory, const std::vector<std::string> &patterns);
    Node *lookup(std::string_view native) const;
    Node *lookup_path(const std::string &path) const;
    void update(Update kind, const std::string &native);
    void link(Node *replacement, std::string_view parent_path);
    bool valid(const Node *node) const { return node != _missing_node; }

    static int find(const Node *node, std::string_view name);
    static Node *child(const Node *node, uint32_t index);
    static void sort_entries(const char **names, Node **children, int32_t count);

    std::atomic<Node *> _tree_root{nullptr};
    Node *_file_node = nullptr;
    Node *_missing_node = nullptr;
    InplaceAllocator _allocator;
    CriticalSection _update_lock;
};

} // namespace vko
