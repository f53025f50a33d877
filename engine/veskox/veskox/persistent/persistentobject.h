#pragma once

// Base of every object stored in persistent-object files: created empty from
// its type id, then filled by load, or built by code; either way it may be
// cloned. The record of most classes starts with the object's name.

#include "veskox/collections/symboltable.h"
#include "veskox/persistent/clonable.h"
#include "veskox/persistent/clonemanager.h"
#include "veskox/utility/rtti.h"

#include <cstdint>

namespace vko {

class Archive;
class ObjectDatabase;
class ReferenceMap;

class PersistentObject : public Clonable, public RTTI {
public:
    static constexpr uint32_t TYPE_ID = 0x2EB43C77;

    PersistentObject() = default;
    explicit PersistentObject(idstring name) : _name(name) {}
    ~PersistentObject() override = default;

    bool is_kind_of(uint32_t type_id) const override;
    uint32_t type_id() const override { return TYPE_ID; }

    // A class that refers to other objects overrides the three clone hooks
    // together, each calling its base first: collect hands every referenced
    // object to CloneManager::collect, clone copies member by member (the
    // references still name the sources), remap points them at the copies.
    // ReferenceFields writes all three for references that are plain fields.
    virtual void collect_clone_dependencies(CloneManager::DependencySet &dependencies) { (void)dependencies; }
    // Null: the clones share this object instead of copying it.
    virtual PersistentObject *clone() const { return nullptr; }
    virtual void remap_clone_references(CloneMapping &mapping) { (void)mapping; }
    // Runs on every copy once all copies of the run are remapped.
    virtual void finish_clone() {}

    // Reads the name as zero-terminated text and interns it. Derived classes
    // call this first, then read their own fields; reference fields are
    // filled later, through the map, and are valid from post_load on.
    virtual void load(Archive &archive, ReferenceMap &references);
    // Writes the name with its terminating zero.
    virtual void save(Archive &archive, ReferenceMap &references) const;
    // Runs once every reference of the file has been patched.
    virtual void post_load() {}
    virtual void set_database(ObjectDatabase *database) { (void)database; }

    idstring name() const { return _name; }
    void set_name(idstring name) { _name = name; }

private:
    idstring _name;
};

} // namespace vko

// The stored form of a class of the object files, declared once for all:
// each reads and writes its base's fields first, then its own.
#define VKO_PERSISTENT_STORED_FORM                                                                                   \
    void load(::vko::Archive &archive, ::vko::ReferenceMap &references) override;                                    \
    void save(::vko::Archive &archive, ::vko::ReferenceMap &references) const override

// The three clone hooks of a class copied member by member that refers to
// other objects (see PersistentObject).
#define VKO_PERSISTENT_CLONE(Class)                                                                                  \
    void collect_clone_dependencies(::vko::CloneManager::DependencySet &dependencies) override;                      \
    ::vko::PersistentObject *clone() const override { return new Class(*this); }                                     \
    void remap_clone_references(::vko::CloneMapping &mapping) override
