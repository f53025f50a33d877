// The files of a writeable database: any bytes as "/index.xml" and, after
// the first NUL, as "/local.xml" must load or end in an error, never in a
// crash, a hang or a read beside the data. What loads must save, the saved
// files must load, and from then on load and save repeat the same bytes.
// (Not from the first save on: a modification of an entry nobody added
// lists an addition without indexing the entry, and that addition, once
// saved, is applied by the next load; two such entries whose properties
// differ only outside the resolution order then list differently.)

#include "tests/support/writablememoryfilesystem.h"
#include "veskox/config/database.h"

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace {

const char INFO[] = "<database name=\"fuzz\">"
                    "<declare_property name=\"platform\" values=\"win32\"/>"
                    "<declare_property name=\"language\" values=\"english\"/>"
                    "<resolution_order property0=\"platform\" property1=\"language\"/>"
                    "</database>";

// Loads the directory and saves it; the answer is what the save wrote.
std::string load_and_save(vko::testing::WritableMemoryFileSystem &files, bool write_index, const char *file)
{
    vko::Database database(false, &files, "db");
    if (!database.load(vko::EntrySet()))
        std::abort();
    database.save(write_index, vko::EntrySet());
    return files.read(file);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string bytes(reinterpret_cast<const char *>(data), size);
    const size_t cut = bytes.find('\0');
    vko::testing::WritableMemoryFileSystem files;
    files.write("db/info.xml", INFO);
    files.write("db/index.xml", bytes.substr(0, cut));
    if (cut != std::string::npos)
        files.write("db/local.xml", bytes.substr(cut + 1));
    {
        vko::Database database(false, &files, "db");
        try {
            database.load(vko::EntrySet());
        } catch (const std::runtime_error &) {
            return 0;
        }
        database.save(false, vko::EntrySet());
    }
    // The local changes, then the index, each through a third round.
    const std::string local = load_and_save(files, false, "db/local.xml");
    if (load_and_save(files, false, "db/local.xml") != local)
        std::abort();
    const std::string index = load_and_save(files, true, "db/index.xml");
    if (load_and_save(files, true, "db/index.xml") != index)
        std::abort();
    return 0;
}
