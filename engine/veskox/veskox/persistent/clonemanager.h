#pragma once

// Run-time copies of loaded object graphs. A clone run copies its roots and
// everything they reach, so that references between copies point at copies;
// objects whose class does not copy itself are shared by source and copies.
// The manager keeps every copied set under a numeric id until cleared. One
// thread uses a manager and its runs; nothing is locked.

#include <cstdint>
#include <map>
#include <set>
#include <vector>

namespace vko {

class PersistentObject;

// Source to copy for one clone run; a shared source maps to itself.
class CloneMapping {
public:
    // Null for null; raises when the source was not collected by the run.
    PersistentObject *lookup(PersistentObject *source) const;

    // The same for a typed reference field of a copy.
    template <class T> T *lookup(T *source) const
    {
        return source ? checked_cast<T>(lookup(static_cast<PersistentObject *>(source))) : nullptr;
    }

    // Points each reference field, or each element of a list of them, at its
    // copy, in the order given: remap_all(_nodes, target, plane_target).
    template <class... Fields> void remap_all(Fields &...fields) const { (remap_field(fields), ...); }

private:
    friend class CloneManager;
    template <class T> void remap_field(T *&field) const { field = lookup(field); }
    template <class T> void remap_field(std::vector<T *> &list) const
    {
        for (T *&element : list)
            element = lookup(element);
    }

    struct Entry {
        PersistentObject *clone = nullptr;
        bool done = false;
    };

    template <class T> static T *checked_cast(PersistentObject *object)
    {
        T *typed = dynamic_cast<T *>(object);
        if (!typed)
            fail();
        return typed;
    }
    [[noreturn]] static void fail();

    std::map<PersistentObject *, Entry> _entries;
};

class CloneManager {
public:
    // Everything a run reaches from its roots, by ascending address.
    class DependencySet {
    public:
        const std::set<PersistentObject *> &objects() const { return _objects; }

    private:
        friend class CloneManager;
        std::set<PersistentObject *> _objects;
        // Objects added but not yet asked for their own references: a long
        // chain from a file is walked in a loop, not by recursion.
        std::vector<PersistentObject *> _waiting;
        bool _walking = false;
    };

    struct ClonedObject {
        PersistentObject *object;
        bool owned; // a copy made by the run, deleted with its set
    };
    using CloneSet = std::vector<ClonedObject>;

    CloneManager() = default;
    ~CloneManager();
    CloneManager(const CloneManager &) = delete;
    CloneManager &operator=(const CloneManager &) = delete;

    // Copies the roots and what they reach; the set lists the roots'
    // results first, in the order given, then the rest of the graph.
    uint32_t clone(const std::vector<PersistentObject *> &roots);
    // Deletes every copy and forgets every set; ids start again at 0.
    void clear();
    // Deletes the copies of one set and forgets it; other ids stay.
    void release(uint32_t id);

    // Null for an id without a set.
    const CloneSet *find_set(uint32_t id) const;
    bool empty() const { return _sets.empty(); }

    // Adds an object not yet in the set and lets it add what it refers to.
    static void collect(DependencySet &set, PersistentObject *object);
    // collect for each reference field, or each element of a list of them,
    // in the order given: collect_all(dependencies, _nodes, target).
    template <class... Fields> static void collect_all(DependencySet &set, const Fields &...fields)
    {
        (collect_field(set, fields), ...);
    }

private:
    static void collect_field(DependencySet &set, PersistentObject *object) { collect(set, object); }
    template <class T> static void collect_field(DependencySet &set, const std::vector<T *> &list)
    {
        for (T *element : list)
            collect(set, element);
    }

    std::map<uint32_t, CloneSet> _sets;
    uint32_t _next_id = 0;
};

} // namespace vko
