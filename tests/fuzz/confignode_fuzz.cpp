// Configuration XML through Node::parse: any bytes must end in a tree or in
// the engine's error, never in a crash or a hang. A parsed tree must also
// survive a deep copy and a second parse into the filled node.

#include "veskox/config/node.h"
#include "veskox/utility/error.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void dump(const vko::Node &node, std::string &out)
{
    out += node.name().s() + " [" + node.data() + "]";
    for (const vko::Node::Parameter &parameter : node.parameters())
        out += " " + parameter.key.s() + "=" + parameter.value;
    out += "\n";
    for (const vko::Node &child : node.children())
        dump(child, out);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    vko::Node node;
    try {
        vko::Node::parse(node, text);
    } catch (const vko::ErrorWithCStack &) {
        return 0;
    }
    const vko::Node copy(node);
    std::string out, copied;
    dump(node, out);
    dump(copy, copied);
    if (out != copied)
        std::abort();
    // Parsing the same text again into the filled node gives the same tree.
    vko::Node::parse(node, text);
    std::string again;
    dump(node, again);
    if (again != out)
        std::abort();
    return 0;
}
