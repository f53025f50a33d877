#pragma once

// The file work around version control that the engine does itself rather
// than through a command interpreter: copying a file over another, copying
// a directory tree over another and removing one. All of it goes through a
// file system, so that it reaches exactly the files the database reaches.

#include <string>

namespace vko {

class FileSystem;

// The bytes of `from` replace `to`, written beside it and moved into place.
// False when the source cannot be read or the target written.
bool copy_file(FileSystem &files, const std::string &from, const std::string &to);

// Every file and directory below `from` is copied into `to` (made when
// missing), replacing files of the same name; others in `to` stay. False
// when anything could not be copied; the rest is copied all the same.
bool copy_tree(FileSystem &files, const std::string &from, const std::string &to);

// The directory and everything below it. False when anything stays.
bool remove_tree(FileSystem &files, const std::string &path);

} // namespace vko
