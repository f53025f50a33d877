#pragma once

// The data compiler's lists of source paths: paths relative to the root of
// its file system, components separated by '\' ('/' is accepted when
// splitting). Listings are sorted by bytes, so a tree gives the same lists
// on every disk. Names from the tree never lead out of it: "." and ".."
// components match nothing, and linked directories are not entered.

#include <initializer_list>
#include <string>
#include <vector>

namespace vko {
class FileSystem;
}

using FileList = std::vector<std::string>;

// The texts up to the first null.
FileList make_pattern_list(std::initializer_list<const char *> texts);
FileList concat_file_lists(const FileList &first, const FileList &second);
void append_file_list(FileList &list, const FileList &more);
// The components between '/' and '\'; empty ones are dropped.
FileList split_path_components(const std::string &path);
// The second alone when the first is empty, else first + '\' + second.
std::string join_backslash(const std::string &first, const std::string &second);

// Nothing when the prefix is not empty and no directory; for a component
// without '*' the joined path when it exists; otherwise the joined paths
// of the prefix's files, then its directories, whose names match.
FileList expand_path_component(vko::FileSystem &files, const std::string &prefix, const std::string &component);
// Every existing path that matches the pattern component by component.
FileList glob_files(vko::FileSystem &files, const std::string &pattern);
// The matching files of the directory, then depth first those of each
// directory below it.
FileList find_files_recursive(vko::FileSystem &files, const std::string &directory, const std::string &pattern);
// Makes every missing directory on the way to the file.
void make_parent_directories(vko::FileSystem &files, const std::string &file);

// With no patterns the list itself, else the paths matching at least one
// (keep) or none (drop) of them; the order is kept.
FileList keep_matching_files(const FileList &list, const FileList &patterns);
FileList drop_matching_files(const FileList &list, const FileList &patterns);
