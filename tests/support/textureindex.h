#pragma once

// A server tree's compiled resource index holding textures: each name a
// 64 x 32 colour map at its letter path (texture/r/rock.tga for "rock"),
// under the database description TEXTURE_INDEX_INFO. The tree still needs
// a file at each path.

#include "tests/support/databasetesting.h"
#include "tests/support/memoryarchive.h"
#include "tests/support/tempdir.h"
#include "veskox/device/textureproperties.h"
#include "veskox/files/diskfilesystem.h"

#include <memory>
#include <string>
#include <vector>

namespace vko::testing {

inline const char *const TEXTURE_INDEX_INFO =
    "<database name=\"main\"><declare_property name=\"platform\" values=\"win32\"/>"
    "<declare_property name=\"localization\" values=\"english\"/>"
    "<resolution_order property0=\"platform\" property1=\"localization\"/></database>";

// The letter path of a texture of the index.
inline std::string texture_path(const std::string &name)
{
    return DatabaseEntry::letter_path(idstring("texture"), idstring(name.c_str()), {}, idstring("tga"));
}

// The bytes of compiled/win32/index.bdb.
inline std::string texture_index(const std::vector<std::string> &names)
{
    TextureProperties::register_creator();
    TempDir scratch;
    DiskFileSystem files(scratch.path());
    Database database(false, &files, "db");
    read_info_text(database, TEXTURE_INDEX_INFO);
    for (const std::string &name : names) {
        DatabaseEntry entry = letter_entry("texture", name.c_str(), {}, "tga");
        auto properties = std::make_unique<TextureProperties>();
        properties->width = 64;
        properties->height = 32;
        properties->color_map = true;
        entry.set_custom_data(std::move(properties));
        database.add_entry(entry, false, true);
    }
    Archive out = writable_archive();
    database.save_binary(out);
    return archive_bytes(out);
}

} // namespace vko::testing
