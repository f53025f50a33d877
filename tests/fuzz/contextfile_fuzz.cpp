// The context file as the start-up reads it: parsed from the data tree
// (includes and all, its text form only) and taken element by element into
// the run's settings. Any bytes give settings or the engine's error, never a
// crash or a hang; what is read keeps paths in the engine's form, with '\'
// and no '/'.

#include "settings/context.h"

#include "tests/support/memoryfilesystem.h"
#include "veskox/files/priorityfilesystem.h"
#include "veskox/files/virtualfilesystem.h"
#include "veskox/xml/xmldocument.h"

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    vko::XMLDocument::set_throw_errors(true);
    auto *files = new vko::testing::MemoryFileSystem();
    files->add("context-standalone.xml", std::string(reinterpret_cast<const char *>(data), size));
    vko::PriorityFileSystem root;
    root.mount("/", files, 400, vko::PriorityFileSystem::SEARCH_LIST, true);
    vko::VirtualFileSystem vfs;
    vfs.set_root(&root, false);

    vko::XMLDocument document;
    document.set_skip_compiled(true);
    try {
        if (!document.parse_from_file("context-standalone.xml", 0))
            return 0;
    } catch (const std::exception &) {
        return 0;
    }
    ContextSettings settings;
    Context::read_settings(document, settings);
    for (const std::string *path : {&settings.data_path, &settings.textures_path, &settings.levels_path,
                                    &settings.effects_path, &settings.objects_path, &settings.units_path,
                                    &settings.fonts_path, &settings.default_render_templates_file,
                                    &settings.default_shaders_file})
        check(path->find('/') == std::string::npos);
    return 0;
}
