#pragma once

// Blends one model of a scene model (the base) towards up to three others
// (expressions) on the graphics side: the base model's producers are
// swapped for the base's own channels plus, per slot, an expression's
// positions, tangents and normals under slot semantics, and the shaders
// read the three weights as custom parameters.

#include "scene/morphtargetinterface.h"
#include "veskox/collections/symboltable.h"
#include "veskox/device/geometryproducer.h"
#include "veskox/device/shaderparametersource.h"
#include "veskox/scene/renderstatefreezer.h"

#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

struct lua_State;

namespace ps3_name_collision {
class SceneModel;
}

namespace vko {

class GeometryAccessor;
class Model;
class Node;

// An object file's "morph_target" element: the base object, then the
// expressions (name, object) in document order.
struct MorphTargetDefinition {
    idstring base;
    std::vector<std::pair<idstring, idstring>> expressions;

    // "base", and the "name" and "object" of each "expression" child;
    // children of other names are ignored.
    void read(const Node &element);
};

class MorphTarget final : public MorphTargetInterface, public RenderStateObject {
public:
    static constexpr size_t MAX_SIMULTANEOUS_BLENDS = 3;
    static constexpr uint32_t APPLY = 1; // render-state flag

    class Geometry;
    class CustomShaderParameters;

    // Raises when the base or an expression's object is no model of the
    // scene model.
    MorphTarget(const MorphTargetDefinition &definition, ps3_name_collision::SceneModel &scene_model);
    ~MorphTarget() override;

    // Applied now, or at the render side's sync when rendering is deferred.
    void set_expressions(const Expressions &expressions) override;
    // No pairs, or weights summing to 0, mean the neutral expression alone.
    void set_expressions_from_script(lua_State *L, int first) override;
    void sync(uint32_t flags) override;

    const Expressions &active_expressions() const { return _active; }
    const std::vector<float> &weights() const { return _weights; }
    idstring neutral_expression() const { return _neutral; }
    Geometry &base_geometry() { return *_base_geometry; }
    Geometry *expression_geometry(idstring name) const;
    Geometry *fallback_geometry(int slot) const { return _fallbacks[size_t(slot - 1)].get(); }
    CustomSP &custom_shader_parameters();

private:
    void apply();

    Model *_base_model;
    std::unique_ptr<Geometry> _base_geometry;
    std::map<idstring, std::unique_ptr<Geometry>> _expressions_db;
    idstring _neutral;
    std::unique_ptr<Geometry> _fallbacks[2]; // slots 1 and 2
    Expressions _active;
    std::vector<float> _weights{1.0f, 0.0f, 0.0f};
    std::unique_ptr<CustomShaderParameters> _custom_sp;
};

// One producer of the swapped set: the base model's own channels but the
// frame (base mode), or one model's positions, tangents and normals under
// the semantics of a slot (expression mode).
class MorphTarget::Geometry final : public GeometryProducer {
public:
    Geometry(Model &model, bool base_mode);
    ~Geometry() override;

    void declaration(std::vector<ChannelDescriptor> &channels, uint32_t &vertex_count) override;
    void fill(void *destination, uint32_t first_vertex, uint32_t vertex_count) override;

    bool base_mode() const { return _base_mode; }
    int32_t slot() const { return _slot; }
    void set_slot(int32_t slot) { _slot = slot; }
    using GeometryProducer::raise_version;

private:
    bool _base_mode;
    int32_t _slot = 0;
    GeometryAccessor *_accessor; // retained
};

// "weights" (a list of scalars) and "weight0" to "weight2".
class MorphTarget::CustomShaderParameters final : public CustomSP {
public:
    static constexpr uint32_t SCALAR_LIST_VARIABLE = 7;

    explicit CustomShaderParameters(MorphTarget &owner) : _owner(owner) {}
    const std::vector<float> &scalar_list(idstring name) override;
    float scalar(idstring name) override;
    uint32_t kind(idstring name) override;

private:
    int weight_index(idstring name) const;
    MorphTarget &_owner;
};

} // namespace vko
