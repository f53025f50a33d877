#pragma once

// Small builders for tests of resource databases: property lists from
// literals, entries at their letter paths, info files from text.

#include "tests/support/memoryarchive.h"
#include "veskox/config/database.h"
#include "veskox/config/databaseentry.h"
#include "veskox/config/keyvaluepairs.h"
#include "veskox/config/node.h"

#include <initializer_list>
#include <string>
#include <utility>

namespace vko::testing {

inline KeyValuePairs props(std::initializer_list<std::pair<const char *, const char *>> pairs)
{
    KeyValuePairs list;
    for (const auto &[key, value] : pairs)
        list.set(idstring(key), idstring(value));
    return list;
}

// An entry whose file lies at its letter path.
inline DatabaseEntry letter_entry(const char *type, const char *name, const KeyValuePairs &properties,
                                  const char *extension)
{
    return DatabaseEntry(idstring(type), idstring(name), properties, idstring(extension),
                         DatabaseEntry::letter_path(idstring(type), idstring(name), properties, idstring(extension)));
}

// An info file declaring platform and language, in that order of precedence.
inline const char *platform_language_info()
{
    return "<database name=\"test\">"
           "<declare_property name=\"platform\" values=\"win32,x360\"/>"
           "<declare_property name=\"language\" values=\"english,french\"/>"
           "<resolution_order property0=\"platform\" property1=\"language\"/>"
           "</database>";
}

inline void read_info_text(Database &database, const std::string &text)
{
    Archive info = file_archive(text, "info.xml");
    database.read_info(info);
}

// The "op" elements of a local-changes file as "OPERATION path", comma
// separated.
inline std::string ops_in(const std::string &text)
{
    Node root;
    Node::parse(root, text);
    std::string out;
    for (const Node &op : root.children())
        out += std::string(out.empty() ? "" : ", ") + op.parameter_ref(idstring("operation")) + " " +
               op.child(0).parameter_ref(idstring("path"));
    return out;
}

} // namespace vko::testing
