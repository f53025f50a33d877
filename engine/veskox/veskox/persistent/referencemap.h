#pragma once

// The reference ids of one persistent-object file being read or written.
// Reading: every reference field asks resolve with the id it read; the field
// is filled once an object is registered under that id, whichever of the two
// comes first in the file. Writing: map_reference numbers the objects.

#include "veskox/utility/error.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vko {

class Archive;
class PersistentObject;

// A save that names an object the writer never entered.
class UnkownReferenceError : public ErrorWithCStack {
public:
    using ErrorWithCStack::ErrorWithCStack;
};

// Fills one reference field once its object is known.
class ReferencePatcher {
public:
    // Stores the object in the field, or null when the field cannot hold
    // it; false then.
    virtual bool patch(PersistentObject *object) = 0;
    virtual ~ReferencePatcher() = default;
};

template <class T> class reference_patcher : public ReferencePatcher {
public:
    explicit reference_patcher(T **field) : _field(field) {}

    bool patch(PersistentObject *object) override
    {
        *_field = dynamic_cast<T *>(object);
        return *_field != nullptr;
    }

private:
    T **_field;
};

class ReferenceMap {
public:
    // `file` names the file in the warnings of its references.
    explicit ReferenceMap(std::string file = std::string());
    ~ReferenceMap();
    ReferenceMap(const ReferenceMap &) = delete;
    ReferenceMap &operator=(const ReferenceMap &) = delete;

    // Id 0 is the null reference: the field is cleared at once.
    template <class T> void resolve(uint32_t reference_id, T **field)
    {
        if (reference_id == 0) {
            *field = nullptr;
            return;
        }
        add_patcher(reference_id, std::make_unique<reference_patcher<T>>(field));
    }

    // Applies the patcher now when the id's object is registered, otherwise
    // keeps it until it is. An object of a class the field cannot hold
    // leaves the field null, with a warning naming the file and the ids.
    void add_patcher(uint32_t reference_id, std::unique_ptr<ReferencePatcher> patcher);
    // Registering one object twice under its id changes nothing; another
    // object under a taken id is an error.
    void register_ref(uint32_t reference_id, PersistentObject *object);
    // The object registered under the id so far, or null: for the few
    // records that use an earlier object while they are read.
    PersistentObject *registered(uint32_t reference_id) const;
    // The patchers still waiting; they are dropped while counted.
    size_t check_unresolved();

    // The id under which an object is written; 0 for null. With allow_add
    // an object seen for the first time gets the next free id, otherwise it
    // raises UnkownReferenceError.
    uint32_t map_reference(const PersistentObject *object, bool allow_add);

private:
    struct Entry {
        PersistentObject *object = nullptr;
        std::vector<std::unique_ptr<ReferencePatcher>> pending;
    };

    void apply(ReferencePatcher &patcher, uint32_t reference_id, PersistentObject *object) const;

    std::string _file;
    std::map<uint32_t, Entry> _entries;
    std::map<const PersistentObject *, uint32_t> _ids;
    uint32_t _next_id = 1;
};

// Reference fields of records: a u32 id each, 0 for null.
uint32_t read_reference_id(Archive &archive);
// An object the writer did not enter before raises UnkownReferenceError.
void write_reference(Archive &archive, ReferenceMap &references, const PersistentObject *object);

template <class T> void read_reference(Archive &archive, ReferenceMap &references, T *&field)
{
    references.resolve(read_reference_id(archive), &field);
}

// Several reference fields in record order: read_references(archive,
// references, target, origin) and its writing twin.
template <class... T> void read_references(Archive &archive, ReferenceMap &references, T *&...fields)
{
    (read_reference(archive, references, fields), ...);
}
template <class... T> void write_references(Archive &archive, ReferenceMap &references, const T *...objects)
{
    (write_reference(archive, references, objects), ...);
}

// A list: the count, then one id per element. The count must fit in what
// the record has left, and the list is sized once, before any patcher holds
// an element's address.
uint32_t read_reference_count(Archive &archive);
void write_reference_count(Archive &archive, size_t count);

template <class T> void read_reference_list(Archive &archive, ReferenceMap &references, std::vector<T *> &list)
{
    list.assign(read_reference_count(archive), nullptr);
    for (T *&element : list)
        read_reference(archive, references, element);
}

template <class T>
void write_reference_list(Archive &archive, ReferenceMap &references, const std::vector<T *> &list)
{
    write_reference_count(archive, list.size());
    for (const T *element : list)
        write_reference(archive, references, element);
}

} // namespace vko
