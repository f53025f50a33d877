#pragma once

// Base of every object stored in persistent-object files: created empty from
// its type id, then filled by load. The record of every class starts with
// the object's name.

#include "veskox/collections/symboltable.h"
#include "veskox/persistent/clonable.h"
#include "veskox/utility/rtti.h"

#include <cstdint>

namespace vko {

class Archive;
class CloneMapping;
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

    // A copy for a clone run; null means the clones share this object.
    virtual PersistentObject *clone() const { return nullptr; }
    // Points a copy's references at the copies of the objects they named.
    virtual void remap_clone_references(CloneMapping &mapping) { (void)mapping; }
    virtual void finish_clone() {}

    // Reads the name as zero-terminated text and interns it. Derived classes
    // call this first, then read their own fields.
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
