#include "veskox/files/diskfilesystemwithfiletree.h"

#include "veskox/utility/error.h"
#include "veskox/utility/path.h"
#include "veskox/utility/randomsort.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace vko {

namespace {

constexpr size_t CHUNK_SIZE = 16384;

std::string_view parent_of(std::string_view native)
{
    const size_t slash = native.rfind('\\');
    return slash == std::string_view::npos ? std::string_view() : native.substr(0, slash);
}

std::string_view name_of(std::string_view native)
{
    const size_t slash = native.rfind('\\');
    return slash == std::string_view::npos ? native : native.substr(slash + 1);
}

} // namespace

DiskFileSystemWithFileTree::DiskFileSystemWithFileTree(const std::string &root, const std::string &rejection,
                                                       const std::string &left_out)
    : DiskFileSystem(root, left_out), _allocator(CHUNK_SIZE)
{
    _allocator.reset();
    // Two shared markers: every file is the one file node, every miss the
    // missing node, so a look-up answers by pointer and files cost no node.
    Node *tree_root = new_node();
    _file_node = new_node();
    _missing_node = new_node();

    std::vector<std::string> patterns;
    // Empty pieces (";;", a trailing ';') would reject nothing but an
    // empty name: dropped.
    size_t start = 0;
    while (start <= rejection.size()) {
        size_t end = rejection.find(';', start);
        if (end == std::string::npos)
            end = rejection.size();
        if (end > start)
            patterns.push_back(rejection.substr(start, end - start));
        start = end + 1;
    }
    scan(tree_root, std::string(), patterns);
    _tree_root.store(tree_root, std::memory_order_release);
    // The names stay in the chunks; only the pool's index of them goes,
    // which served to share equal names during the scan.
    _allocator.clear_strings();
}

DiskFileSystemWithFileTree::~DiskFileSystemWithFileTree() = default;

DiskFileSystemWithFileTree::Node *DiskFileSystemWithFileTree::new_node()
{
    Node *node = static_cast<Node *>(_allocator.allocate(sizeof(Node), alignof(Node)));
    *node = Node{0, nullptr, 0, nullptr};
    return node;
}

bool DiskFileSystemWithFileTree::rejection_match(const char *name, const char *pattern)
{
    for (;;) {
        if (!*pattern)
            return !*name;
        if (!*name)
            return false;
        const char c = *pattern;
        if (c == *name || c == '?') {
            ++name;
            ++pattern;
        } else if (c == '*') {
            // Greedy up to the dot, never back-tracking: "*.tmp" matches
            // "a.tmp" but "*" alone cannot match "a.b".
            while (*name && *name != '.')
                ++name;
            ++pattern;
        } else {
            return false;
        }
    }
}

void DiskFileSystemWithFileTree::scan(Node *node, const std::string &directory, const std::vector<std::string> &patterns)
{
    std::vector<std::string> files, dirs;
    list_both(directory, files, dirs);
    std::vector<std::string> kept;
    for (std::string &d : dirs) {
        const bool rejected = std::any_of(patterns.begin(), patterns.end(),
                                          [&](const std::string &p) { return rejection_match(d.c_str(), p.c_str()); });
        if (!rejected)
            kept.push_back(std::move(d));
    }
    const size_t count = files.size() + kept.size();
    // Counts are stored in 32 bits to keep nodes small.
    VKO_ASSERT(count <= UINT32_MAX, "[DiskFileSystemWithFileTree] too many entries in " << directory);
    const char **names = static_cast<const char **>(_allocator.allocate(count * sizeof(char *), alignof(char *)));
    Node **children = static_cast<Node **>(_allocator.allocate(count * sizeof(Node *), alignof(Node *)));
    size_t i = 0;
    for (const std::string &f : files) {
        names[i] = _allocator.string(f);
        children[i++] = _file_node;
    }
    for (const std::string &d : kept) {
        names[i] = _allocator.string(d);
        Node *sub = new_node();
        children[i++] = sub;
        scan(sub, directory + d + "\\", patterns);
    }
    // Files and directories share one sorted list, so find() is a single
    // binary search whatever the kind.
    sort_entries(names, children, static_cast<int32_t>(count));
    *node = Node{static_cast<uint32_t>(count), names, static_cast<uint32_t>(count), children};
}

void DiskFileSystemWithFileTree::sort_entries(const char **names, Node **children, int32_t count)
{
    random_quicksort(
        0, count - 1, [&](int32_t a, int32_t b) { return std::strcmp(names[a], names[b]) < 0; },
        [&](int32_t a, int32_t b) {
            std::swap(names[a], names[b]);
            std::swap(children[a], children[b]);
        });
}

int DiskFileSystemWithFileTree::find(const Node *node, std::string_view name)
{
    // Byte order, as sort_entries left it: look-ups are case-sensitive.
    int lo = 0, hi = static_cast<int>(node->name_count) - 1;
    while (lo <= hi) {
        const int mid = lo + (hi - lo) / 2;
        const int c = std::string_view(node->names[mid]).compare(name);
        if (c == 0)
            return mid;
        if (c < 0)
            lo = mid + 1;
        else
            hi = mid - 1;
    }
    return -1;
}

DiskFileSystemWithFileTree::Node *DiskFileSystemWithFileTree::child(const Node *node, uint32_t index)
{
    // Acquire pairs with link()'s release: a reader that sees a new child
    // sees the whole node behind it.
    return std::atomic_ref<Node *>(node->children[index]).load(std::memory_order_acquire);
}

