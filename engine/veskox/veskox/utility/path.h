#pragma once

// Path texts as the engine writes them: either '/' or '\' separates, and the
// last separator of either kind counts. Nothing here touches the disk.

#include <string>
#include <vector>

namespace vko {

// Up to and including the last separator; empty without one.
std::string path_directory(const std::string &path);
// The same, but a path without separator comes back whole.
std::string path_directory_or_self(const std::string &path);
inline std::string directory_of(const std::string &path) { return path_directory_or_self(path); }
// After the last separator; the whole path without one.
std::string path_filename(const std::string &path);
// Joins with exactly one separator between; "\" when neither side has one.
std::string path_join(const std::string &directory, const std::string &path);
// Before / after the last '.', which may lie in a directory name.
std::string path_without_extension(const std::string &path);
std::string path_extension(const std::string &path);

// The engine's one matching form of a path: '\' separators, doubled ones
// collapsed, a drive prefix ("C:") kept with the separator after it, a
// leading separator only when `leading`, a trailing one exactly when
// `trailing`. Mount points, bundle and tree entries are looked up in the
// (false, false) form, directory roots are kept in the (true, false) form.
std::string to_native_path(const std::string &path, bool trailing = false, bool leading = false);

// Only '*' is special: any run of characters, possibly empty.
bool wildcard_match(const std::string &text, const std::string &pattern);

// The separator goes before each item once the text built so far is not empty.
std::string join_strings(const std::vector<std::string> &items, const std::string &separator);

// The path resolved against the base directory: drive letters, '\' roots,
// "." and "..". The result has '\' separators and no trailing one.
std::string resolve_relative_path(const std::string &base, const std::string &path);

} // namespace vko
