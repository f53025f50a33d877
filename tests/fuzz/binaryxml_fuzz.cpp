// Compiled XML (".xmb") as a document reads it: any bytes must end in a tree
// or in the engine's error, never in a crash or a hang. A tree that was
// read must survive being written and read again unchanged, and the macro
// definitions it carries must be usable by a text parse, as an include
// that selects them would use them.

#include "tests/support/compiledxml.h"
#include "veskox/files/archive.h"
#include "veskox/files/datastore.h"
#include "veskox/xml/xmldocument.h"
#include "veskox/xml/xmlelementparser.h"
#include "veskox/xml/xmlmacro.h"
#include "veskox/xml/xmlreader.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

void collect_macros(const vko::XMLNode &node, std::vector<const vko::XMLMacro *> &out)
{
    if (node.type() == vko::XMLNode::MACRO)
        out.push_back(&node.macro());
    for (const auto &child : node.children())
        collect_macros(*child, out);
}

vko::Archive bounded(const std::string &bytes)
{
    return vko::Archive("fuzz.xmb",
                        new vko::ConstMemoryDataStore(bytes.data(), static_cast<uint32_t>(bytes.size()), false), 0,
                        bytes.size(), false);
}

// A text that uses the macro, parsed with it in the table.
void use_macro(const vko::XMLMacro &macro)
{
    const std::string text = "<r v='" + macro.name + "(1,2)'>" + macro.name + " " + macro.name + "(a)</r>";
    vko::XMLReader reader("use.xml", text.data(), text.size(), vko::XMLReader::UTF8);
    vko::XMLEntityTable entities;
    vko::XMLMacroTable macros;
    macros.add(std::make_unique<vko::XMLMacro>(macro));
    vko::XMLParseContext context(reader, "use.xml", entities, nullptr, &macros, nullptr);
    vko::XMLNode root;
    try {
        vko::parse_root_element(root, context);
    } catch (const std::runtime_error &) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    vko::XMLDocument::set_throw_errors(true);
    const std::string bytes(reinterpret_cast<const char *>(data), size);
    vko::XMLDocument document;
    document.set_file_name("fuzz.xml");
    try {
        vko::Archive in = bounded(bytes);
        if (vko::XMLDocument::read_binary_version(in) != vko::XMLDocument::BINARY_VERSION)
            return 0;
        document.read_binary(in);
    } catch (const std::runtime_error &) {
        return 0;
    }

    vko::testing::check_compiled_round_trip(document);

    std::vector<const vko::XMLMacro *> macros;
    collect_macros(document, macros);
    for (size_t i = 0; i < macros.size() && i < 4; ++i)
        use_macro(*macros[i]);
    return 0;
}
