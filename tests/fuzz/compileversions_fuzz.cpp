// Any bytes as the data compiler's version file ("compile_version.xml"): the
// read ends in seven versions, 0 where the file gives none, never in a
// crash, a hang or an error leaving it; a file it wrote reads back the same.

#include "datacompiler/compileversions.h"
#include "tests/fuzz/quietlog.h"
#include "tests/support/memoryfilesystem.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    vko::fuzz::quiet_log({&vko::WRN});  // the line of a file that does not parse
    vko::testing::MemoryFileSystem files;
    files.add("compiled\\win32\\compile_version.xml", std::string(reinterpret_cast<const char *>(data), size));
    CompileVersions versions;
    versions.read(files, "compiled\\win32\\compile_version.xml");

    vko::testing::MemoryFileSystem written;
    written.add("again.xml", versions.text());
    CompileVersions back;
    back.read(written, "again.xml");
    if (std::memcmp(back.values, versions.values, sizeof versions.values) != 0)
        std::abort();
    return 0;
}