DiskFileSystemWithFileTree::Node *DiskFileSystemWithFileTree::lookup(std::string_view native) const
{
    Node *node = _tree_root.load(std::memory_order_acquire);
    if (native.empty())
        return node;
    for (;;) {
        const size_t slash = native.find('\\');
        const int idx = find(node, native.substr(0, slash));
        if (idx < 0)
            return _missing_node;
        // A file node has no entries, so a path that goes on below a file
        // misses at the next step.
        node = child(node, static_cast<uint32_t>(idx));
        if (slash == std::string_view::npos)
            return node;
        native.remove_prefix(slash + 1);
    }
}

DiskFileSystemWithFileTree::Node *DiskFileSystemWithFileTree::lookup_path(const std::string &path) const
{
    return lookup(to_native_path(path, false, false));
}

void DiskFileSystemWithFileTree::update(Update kind, const std::string &native)
{
    ScopedCriticalSection lock(_update_lock);
    const std::string_view name = name_of(native);
    if (name.empty() || name == ".")
        return;  // the root itself is never added or removed
    const std::string parent_path(parent_of(native));
    Node *parent = lookup(parent_path);
    if (!valid(parent)) {
        if (kind == REMOVE)
            return;
        // A file made in a directory the tree does not know yet: the
        // directories above it join first, one level per recursion.
        update(ADD_DIRECTORY, parent_path);
        parent = lookup(parent_path);
        if (!valid(parent))
            return;
    }
    const int idx = find(parent, name);
    if ((kind == REMOVE) == (idx < 0))
        return;  // already as asked: another thread got here first

    // Copy-on-write: the parent is rebuilt whole and swapped in, because
    // readers walk it without the lock. The old arrays stay in the
    // allocator (a reader may still be in them) until the tree goes.
    const uint32_t count = kind == REMOVE ? parent->name_count - 1 : parent->name_count + 1;
    const char **names = static_cast<const char **>(_allocator.allocate(count * sizeof(char *), alignof(char *)));
    Node **children = static_cast<Node **>(_allocator.allocate(count * sizeof(Node *), alignof(Node *)));
    uint32_t n = 0;
    for (uint32_t i = 0; i < parent->name_count; ++i) {
        if (static_cast<int>(i) == idx)
            continue;
        names[n] = parent->names[i];
        children[n++] = child(parent, i);
    }
    if (kind != REMOVE) {
        names[n] = _allocator.string(name);
        // A new directory starts empty: its contents join as they are made
        // or refreshed.
        children[n++] = kind == ADD_FILE ? _file_node : new_node();
    }
    sort_entries(names, children, static_cast<int32_t>(count));
    Node *replacement = new_node();
    *replacement = Node{count, names, count, children};
    link(replacement, parent_path);
}

void DiskFileSystemWithFileTree::link(Node *replacement, std::string_view parent_path)
{
    // The one store that publishes an update: the root pointer, or the
    // parent's slot in its own parent (the grand-parent is not copied).
    if (parent_path.empty()) {
        _tree_root.store(replacement, std::memory_order_release);
        return;
    }
    Node *grand_parent = lookup(parent_of(parent_path));
    VKO_ASSERT(valid(grand_parent), "");
    const int idx = find(grand_parent, name_of(parent_path));
    VKO_ASSERT(idx >= 0, "");
    std::atomic_ref<Node *>(grand_parent->children[idx]).store(replacement, std::memory_order_release);
}

bool DiskFileSystemWithFileTree::exists(const std::string &path)
{
    return valid(lookup_path(path));
}

bool DiskFileSystemWithFileTree::is_dir(const std::string &path)
{
    const Node *node = lookup_path(path);
    return valid(node) && node != _file_node;
}

void DiskFileSystemWithFileTree::list(std::vector<std::string> &out, const std::string &directory, bool directories)
{
    const Node *node = lookup_path(directory);
    if (!valid(node) || node == _file_node)
        return;
    for (uint32_t i = 0; i < node->name_count; ++i)
        if ((child(node, i) != _file_node) == directories)
            out.push_back(node->names[i]);
}

Archive DiskFileSystemWithFileTree::open(const std::string &path, const std::string &mode, const std::string &text,
                                         int number)
{
    Archive archive = DiskFileSystem::open(path, mode, text, number);
    if (Archive::valid(archive)) {
        const std::string native = to_native_path(path, false, false);
        if (!valid(lookup(native)))
            update(ADD_FILE, native);
    }
    return archive;
}

bool DiskFileSystemWithFileTree::make_dir(const std::string &path)
{
    const std::string native = to_native_path(path, false, false);
    if (valid(lookup(native)))
        return false;
    const bool made = DiskFileSystem::make_dir(path);
    if ((made || DiskFileSystem::exists(path)) && !valid(lookup(native)))
        update(ADD_DIRECTORY, native);
    return made;
}

bool DiskFileSystemWithFileTree::delete_file(const std::string &path)
{
    const bool deleted = DiskFileSystem::delete_file(path);
    if (deleted)
        update(REMOVE, to_native_path(path, false, false));
    return deleted;
}

bool DiskFileSystemWithFileTree::rename(const std::string &from, const std::string &to)
{
    const bool renamed = DiskFileSystem::rename(from, to);
    if (renamed) {
        refresh(from);
        refresh(to);
    }
    return renamed;
}

void DiskFileSystemWithFileTree::refresh(const std::string &path)
{
    const std::string native = to_native_path(path, false, false);
    const bool in_tree = valid(lookup(native));
    const bool on_disk = DiskFileSystem::exists(path);
    if (in_tree && !on_disk)
        update(REMOVE, native);
    else if (!in_tree && on_disk)
        update(DiskFileSystem::is_dir(path) ? ADD_DIRECTORY : ADD_FILE, native);
}

} // namespace vko
