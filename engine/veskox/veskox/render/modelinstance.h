#pragma once

// A model drawn through the atom batcher: an object whose description
// names an instance struct. It submits nothing itself; each frame it
// queues its technique atoms on the batchers the manager gave it, one per
// atom, shared with every instance of the same mesh range and material
// (and, under an instance group name, with instances of other models).

#include "veskox/render/model.h"

#include <cstdint>
#include <vector>

namespace vko::atombatcher {

class AtomBatcher;

class ModelInstance final : public Model {
public:
    static constexpr uint32_t TYPE_ID = 0x62811E00;
    static constexpr uint32_t INSTANCE_KIND_ID = 0x0024AA91;

    // A copy of the source's model with no batchers yet.
    ModelInstance(const Model &source, idstring instance_struct, idstring instance_group);
    ModelInstance(const ModelInstance &source);

    bool is_kind_of(uint32_t type_id) const override;
    bool is_type(uint32_t id) const override { return id == TYPE_ID; }
    PersistentObject *clone() const override;

    // The model's lists, then the batchers for them.
    void build_technique_atoms() override;
    // Queues the current technique's atoms with the view depth.
    void render(RenderDevice *device) override;
    // Every atom on the batcher of its place, drawn with the template once.
    // Atoms past the technique's batchers are not queued.
    void render_with_template(RenderDevice *device, RenderTemplate *render_template);
    bool is_instanced() const override { return true; }

    idstring instance_struct() const { return _instance_struct; }
    idstring instance_group() const { return _instance_group; }
    // By technique index, one per technique atom; not owned.
    const std::vector<std::vector<AtomBatcher *>> &batchers() const { return _batchers; }
    void set_batchers(std::vector<std::vector<AtomBatcher *>> batchers) { _batchers = std::move(batchers); }

private:
    // The technique's batchers, or null when the instance has none there.
    const std::vector<AtomBatcher *> *current_batchers() const;
    float view_depth() const;

    std::vector<std::vector<AtomBatcher *>> _batchers;
    idstring _instance_struct;
    idstring _instance_group;
};

} // namespace vko::atombatcher
