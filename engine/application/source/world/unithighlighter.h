#pragma once

// Draws chosen units again with special materials (outlines, selection
// glows, x-ray). Scripts name configurations of up to five materials,
// restrict by name patterns which models of a unit take part, and add and
// remove units. Each highlighted unit has an entry that is a renderable of
// its own culling group and submits copies of its models' atoms that carry
// the configuration's materials.

#include "scene/cullingmanager.h"

#include "veskox/persistent/persistentobject.h"
#include "veskox/render/model.h"
#include "veskox/render/renderable.h"
#include "veskox/script/scriptclass.h"

#include <array>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace vko {

class LodRenderable;
class Unit;
class UnitHighlighter;
VKO_SCRIPT_CLASS(UnitHighlighter, "UnitHighlighter", NoScriptBase);

class UnitHighlighter : public PersistentObject, public ScriptReferenceBase, public ScriptReference<UnitHighlighter> {
public:
    static constexpr uint32_t TYPE_ID = 0x10EAABE1;
    VKO_SCRIPT_OBJECT(UnitHighlighter, push_cached_handle)
    static constexpr size_t MATERIALS = 5;

    struct Config {
        idstring name;
        std::array<idstring, MATERIALS> materials; // empty: none
    };
    class Unit;

    // The entries' culling groups go into the manager (the World's).
    explicit UnitHighlighter(CullingManager &culling_manager);
    ~UnitHighlighter() override;

    bool is_kind_of(uint32_t type_id) const override { return type_id == TYPE_ID || type_id == 0x0024AA91; }

    void add_config(const Config &config) { _configs.push_back(config); }
    // Raises for an unknown configuration; a unit with an entry keeps it.
    void add_unit(vko::Unit *unit, idstring config_name);
    // Hands the entry to deferred deletion; the last entry takes its place.
    void remove_unit(vko::Unit *unit);
    void set_name_filter(std::vector<idstring> patterns) { _name_filter = std::move(patterns); }

    const std::vector<Config> &configs() const { return _configs; }
    const std::vector<idstring> &name_filter() const { return _name_filter; }
    const std::vector<Unit *> &entries() const { return _entries; }

private:
    CullingManager &_culling_manager;
    std::vector<Config> _configs;
    std::vector<idstring> _name_filter;
    std::vector<Unit *> _entries; // owned
};

// One highlighted unit.
class UnitHighlighter::Unit final : public Renderable {
public:
    Unit(vko::Unit &unit, const Config &config, const std::vector<idstring> &name_filter,
         CullingManager &culling_manager);

    // The atoms of every visible object taking part, built on first use.
    void render(RenderDevice *device) override;

    vko::Unit &unit() const { return _unit; }
    const std::vector<RenderableObject3D *> &objects() const { return _objects; }
    Material *material(size_t index) const { return _materials[index]; }
    // Null before the model was first drawn.
    const std::vector<RenderAtomRecord> *highlight_atoms(const Model *model) const;

private:
    struct HighlightAtoms {
        std::vector<RenderAtomRecord> atoms;
        std::vector<std::unique_ptr<Model::ShaderParameters>> parameters;
    };

    HighlightAtoms build_highlight_atoms(Model &model) const;
    Material *choose_material(Model &model, const RenderAtomRecord &atom) const;

    vko::Unit &_unit;
    std::unique_ptr<CullingGroup> _culling_group;
    std::array<Material *, MATERIALS> _materials{};
    std::vector<RenderableObject3D *> _objects;
    std::vector<std::pair<const Model *, HighlightAtoms>> _highlight_atoms;
};

} // namespace vko
