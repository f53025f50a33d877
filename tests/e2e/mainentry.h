#pragma once

// A data tree's main database reduced to one entry: its info file, a
// compiled index that lists only that entry (an "xml" file) and the file
// with the given text, in place of what the tree had.

#include "startuptree.h"

#include "tests/support/databasetesting.h"
#include "tests/support/memoryarchive.h"
#include "tests/support/tempdir.h"
#include "veskox/config/database.h"
#include "veskox/files/diskfilesystem.h"

#include <string>

namespace vko_e2e {

inline const char *const MAIN_DATABASE_INFO =
    "<database name=\"main\"><declare_property name=\"platform\" values=\"win32\"/>"
    "<declare_property name=\"localization\" values=\"english\"/>"
    "<resolution_order property0=\"platform\" property1=\"localization\"/></database>";

inline void write_main_entry(const StartupTree &server, const char *type, const char *name, const std::string &text)
{
    vko::testing::TempDir scratch;
    vko::DiskFileSystem files(scratch.path());
    vko::Database database(false, &files, ""); // the main database's paths start at the tree
    vko::testing::read_info_text(database, MAIN_DATABASE_INFO);
    const vko::DatabaseEntry entry = vko::testing::letter_entry(type, name, {}, "xml");
    database.add_entry(entry, false, true);
    vko::Archive out = vko::testing::writable_archive();
    database.save_binary(out);
    server.tree.write("db/info.xml", MAIN_DATABASE_INFO);
    server.tree.write("compiled/win32/index.bdb", vko::testing::archive_bytes(out));
    server.tree.write(database.file_path(entry), text);
}

} // namespace vko_e2e
