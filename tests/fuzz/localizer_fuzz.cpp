// A strings source as Localizer:load reads it, once as an XML file and once
// as the "strings" entry of the main database: any bytes must end in texts
// or in a source that is not kept, never in a crash. Every identifier added
// has a text, and a source is read once until the table is flushed. The two
// readings are not compared: a file goes through the XML document, an entry
// through the database's own parser, and each reads broken files and bytes
// beyond ASCII in its own way.

#include "tests/support/databasetesting.h"
#include "tests/support/memoryfilesystem.h"
#include "utility/localizer.h"
#include "veskox/config/database.h"
#include "veskox/files/virtualfilesystem.h"
#include "veskox/utility/debugstream.h"
#include "tests/fuzz/quietlog.h"

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <sstream>
#include <string>
#include <vector>

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

// False when the source could not be read, whichever way that was said.
bool load(vko::Localizer &localizer, const char *source, vko::idstring group)
{
    try {
        return localizer.load(source, group);
    } catch (const std::exception &) {
        return false;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    vko::fuzz::quiet_log({&vko::ERR, &vko::WRN}); // the log lines of broken files
    static vko::Localizer *localizer = new vko::Localizer();
    localizer->flush();

    const std::string input(reinterpret_cast<const char *>(data), size);
    auto *files = new vko::testing::MemoryFileSystem();
    files->add("strings/menu.xml", input);
    files->add("strings/menu.strings", input);
    vko::VirtualFileSystem vfs;
    vfs.set_root(files, true);
    vko::MainDatabase main{false, &vfs, ""};
    vko::testing::read_info_text(main, "<database/>");
    main.add_entry(vko::DatabaseEntry(vko::idstring("strings"), vko::idstring("menu"), {}, vko::idstring("strings"),
                                      "strings/menu.strings"),
                   false, true);

    struct Source {
        const char *name;
        vko::idstring group;
    };
    for (const Source &source : {Source{"strings/menu.xml", vko::idstring("file")},
                                 Source{"menu", vko::idstring("entry")}}) {
        const bool read = load(*localizer, source.name, source.group);
        const std::vector<vko::idstring> ids = localizer->ids(source.group);
        for (vko::idstring id : ids)
            check(localizer->exists(id) && !localizer->lookup(id).empty());
        // Kept: a second load adds nothing.
        if (read)
            check(load(*localizer, source.name, source.group) && localizer->ids(source.group).size() == ids.size());
    }
    return 0;
}
