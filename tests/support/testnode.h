#pragma once

// A persistent class with every kind of reference a scene class has, for the
// reader and clone tests until the scene classes exist: a target it aims at,
// a float channel it reads (channels are shared by clones), and children
// that get it as their parent. Record: name, target, channel, child list.

#include "veskox/channels/controller.h"
#include "veskox/persistent/clonemanager.h"
#include "veskox/persistent/persistentobject.h"
#include "veskox/persistent/referencemap.h"

#include <cstdint>
#include <vector>

namespace vko::testing {

class TestNode : public PersistentObject {
public:
    static constexpr uint32_t TYPE_ID = 0x7E57AB01;
    static PersistentObject *create() { return new TestNode(); }

    bool is_kind_of(uint32_t id) const override { return id == TYPE_ID || PersistentObject::is_kind_of(id); }
    uint32_t type_id() const override { return TYPE_ID; }

    void load(Archive &archive, ReferenceMap &references) override
    {
        PersistentObject::load(archive, references);
        read_references(archive, references, target, channel);
        read_reference_list(archive, references, children);
    }
    void save(Archive &archive, ReferenceMap &references) const override
    {
        PersistentObject::save(archive, references);
        write_references(archive, references, target, channel);
        write_reference_list(archive, references, children);
    }
    void post_load() override
    {
        ++post_loads;
        adopt_children();
    }

    void collect_clone_dependencies(CloneManager::DependencySet &dependencies) override
    {
        PersistentObject::collect_clone_dependencies(dependencies);
        CloneManager::collect_all(dependencies, target, channel, children);
    }
    PersistentObject *clone() const override
    {
        auto *copy = new TestNode(*this);
        copy->parent = nullptr;
        copy->finished = 0;
        return copy;
    }
    void remap_clone_references(CloneMapping &mapping) override
    {
        PersistentObject::remap_clone_references(mapping);
        mapping.remap_all(target, channel, children);
        adopt_children();
    }
    void finish_clone() override { ++finished; }

    TestNode *target = nullptr;
    FloatController *channel = nullptr;
    std::vector<TestNode *> children;
    TestNode *parent = nullptr;
    int post_loads = 0;
    int finished = 0;

private:
    void adopt_children()
    {
        for (TestNode *child : children) {
            if (child)
                child->parent = this;
        }
    }
};

// Keeps its base's copy, which makes a TestNode: the clone run must refuse it.
class TestNodeWithoutCopy : public TestNode {
public:
    static constexpr uint32_t TYPE_ID = 0x7E57AB02;
    bool is_kind_of(uint32_t id) const override { return id == TYPE_ID || TestNode::is_kind_of(id); }
    uint32_t type_id() const override { return TYPE_ID; }
};

} // namespace vko::testing
