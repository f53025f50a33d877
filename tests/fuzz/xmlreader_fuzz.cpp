// XML text through the reader and the element parser as a document reads a
// file: any bytes must end in a tree or in the engine's error, never in a
// crash or a hang. ASCII inputs are also read a second time widened to
// UTF-32, where every character takes the decoding path: both readings must
// give the same tree or the same error.

#include "veskox/xml/xmlelementparser.h"
#include "veskox/xml/xmlmacro.h"
#include "veskox/xml/xmlnode.h"
#include "veskox/xml/xmlreader.h"

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>

namespace {

void dump(const vko::XMLNode &node, std::string &out)
{
    out += std::to_string(node.type()) + " " + node.name().s() + " " + std::to_string(node.line()) + " [" +
           node.data() + "]";
    for (const auto &[key, value] : node.parameters())
        out += " " + key.s() + "=" + value;
    if (node.type() == vko::XMLNode::MACRO)
        out += " " + node.macro().name + "=" + node.macro().body;
    out += "\n";
    for (const auto &child : node.children())
        dump(*child, out);
}

// The tree as text, or the error the reading ended with.
std::string read(const std::string &bytes, int encoding)
{
    try {
        if (encoding < 0)
            encoding = vko::XMLReader::detect_encoding("fuzz.xml", bytes.data(), bytes.size());
        vko::XMLReader reader("fuzz.xml", bytes.data(), bytes.size(), encoding);
        vko::XMLEntityTable entities;
        vko::XMLMacroTable macros;
        bool unknown = false;
        vko::XMLParseContext context(reader, "fuzz.xml", entities, &unknown, &macros, nullptr);
        vko::XMLNode root;
        vko::parse_root_element(root, context);
        // A deep copy must hold the same tree.
        const vko::XMLNode copy(root);
        std::string out, copied;
        dump(root, out);
        dump(copy, copied);
        if (out != copied)
            std::abort();
        return out + (unknown ? "unknown entity\n" : "");
    } catch (const std::exception &error) {
        return std::string("error: ") + error.what();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string bytes(reinterpret_cast<const char *>(data), size);
    read(bytes, -1);

    for (const unsigned char b : bytes) {
        if (b >= 0x80)
            return 0;
    }
    // "rnd" draws the shared generator, so two readings differ.
    if (bytes.find("rnd") != std::string::npos)
        return 0;
    std::string wide;
    wide.reserve(bytes.size() * 4);
    for (const char b : bytes) {
        wide.push_back(b);
        wide.append(3, '\0');
    }
    if (read(bytes, vko::XMLReader::UTF8) != read(wide, vko::XMLReader::UTF32LE))
        std::abort();
    return 0;
}
