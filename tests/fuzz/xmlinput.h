#pragma once

// Any bytes as an XML file, read into a node tree as the engine reads data
// files; false when they do not parse or hold no element, which a seed must
// never do: the reader behind would see nothing.

#include "veskox/config/node.h"
#include "veskox/files/archive.h"
#include "veskox/files/datastore.h"
#include "veskox/xml/xmldocument.h"

#include "tests/fuzz/replaycheck.h"

#include <cstddef>
#include <cstdint>
#include <exception>

namespace vko::fuzz {

// The same into the engine's own XML tree, under the archive name given.
inline bool parse_xml(const uint8_t *data, size_t size, XMLDocument &document, const char *name = "fuzz.xml")
{
    try {
        Archive archive(name, new ConstMemoryDataStore(data, static_cast<uint32_t>(size), false), 0, size);
        if (document.parse(archive))
            return true;
    } catch (const std::exception &) {
    }
    missed_reader("does not parse as XML");
    return false;
}

inline bool read_xml(const uint8_t *data, size_t size, Node &root)
{
    XMLDocument document;
    if (!parse_xml(data, size, document))
        return false;
    try {
        root.copy_from(document);
    } catch (const std::exception &) {
        missed_reader("does not parse as XML");
        return false;
    }
    if (root.name() == idstring() && root.children().empty()) {
        missed_reader("parses as an empty document");
        return false;
    }
    return true;
}

} // namespace vko::fuzz
