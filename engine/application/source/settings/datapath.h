#pragma once

// Data-tree paths as the virtual file system takes them.

#include <string>

namespace vko {

// Engine paths are kept with '\'; the virtual file system takes them with
// '/' and without the leading one.
std::string data_path(const std::string &path);
// The file a script program (or loading script) of that name runs from,
// under the context's data path.
std::string program_file(const std::string &program);

} // namespace vko
