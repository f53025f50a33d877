#pragma once

// Material configurations shared between models: asking for one by name
// loads it the first time and counts a user; each user gives it back once,
// and the last one hands it to the garbage collector, so its materials stay
// valid until the collector runs. Main thread only: no lock.

#include "veskox/collections/symboltable.h"
#include "veskox/utility/singleton.h"

#include <cstdint>
#include <map>
#include <memory>
#include <set>

namespace vko {

class MaterialManager;

class MaterialConfigurationCache : public Singleton<MaterialConfigurationCache> {
public:
    struct Entry {
        MaterialManager *configuration = nullptr;
        uint32_t uses = 0;
    };
    using Configurations = std::map<idstring, Entry>;

    MaterialConfigurationCache() { publish_instance(); }
    // Each configuration loses one user; those left without go to the
    // collector, the others are no longer the cache's.
    ~MaterialConfigurationCache() override;

    static bool exists() { return instance() != nullptr; }

    // The configuration of the name, read on the first request from its
    // "material_config" entry, else from the file of that path; one with
    // neither is empty (with an ERR line) and cached all the same. Null
    // only for a configuration that mirrors itself, directly or not.
    MaterialManager *retrieve(idstring name);
    // A null configuration is ignored; one the cache does not know fails.
    void unretrieve(MaterialManager *configuration);
    // Enters a configuration with one user; the cache owns it from then on.
    // A name or configuration it already has raises, and stays the caller's.
    void insert(idstring name, MaterialManager *configuration);

    const Configurations &configurations() const { return _configurations; }
    size_t reverse_lookup_size() const { return _rev_material_configs.size(); }

private:
    void read_configuration(idstring name, MaterialManager &configuration);

    Configurations _configurations;
    std::map<MaterialManager *, Configurations::iterator> _rev_material_configs;
    std::set<idstring> _loading;
};

} // namespace vko
