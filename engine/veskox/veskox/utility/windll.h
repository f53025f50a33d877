#pragma once

// One shared library loaded at run time, looked for in a list of directories
// and then by its file name alone (the system's library search).

#include <cstdint>
#include <string>
#include <vector>

namespace vko {

class WinDLL {
public:
    // The path's directory, when it has one, is the first search directory.
    WinDLL(const std::string &path, bool unload_on_destruction);
    ~WinDLL();
    WinDLL(const WinDLL &) = delete;
    WinDLL &operator=(const WinDLL &) = delete;

    // Adds the path up to its last separator; a path without one adds nothing.
    void add_search_directory(const std::string &path);

    // Loads afresh (unloading first); logs the outcome on INF.
    bool load();
    void unload();

    // Our handle when loaded, else that of a module of the same file name
    // already in the process, else null.
    void *module_handle() const;

    // An exported symbol of module_handle(); null for a null or empty name.
    void *symbol(const char *name) const;

private:
    void *_module = nullptr;
    uint32_t _unload_on_destruction;
    std::string _file_name;
    std::vector<std::string> _search_directories;  // each ends in a separator
};

} // namespace vko
