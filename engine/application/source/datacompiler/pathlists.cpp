/*
 * Finds files by pattern and handles lists of their paths. glob_files expands a pattern one
 * component at a time through expand_path_component, while find_files_recursive applies one file
 * pattern to a directory and everything below it. Listings are sorted at each level, so the same
 * tree gives the same order whatever the file system answers. Paths are split at either slash but
 * always joined with a backslash.
 */
#include "datacompiler/pathlists.h"

#include "platform/files.h"
#include "veskox/files/filesystem.h"
#include "veskox/utility/path.h"

#include <algorithm>
#include <iterator>

namespace {

bool is_separator(char c) { return c == '\\' || c == '/'; }

// A name of the tree that would step out of the directory it was found in.
bool leads_elsewhere(const std::string &component) { return component == "." || component == ".."; }

// False for an empty pattern list.
bool matches_any(const std::string &path, const FileList &patterns)
{
    return std::any_of(patterns.begin(), patterns.end(),
                       [&](const std::string &pattern) { return vko::wildcard_match(path, pattern); });
}

FileList sorted_listing(vko::FileSystem &files, const std::string &directory, bool directories)
{
    FileList names;
    files.list(names, directory, directories);
    std::sort(names.begin(), names.end());  // std::string compares bytes as unsigned
    return names;
}

// A directory link may point anywhere, the tree itself included: a walk
// through it could leave the tree or never end.
bool is_linked_directory(vko::FileSystem &files, const std::string &path)
{
    return vko::platform::is_symbolic_link(files.system_path(path));
}

void find_into(FileList &out, vko::FileSystem &files, const std::string &directory, const std::string &pattern)
{
    // A directory's own matches come first, then those of its subdirectories in sorted order, each
    // finished before the next one starts.
    append_file_list(out, expand_path_component(files, directory, pattern));
    for (const std::string &name : sorted_listing(files, directory, true)) {
        const std::string below = join_backslash(directory, name);
        // Both tests come before the descent, since the recursion has no depth limit of its own.
        if (!leads_elsewhere(name) && !is_linked_directory(files, below))
            find_into(out, files, below, pattern);
    }
}

} // namespace

FileList make_pattern_list(std::initializer_list<const char *> texts)
{
    FileList list;
    for (const char *text : texts) {
        // A null ends the list early: {"a", nullptr, "b"} gives just "a".
        if (!text)
            break;
        list.emplace_back(text);
    }
    return list;
}

FileList concat_file_lists(const FileList &first, const FileList &second)
{
    FileList list = first;
    append_file_list(list, second);
    return list;
}

// The two arguments must be different lists, because a vector cannot insert a range of itself.
void append_file_list(FileList &list, const FileList &more) { list.insert(list.end(), more.begin(), more.end()); }

FileList split_path_components(const std::string &path)
{
    FileList components;
    size_t begin = 0;
    // Runs one step past the last character so that the end of the path closes the last component
    // like a separator would.
    for (size_t i = 0; i <= path.size(); ++i) {
        if (i < path.size() && !is_separator(path[i]))
            continue;
        // Skips empty components, so "a//b" gives "a" and "b" and a leading slash leaves no trace.
        if (i > begin)
            components.push_back(path.substr(begin, i - begin));
        begin = i + 1;
    }
    return components;
}

std::string join_backslash(const std::string &first, const std::string &second)
{
    return first.empty() ? second : first + '\\' + second;
}

FileList expand_path_component(vko::FileSystem &files, const std::string &prefix, const std::string &component)
{
    FileList out;
    // An empty prefix stands for the root of the tree and is not checked.
    if (leads_elsewhere(component) || (!prefix.empty() && !files.is_dir(prefix)))
        return out;
    // Without a star the component is a plain name, and asking whether it exists is enough. No
    // other character makes it a wildcard.
    if (component.find('*') == std::string::npos) {
        const std::string path = join_backslash(prefix, component);
        if (files.exists(path))
            out.push_back(path);
        return out;
    }
    // Matching files come before matching directories, each group sorted by itself.
    for (bool directories : {false, true}) {
        for (const std::string &name : sorted_listing(files, prefix, directories))
            if (!leads_elsewhere(name) && vko::wildcard_match(name, component))
                out.push_back(join_backslash(prefix, name));
    }
    return out;
}

FileList glob_files(vko::FileSystem &files, const std::string &pattern)
{
    // Starts from one empty path, the root; an empty list would have nothing to expand. For
    // "local\*\fonts\*.fnt" the list becomes "local", then its entries, then those with a fonts
    // folder, then the font files. A component without matches leaves it empty to the end.
    FileList paths{std::string()};
    for (const std::string &component : split_path_components(pattern)) {
        FileList next;
        for (const std::string &path : paths)
            append_file_list(next, expand_path_component(files, path, component));
        paths.swap(next);
    }
    return paths;
}

FileList find_files_recursive(vko::FileSystem &files, const std::string &directory, const std::string &pattern)
{
    FileList out;
    find_into(out, files, directory, pattern);
    return out;
}

void make_parent_directories(vko::FileSystem &files, const std::string &file)
{
    const FileList components = split_path_components(file);
    std::string prefix;
    // Stops before the last component, the file itself: "compiled\win32\a.blb" makes "compiled"
    // and "compiled\win32". Written as i + 1 because size() - 1 would wrap around for an empty
    // path.
    for (size_t i = 0; i + 1 < components.size(); ++i) {
        prefix = join_backslash(prefix, components[i]);
        if (!files.exists(prefix))
            files.make_dir(prefix);
    }
}

FileList keep_matching_files(const FileList &list, const FileList &patterns)
{
    // No patterns means no filter. Without this test an empty list would match nothing and drop
    // every path.
    if (patterns.empty())
        return list;
    FileList out;
    std::copy_if(list.begin(), list.end(), std::back_inserter(out),
                 [&](const std::string &path) { return matches_any(path, patterns); });
    return out;
}

FileList drop_matching_files(const FileList &list, const FileList &patterns)
{
    // Gives the same list as the copy below would, since nothing matches an empty pattern list.
    if (patterns.empty())
        return list;
    FileList out;
    std::copy_if(list.begin(), list.end(), std::back_inserter(out),
                 [&](const std::string &path) { return !matches_any(path, patterns); });
    return out;
}
