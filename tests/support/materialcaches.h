#pragma once

// Material configurations in tests: entries of a main database over files in
// memory, and the end of the configuration cache in the application's
// order, with what it lets go deleted while the caches its teardown needs
// still exist.

#include "scene/materialconfigurationcache.h"
#include "veskox/config/database.h"
#include "veskox/script/garbagecollector.h"

#include "tests/support/memoryfilesystem.h"

#include <memory>
#include <string>

namespace vko::testing {

inline void add_file_entry(MainDatabase &main, MemoryFileSystem &files, const char *type, const char *name,
                           const std::string &path, const std::string &bytes)
{
    main.add_entry(DatabaseEntry(idstring(type), idstring(name), {}, idstring(""), path), false, true);
    files.add(path, bytes);
}

inline void end_material_cache(std::unique_ptr<MaterialConfigurationCache> &cache)
{
    DeleteQueue &collected = GarbageCollector::instance().thread_queue();
    collected.delete_all();
    collected.set_immediate(true);
    cache.reset();
    collected.set_immediate(false);
}

} // namespace vko::testing
