#pragma once

// Run-time loading of shared libraries.

#include <string>

namespace vko::platform {

// Loads a library with all its symbols resolved. Only an absolute path or a
// bare file name (the system's library search) is accepted: a relative path
// with a directory in it would depend on the current directory.
void *library_open(const std::string &path);

// A library of that name already in the process, or null; takes no reference.
void *library_find_loaded(const std::string &name);

void library_close(void *handle);

void *library_symbol(void *handle, const char *name);

} // namespace vko::platform
