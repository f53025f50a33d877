#include "veskox/persistent/clonemanager.h"

#include "veskox/persistent/persistentobject.h"
#include "veskox/utility/deleteall.h"
#include "veskox/utility/error.h"

namespace vko {

PersistentObject *CloneMapping::lookup(PersistentObject *source) const
{
    if (!source)
        return nullptr;
    const auto found = _entries.find(source);
    if (found == _entries.end())
        fail();
    return found->second.clone;
}

void CloneMapping::fail()
{
    throw ErrorWithCStack("[Vesko:CloneMapping] Reference patching failed.");
}

CloneManager::~CloneManager()
{
    clear();
}

void CloneManager::collect(DependencySet &set, PersistentObject *object)
{
    if (!object || !set._objects.insert(object).second)
        return;
    // Objects call collect again from collect_clone_dependencies: the
    // outermost call drains a work list instead of recursing, so a long
    // chain of references cannot exhaust the stack.
    set._waiting.push_back(object);
    if (set._walking)
        return;
    set._walking = true;
    while (!set._waiting.empty()) {
        PersistentObject *next = set._waiting.back();
        set._waiting.pop_back();
        next->collect_clone_dependencies(set);
    }
    set._walking = false;
}

namespace {

// Copies made by a run that has not recorded its set yet; a failed run
// deletes them.
class Copies {
public:
    ~Copies() { delete_all(_copies); }
    void add(PersistentObject *copy) { _copies.push_back(copy); }
    void release() { _copies.clear(); }

private:
    std::vector<PersistentObject *> _copies;
};

} // namespace

uint32_t CloneManager::clone(const std::vector<PersistentObject *> &roots)
{
    DependencySet dependencies;
    for (PersistentObject *root : roots)
        collect(dependencies, root);

    CloneMapping mapping;
    Copies copies;
    for (PersistentObject *source : dependencies._objects) {
        // A null copy means the object is shared, not copied: references to
        // it keep pointing at the source.
        PersistentObject *copy = source->clone();
        if (copy) {
            copies.add(copy);
            // A class that inherits its base's copy would make a base object.
            if (!copy->is_kind_of(source->type_id()))
                throw ErrorWithCStack("[Vesko:CloneManager]Trying to clone a object which does not have cloning "
                                      "mechanism implemented");
        }
        mapping._entries.emplace(source, CloneMapping::Entry{copy ? copy : source, false});
    }

    CloneSet list;
    list.reserve(mapping._entries.size());
    // A copy is remapped as it is listed; a shared source is listed as itself.
    auto place = [&](PersistentObject *source, CloneMapping::Entry &entry) {
        if (entry.done)
            return;
        if (entry.clone == source) {
            list.push_back({source, false});
        } else {
            entry.clone->remap_clone_references(mapping);
            list.push_back({entry.clone, true});
        }
        entry.done = true;
    };
    // Roots first, in the caller's order, so a set's first entries are the
    // copies of what was asked for.
    for (PersistentObject *root : roots) {
        if (root)
            place(root, mapping._entries.at(root));
        else
            list.push_back({nullptr, false});
    }
    for (auto &[source, entry] : mapping._entries)
        place(source, entry);
    // Only after every copy is remapped: finishing may follow references.
    for (auto &[source, entry] : mapping._entries) {
        if (entry.clone != source)
            entry.clone->finish_clone();
    }

    // Numbered only once the run has succeeded: a failed run records no set
    // and leaves its copies to be deleted.
    const uint32_t id = _next_id++;
    _sets.emplace(id, std::move(list));
    copies.release();
    return id;
}

namespace {

void delete_owned(const CloneManager::CloneSet &list)
{
    for (const CloneManager::ClonedObject &element : list) {
        if (element.owned)
            delete element.object;
    }
}

} // namespace

void CloneManager::clear()
{
    for (auto &[id, list] : _sets)
        delete_owned(list);
    _sets.clear();
    _next_id = 0;
}

void CloneManager::release(uint32_t id)
{
    const auto found = _sets.find(id);
    if (found == _sets.end())
        return;
    delete_owned(found->second);
    _sets.erase(found);
}

const CloneManager::CloneSet *CloneManager::find_set(uint32_t id) const
{
    const auto found = _sets.find(id);
    return found == _sets.end() ? nullptr : &found->second;
}

} // namespace vko
