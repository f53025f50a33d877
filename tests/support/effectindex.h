#pragma once

// A server tree's compiled resource index holding effect definitions: each
// name an "effect" entry at its letter path (effect/s/sparks.effect for
// "sparks"), under the database description TEXTURE_INDEX_INFO. The tree
// still needs the definition's file at each path.

#include "tests/support/textureindex.h"

#include <string>
#include <vector>

namespace vko::testing {

// The letter path of an effect of the index.
inline std::string effect_path(const std::string &name)
{
    return DatabaseEntry::letter_path(idstring("effect"), idstring(name.c_str()), {}, idstring("effect"));
}

// The bytes of compiled/win32/index.bdb.
inline std::string effect_index(const std::vector<std::string> &names)
{
    TempDir scratch;
    DiskFileSystem files(scratch.path());
    Database database(false, &files, "db");
    read_info_text(database, TEXTURE_INDEX_INFO);
    for (const std::string &name : names)
        database.add_entry(letter_entry("effect", name.c_str(), {}, "effect"), false, true);
    Archive out = writable_archive();
    database.save_binary(out);
    return archive_bytes(out);
}

} // namespace vko::testing
