// XML documents that include each other, as the files of the data tree do.
// The input holds up to five files, cut at each byte 0x1E: data/main.xml,
// data/a.xml, data/sub/b.xml, data/other/c.xml and the compiled form of
// data/sub/b.xml. Loading data/main.xml with its includes, XPointer
// selections and macros across files ends in a tree or in the engine's
// error, never in a crash or a hang. A tree that was read leaves no macro
// defined past the element that held it, and survives its compiled form
// written and read again.

#include "tests/support/compiledxml.h"
#include "tests/support/memoryfilesystem.h"
#include "veskox/files/priorityfilesystem.h"
#include "veskox/files/virtualfilesystem.h"
#include "veskox/xml/xmldocument.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace {

const char *const FILE_NAMES[] = {"data/main.xml", "data/a.xml", "data/sub/b.xml", "data/other/c.xml",
                                  "compiled/win32/data/sub/b.xmb"};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    vko::XMLDocument::set_throw_errors(true);
    auto *files = new vko::testing::MemoryFileSystem();
    const std::string input(reinterpret_cast<const char *>(data), size);
    size_t start = 0;
    for (const char *name : FILE_NAMES) {
        const size_t end = std::min(input.find('\x1e', start), input.size());
        files->add(name, input.substr(start, end - start));
        if (end == input.size())
            break;
        start = end + 1;
    }
    vko::PriorityFileSystem root;
    root.mount("/", files, 400, vko::PriorityFileSystem::SEARCH_LIST, true);
    vko::VirtualFileSystem vfs;
    vfs.set_root(&root, false);

    vko::XMLDocument document;
    try {
        if (!document.parse_from_file(FILE_NAMES[0], 0))
            return 0;
    } catch (const std::runtime_error &) {
        return 0;
    }
    // Definitions end with the element that holds them; only a document
    // that is itself a definition keeps one.
    if (document.macros()->size() != (document.type() == vko::XMLNode::MACRO ? 1u : 0u))
        std::abort();

    vko::testing::check_compiled_round_trip(document);
    return 0;
}
