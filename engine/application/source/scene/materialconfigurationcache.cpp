/*
 * Keeps one counted MaterialManager per name in two maps that must stay in step: one from name to
 * entry, one from configuration pointer back to an iterator into the first. A retrieval either
 * raises the count or reads a new configuration, and a give-back finds its entry by pointer.
 * Reading and teardown can both call back into the cache for mirrored configurations, so the maps
 * are brought up to date before a configuration goes to the collector.
 */
#include "scene/materialconfigurationcache.h"

#include "scene/materialmanager.h"
#include "veskox/config/database.h"
#include "veskox/config/databaseentry.h"
#include "veskox/config/node.h"
#include "veskox/files/virtualfilesystem.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"
#include "veskox/script/garbagecollector.h"

#include <ostream>
#include <vector>

namespace vko {

namespace {

const char *const SOURCE = "materialmanager";

// The lines these checks report: handlers match on them, so each is named once.
constexpr int DUPLICATE_CONFIG_LINE = 835;
constexpr int REVERSE_LOOKUP_LINE = 94;

// Tells a missing file from one that was there but refused, so that only the missing one is logged
// as not found. With no file system published, nothing exists.
bool file_exists(const std::string &path)
{
    VirtualFileSystem *files = VirtualFileSystem::instance();
    return files && files->exists(path);
}

// Made on the first call, so it does not depend on the order in which static objects are set up.
const idstring &config_type()
{
    static const idstring type("material_config");
    return type;
}

} // namespace

// A configuration given back while another's teardown runs may leave the
// map under the loop, so names are looked up one at a time.
MaterialConfigurationCache::~MaterialConfigurationCache()
{
    std::vector<idstring> names;
    for (const auto &[name, entry] : _configurations)
        names.push_back(name);
    for (idstring name : names) {
        const auto it = _configurations.find(name);
        // An entry with 2 uses drops to 1 and stays; one with 1 use drops to 0 and goes on to the
        // collector.
        if (it == _configurations.end() || --it->second.uses > 0)
            continue;
        MaterialManager *configuration = it->second.configuration;
        // Both maps forget the configuration before it is collected, as an immediate collector
        // deletes it here and its teardown may come back to this cache.
        _rev_material_configs.erase(configuration);
        _configurations.erase(it);
        GarbageCollector::collect(configuration);
    }
    _configurations.clear();
    _rev_material_configs.clear();
    // Withdrawn last, so that teardowns run by the loop above still find the cache.
    withdraw_instance();
}

MaterialManager *MaterialConfigurationCache::retrieve(idstring name)
{
    const auto found = _configurations.find(name);
    if (found != _configurations.end()) {
        ++found->second.uses;
        return found->second.configuration;
    }
    // A name is in this set only while it is being read. If "loop" mirrors itself, the inner
    // request finds no finished entry, fails to insert the name again and gets null instead of
    // recursing without end.
    if (!_loading.insert(name).second) {
        ERR << "[MaterialConfigurationCache::retrieve] Material config mirrors itself: " << name.s() << std::endl;
        return nullptr;
    }
    auto configuration = std::make_unique<MaterialManager>(name);
    read_configuration(name, *configuration);
    _loading.erase(name);
    insert(name, configuration.get());
    // Released only after the insertion, so a raise there still deletes the new configuration.
    return configuration.release();
}

// The database entry first, then the name as a file path. A configuration
// with neither, or whose file does not parse, stays empty.
void MaterialConfigurationCache::read_configuration(idstring name, MaterialManager &configuration)
{
    const DatabaseEntry *entry = MainDatabase::lookup(config_type(), name);
    try {
        if (entry->valid()) {
            Node materials;
            MainDatabase::instance()->read_node(DatabaseEntry(*entry), materials);
            configuration.read(materials, MainDatabase::instance()->file_path(*entry));
        } else if (!configuration.read_file(name.s()) && !file_exists(name.s())) {
            ERR << "[MaterialConfigurationCache::retrieve] Failed finding material config: " << name.s() << std::endl;
        }
    } catch (const ErrorWithCStack &error) {
        ERR << "[MaterialConfigurationCache::retrieve] Failed reading material config: " << name.s() << ": "
            << error.what() << std::endl;
    } catch (...) {
        // Otherwise a later request for this name would be taken for a mirror of itself.
        _loading.erase(name);
        throw;
    }
}

void MaterialConfigurationCache::insert(idstring name, MaterialManager *configuration)
{
    const auto [it, added] = _configurations.emplace(name, Entry{configuration, 1});
    // The reverse entry is tried only when the name was new, and a known pointer makes it fail.
    const bool rit_res_second = added && _rev_material_configs.emplace(configuration, it).second;
    if (!rit_res_second) {
        if (added)
            _configurations.erase(it); // the maps stay in step; the caller keeps the configuration
        raise_assertion(SOURCE, DUPLICATE_CONFIG_LINE, "rit_res.second",
                        "Duplicate iterator added to MaterialConfigurationCache: " + name.s());
    }
}

void MaterialConfigurationCache::unretrieve(MaterialManager *configuration)
{
    if (!configuration)
        return;
    const auto it = _rev_material_configs.find(configuration);
    if (it == _rev_material_configs.end())
        raise_assertion(SOURCE, REVERSE_LOOKUP_LINE, "it != _rev_material_configs.end()",
                        "Unable to unretrieve material config, not found in reverse lookup");
    Entry &entry = it->second->second;
    if (--entry.uses > 0)
        return;
    // The name's entry goes first, because its iterator is stored in the reverse entry erased
    // next.
    _configurations.erase(it->second);
    _rev_material_configs.erase(it);
    GarbageCollector::collect(configuration);
}

} // namespace vko
