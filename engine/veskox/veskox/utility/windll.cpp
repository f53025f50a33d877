/*
 * Finds and opens a shared library by joining its file name to each search directory in turn, then
 * trying the name alone. The constructor splits the path into that name and the first directory.
 * Symbol lookup goes through module_handle(), so it can work without a successful load().
 */
#include "veskox/utility/windll.h"

#include "veskox/utility/debugstream.h"
#include "veskox/utility/path.h"
#include "platform/dynamiclibrary.h"
#include "platform/system.h"

namespace vko {

namespace {

// The disk form of a search directory: '/' separators and, so that nothing
// depends on where the current directory happens to be later, absolute.
std::string absolute_directory(const std::string &directory)
{
    std::string result = directory;
    for (char &c : result)
        if (c == '\\')
            c = '/';
    if (result.empty() || result[0] != '/') {
        std::string current = platform::current_directory();
        if (current.empty())
            return {};
        // With /tmp as the current directory, "sub\" becomes "/tmp/sub/"; the final separator
        // stays, so load() can append the file name directly.
        result = current + "/" + result;
    }
    return result;
}

} // namespace

WinDLL::WinDLL(const std::string &path, bool unload_on_destruction)
    : _unload_on_destruction(unload_on_destruction ? 1 : 0), _file_name(path_filename(path))
{
    add_search_directory(path);
}

WinDLL::~WinDLL()
{
    if (_unload_on_destruction) {
        try {
            unload();
        } catch (...) {
            // Only the log line can fail here; the library is closed by then.
        }
    }
}

void WinDLL::add_search_directory(const std::string &path)
{
    std::string directory = path_directory(path);
    if (!directory.empty())
        _search_directories.push_back(std::move(directory));
}

bool WinDLL::load()
{
    // The search stops as soon as _module is set, so an old handle left here would prevent a fresh
    // load.
    unload();
    for (const std::string &directory : _search_directories) {
        if (_module)
            break;
        std::string disk_directory = absolute_directory(directory);
        // An empty result means the current directory was unavailable, and this entry is skipped.
        if (!disk_directory.empty())
            _module = platform::library_open(disk_directory + _file_name);
    }
    if (!_module)
        _module = platform::library_open(_file_name);
    INF << "[WinDLL] " << _file_name << (_module ? " has been loaded" : " cannot be loaded") << std::endl;
    return _module != nullptr;
}

void WinDLL::unload()
{
    if (!_module)
        return;
    platform::library_close(_module);
    // Cleared before logging, so that an exception from the log cannot lead to a second close.
    _module = nullptr;
    INF << "[WinDLL] " << _file_name << " has been unloaded" << std::endl;
}

void *WinDLL::module_handle() const
{
    if (_module)
        return _module;
    return platform::library_find_loaded(_file_name);
}

void *WinDLL::symbol(const char *name) const
{
    if (!name || !*name)
        return nullptr;
    return platform::library_symbol(module_handle(), name);
}

} // namespace vko
