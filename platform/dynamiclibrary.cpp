#include "platform/dynamiclibrary.h"

#include <cstring>
#include <dlfcn.h>
#include <link.h>

namespace vko::platform {

namespace {

bool acceptable(const std::string &path)
{
    return !path.empty() && (path[0] == '/' || path.find('/') == std::string::npos);
}

} // namespace

void *library_open(const std::string &path)
{
    if (!acceptable(path))
        return nullptr;
    return ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
}

void *library_find_loaded(const std::string &name)
{
    if (!acceptable(name))
        return nullptr;
    // By the name it was loaded with or its soname; failing that, by the file
    // name of any module in the process, as the engine means "same name".
    void *handle = ::dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (!handle && name.find('/') == std::string::npos) {
        struct Search {
            const std::string *name;
            std::string found;
        } search{&name, {}};
        ::dl_iterate_phdr(
            [](struct dl_phdr_info *info, size_t, void *data) {
                auto *s = static_cast<Search *>(data);
                const char *module = info->dlpi_name;
                if (!module || module[0] != '/')
                    return 0;
                const char *slash = std::strrchr(module, '/');
                if (*s->name != slash + 1)
                    return 0;
                s->found = module;
                return 1;
            },
            &search);
        if (!search.found.empty())
            handle = ::dlopen(search.found.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    }
    // RTLD_NOLOAD still counts a reference; give it back, the module stays
    // loaded for whoever loaded it.
    if (handle)
        ::dlclose(handle);
    return handle;
}

void library_close(void *handle)
{
    if (handle)
        ::dlclose(handle);
}

void *library_symbol(void *handle, const char *name)
{
    if (!handle || !name)
        return nullptr;
    return ::dlsym(handle, name);
}

} // namespace vko::platform
