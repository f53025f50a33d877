#pragma once

// The process-wide owner of the instance structs, read once from the
// instance-struct file, and of the atom batchers: one per mesh range,
// material and instance group, shared by every model instance whose atoms
// match. The world renders the batchers that received atoms once per frame
// and purges those of unloaded files. Nothing is drawn on the server; the
// registration, batching and per-instance values are real.

#include "veskox/collections/symboltable.h"
#include "veskox/utility/singleton.h"

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace vko {

class GeometryProducer;
class IndexProducer;
class ObjectDatabase;
class RenderDevice;
class XMLNode;

namespace atombatcher {

class AtomBatcher;
class InstanceParameters;
class ModelInstance;

// Who may share a batcher. Producers are left out for instance groups, so
// that instances of different models share. The database is carried only.
struct BatcherKey {
    GeometryProducer *geometry = nullptr;
    IndexProducer *indices = nullptr;
    idstring group;
    idstring material;
    uint32_t first_index = 0;
    uint32_t primitive_count = 0;
    ObjectDatabase *database = nullptr;

    bool operator<(const BatcherKey &other) const;
};

class AtomBatcherManager : public vko::Singleton<AtomBatcherManager> {
public:
    // Reads the structs of the file (a path of the data tree with '\');
    // a missing file leaves none.
    explicit AtomBatcherManager(const std::string &instance_structures_file);
    ~AtomBatcherManager() override;

    const std::string &instance_structures_file() const { return _file; }

    // The struct elements of one document root: every "instance_struct"
    // child with a name; a name read before keeps its first struct.
    void read_structs(const XMLNode &root);
    // Null for an unknown name.
    const InstanceParameters *instance_struct(idstring name) const;
    size_t instance_struct_count() const { return _structs.size(); }

    // Gives the instance a batcher per technique atom, made on first need.
    // An unknown struct is logged and leaves the instance as it was.
    void add_instance(ModelInstance &instance, idstring struct_name, idstring group_name);
    // Each batcher of the render list, in the order they were first queued.
    void render(RenderDevice *device);
    // Drops every batcher whose file is not in the set.
    void purge(const std::set<ObjectDatabase *> &keep);

    // Called by a batcher that receives its first atom of a frame.
    void add_to_render_list(AtomBatcher *batcher) { _render_list.push_back(batcher); }
    int32_t pass_slot() const { return _pass_slot; }
    const std::map<BatcherKey, std::unique_ptr<AtomBatcher>> &batchers() const { return _batchers; }
    const std::vector<AtomBatcher *> &render_list() const { return _render_list; }

private:
    std::string _file;
    std::map<BatcherKey, std::unique_ptr<AtomBatcher>> _batchers;
    std::vector<AtomBatcher *> _render_list;
    std::map<idstring, std::unique_ptr<InstanceParameters>> _structs;
    int32_t _pass_slot = 0; // nothing changes it
};

} // namespace atombatcher
} // namespace vko
