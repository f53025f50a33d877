// Render-template configuration files as start-up reads them. The input
// holds up to two files, cut at the first byte 0x1E; they are loaded in
// order and then the first again. Any bytes end in templates or in the
// engine's error, never in a crash or a hang, and what was read keeps the
// database's order: one rebuild per file recorded, templates sorted by sort
// value with the index naming each one's place, and every method table
// within the known techniques.

#include "tests/support/memoryfilesystem.h"
#include "veskox/device/renderingenvironment.h"
#include "veskox/device/rendertemplatedatabase.h"
#include "veskox/files/virtualfilesystem.h"
#include "veskox/script/variant.h"
#include "veskox/utility/debugstream.h"
#include "tests/fuzz/quietlog.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <sstream>
#include <string>

namespace {

const char *const FILE_NAMES[] = {"first.xml", "second.xml"};

// Settings that "required_settings" of the seeds ask for.
void set_render_settings(vko::VariantMap &settings)
{
    settings.values()[vko::idstring("lit")] = vko::Variant::boolean(true);
    settings.values()[vko::idstring("quality")] = vko::Variant::integer(2);
    settings.values()[vko::idstring("detail")] = vko::Variant(2.0f);
    settings.values()[vko::idstring("name")] = vko::Variant(std::string("high"));
}

void check(vko::RenderTemplateDatabase &database)
{
    uint32_t recorded = 0;
    for (const char *name : FILE_NAMES)
        recorded += database.config_file(vko::idstring(name)) != nullptr ? 1 : 0;
    if (database.version() != recorded)
        std::abort();
    const std::vector<vko::RenderTemplate> &templates = database.templates();
    for (size_t i = 0; i < templates.size(); ++i) {
        const vko::RenderTemplate &t = templates[i];
        if (database.render_template(t.name()) != &t || (i > 0 && templates[i - 1].sort_value() > t.sort_value()))
            std::abort();
        if (t.methods().size() > database.techniques().size() || t.declaration() == nullptr)
            std::abort();
        for (const vko::ShaderInputDeclaration::Variable &variable : t.declaration()->variables()) {
            if (variable.settings == nullptr || variable.kind > vko::ShaderInputDeclaration::VECTOR3)
                std::abort();
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    vko::fuzz::quiet_log({&vko::INF, &vko::ERR}); // the log lines of every input

    const std::string input(reinterpret_cast<const char *>(data), size);
    const size_t cut = std::min(input.find('\x1e'), input.size());
    auto *files = new vko::testing::MemoryFileSystem();
    files->add(FILE_NAMES[0], input.substr(0, cut));
    if (cut < input.size())
        files->add(FILE_NAMES[1], input.substr(cut + 1));
    vko::VirtualFileSystem vfs;
    vfs.set_root(files, true);
    vko::RenderingEnvironment environment(false);
    set_render_settings(environment.settings());

    vko::RenderTemplateDatabase database;
    for (const char *name : {FILE_NAMES[0], FILE_NAMES[1], FILE_NAMES[0]}) {
        try {
            database.load_config(vko::idstring(name), 1);
        } catch (const std::exception &) {
            // a file that is missing or does not parse is not recorded
        }
    }
    check(database);
    return 0;
}
