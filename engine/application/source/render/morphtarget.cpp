/*
 * Blends a base model towards expression models by swapping the base model's geometry producers.
 * The constructor wraps the models in Geometry objects and registers the weights as shader
 * parameters on the base model. set_expressions stores the choice in _active, and apply, run at
 * once or from sync when rendering is deferred, turns it into slots, weights and a new producer
 * list. Each Geometry describes its vertices in declaration and writes them in fill: base mode
 * copies the channels the slots leave alone, while expression mode writes positions, tangents and
 * normals under its slot's semantics.
 */
#include "render/morphtarget.h"

#include "scene/scenemodel.h"

#include "veskox/config/node.h"
#include "veskox/device/geometryaccessor.h"
#include "veskox/device/renderdeviceresourceinterface.h"
#include "veskox/device/renderingenvironment.h"
#include "veskox/device/vertexstream.h"
#include "veskox/render/model.h"
#include "veskox/script/scriptclass.h"
#include "veskox/utility/error.h"
#include "veskox/utility/referencecounted.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "lua.h"

namespace vko {

namespace {

// These texts go verbatim into the raised messages, which the tests compare in full, so a changed
// word here needs the same change there.
constexpr const char *SOURCE = "morph_target";
constexpr const char *FOUND_MODEL_CHECK = "o3d && o3d->is_type(vko::Model::TYPE_ID)";
constexpr const char *FOUND_EXPRESSION_CHECK = "eit != _expressions_db.end()";

std::string unknown_expression(idstring name)
{
    return "Could not find expression: " + std::string(name.c_str()) + " in expression db. ";
}

// The channels of the base geometry that each slot replaces.
struct SlotSemantics {
    uint32_t position, tangent, normal;
};
// The row number is the slot. Row 0 uses the ordinary semantics, while the values of rows 1 and 2
// must each have a case in unslotted, or fill would not find its output channels.
constexpr SlotSemantics SLOT_SEMANTICS[] = {{1, 21, 2}, {3, 36, 4}, {33, 38, 34}};

// The slot semantics read back as the ones a vertex writer knows.
uint32_t unslotted(uint32_t semantic)
{
    switch (semantic) {
    case 3: case 33: return 1;
    case 4: case 34: return SEM_NORMAL;
    case 36: case 38: return SEM_TANGENT;
    // Slot 0 and the channels of base mode already carry their ordinary semantics.
    default: return semantic;
    }
}

// Null covers both an absent object and one of another kind, so callers need a single check; the
// kind test is what makes the static_cast valid.
Model *find_model(ps3_name_collision::SceneModel &scene_model, idstring name)
{
    Object3D *o3d = scene_model.object(name);
    return o3d != nullptr && o3d->is_kind_of(Model::TYPE_ID) ? static_cast<Model *>(o3d) : nullptr;
}

Vector3 vector_at(const VertexStream &stream, uint32_t semantic, size_t index)
{
    // A missing channel or an index past its end gives a default vector, so fill can ask for
    // tangents or binormals without checking that the model has them.
    const ChannelView *view = stream.find(semantic);
    if (view == nullptr || index >= view->count)
        return Vector3();
    return ChannelElements<Vector3>(*view).get(index);
}

// The model's sign of the frame: -1 when the binormal points against
// tangent x normal.
float handedness(const Vector3 &tangent, const Vector3 &normal, const Vector3 &binormal)
{
    Vector3 cross = vko::cross(tangent, normal);
    const float length = cross.length();
    if (length < 0.0001f) // a degenerate frame: right-handed is as good a guess as any
        return 1.0f;
    cross = cross * (1.0f / length);
    // For tangent (1,0,0) and normal (0,0,1) the cross product is (0,-1,0): a binormal of (0,-1,0)
    // gives 1, and (0,1,0) gives -1. A dot product of exactly 0 counts as right-handed.
    return dot(binormal, cross) < 0 ? -1.0f : 1.0f;
}

} // namespace

void MorphTargetDefinition::read(const Node &element)
{
    // The base is overwritten but expressions are appended, so reading a second element into the
    // same definition extends the list. Names are not looked up here; the MorphTarget constructor
    // does that.
    base = element.parameter_idstring(idstring("base"));
    for (const Node &child : element.children()) {
        if (child.name() == idstring("expression"))
            expressions.emplace_back(child.parameter_idstring(idstring("name")),
                                     child.parameter_idstring(idstring("object")));
    }
}

MorphTarget::Geometry::Geometry(Model &model, bool base_mode) : _base_mode(base_mode), _accessor(nullptr)
{
    // Only the first atom and its first producer are used, so both must exist before they are
    // indexed below.
    if (model.atoms().empty() || model.atoms()[0].geometry_producers.empty())
        raise_assertion(SOURCE, 0, "!atoms.empty()", "Model without geometry: " + std::string(model.name().c_str()));
    const RenderAtomRecord &atom = model.atoms()[0];
    GeometryProducer *producer = atom.geometry_producers[0];
    if (vko::Geometry *stored = producer->stored_geometry())
        stored->release_cpu_copy_allowed = false; // the accessor reads it again at each fill
    if (Topology *stored = producer->stored_topology())
        stored->release_cpu_copy_allowed = false;
    RenderDeviceResourceInterface *resources = RenderDeviceResourceInterface::instance();
    GeometryAccessor *accessor =
        resources != nullptr ? resources->create_geometry_accessor(producer, atom.index_producer) : nullptr;
    // A missing resource interface and a failed creation both end here, before anything has been
    // retained.
    if (accessor == nullptr)
        raise_assertion("autoptr", 0, "this", "do not retain NULL");
    accessor->make_own_copy();
    autoptr_retain(accessor); // the device hands it over with its release already queued
    _accessor = accessor;
}

MorphTarget::Geometry::~Geometry()
{
    if (_accessor != nullptr)
        autoptr_release(_accessor);
}

// Channels are appended without clearing the vector, so a caller that reuses one must empty it
// first.
void MorphTarget::Geometry::declaration(std::vector<ChannelDescriptor> &channels, uint32_t &vertex_count)
{
    VertexStream &vertices = *_accessor->vertices();
    if (_base_mode) {
        for (const ChannelDescriptor &channel : _accessor->channels()) {
            const uint32_t s = channel.semantic;
            // The slots feed the frame and the position; the base keeps the rest.
            if (s != 1 && s != SEM_NORMAL && s != SEM_BINORMAL && s != SEM_TANGENT)
                channels.push_back(channel);
        }
    } else {
        // The layout follows the current slot, so set_slot changes what the same geometry
        // declares: slot 1 gives 3, 36 and 4, slot 2 gives 33, 38 and 34.
        const SlotSemantics &slot = SLOT_SEMANTICS[_slot];
        channels.push_back({CT_FLOAT3, slot.position});
        channels.push_back({CT_FLOAT4, slot.tangent});
        channels.push_back({CT_FLOAT4, slot.normal});
    }
    // The model's positions decide the vertex count in both modes, even though base mode does not
    // output them; without positions the count is 0.
    const ChannelView *positions = vertices.find(1);
    vertex_count = positions != nullptr ? positions->count : 0;
}

void MorphTarget::Geometry::fill(void *destination, uint32_t first_vertex, uint32_t vertex_count)
{
    std::vector<ChannelDescriptor> declared;
    uint32_t produced = 0;
    // Called for the channel layout alone; how many vertices are written is set by the
    // vertex_count argument.
    declaration(declared, produced);
    // Mapping the semantics back lets the code below look up the same three channels whatever the
    // slot: 33, 38 and 34 of slot 2 become position, tangent and normal.
    for (ChannelDescriptor &channel : declared)
        channel.semantic = unslotted(channel.semantic);
    VertexStream out(declared, destination, vertex_count);
    const VertexStream &model = *_accessor->vertices();
    if (!_base_mode) {
        const ChannelView *packed = model.find(SEM_MORPH);
        ChannelElements<Vector3> positions(out.channel(1));
        const ChannelView tangents = out.channel(SEM_TANGENT), normals = out.channel(SEM_NORMAL);
        for (uint32_t i = 0; i < vertex_count; ++i) {
            // The source is indexed from first_vertex but the destination from 0: with
            // first_vertex 100, i = 2 reads vertex 102 and writes element 2.
            const size_t v = size_t(first_vertex) + i;
            const Vector3 tangent = vector_at(model, SEM_TANGENT, v), normal = vector_at(model, SEM_NORMAL, v);
            // Stays 0 when the model has no packed channel, when that channel is too short, or
            // when its elements are under four bytes. Otherwise a byte of 51 gives 51 / 255 = 0.2.
            float w = 0.0f;
            // The tangent's w carries the packed channel's fourth byte to the shader.
            if (packed != nullptr && v < packed->count && packed->element_size() >= 4)
                w = float(packed->element(v)[3]) / 255.0f;
            const float t[4] = {tangent.x, tangent.y, tangent.z, w};
            const float s = handedness(tangent, normal, vector_at(model, SEM_BINORMAL, v));
            const float n[4] = {normal.x, normal.y, normal.z, s}; // so the shader can rebuild the binormal
            positions.set(i, vector_at(model, 1, v));
            // Four floats are copied, matching the CT_FLOAT4 that declaration gives tangents and
            // normals; the type there and the array sizes here must change together.
            std::memcpy(tangents.element(i), t, sizeof t);
            std::memcpy(normals.element(i), n, sizeof n);
        }
        return;
    }
    for (const ChannelDescriptor &channel : declared) {
        const ChannelView *source = model.find(channel.semantic);
        if (source == nullptr || source->count <= first_vertex) // left as the device gave it
            continue;
        // A view that starts at first_vertex. element() already includes the channel's offset, so
        // it is taken off again to keep it from counting twice. The check above keeps the unsigned
        // count from wrapping: 3 vertices from first_vertex 1 leave 2.
        ChannelView from = *source;
        from.base = source->element(first_vertex) - source->offset;
        from.count = source->count - first_vertex;
        copy_channel(from, out.channel(channel.semantic), channel_type_size(channel.type), false);
    }
}

const std::vector<float> &MorphTarget::CustomShaderParameters::scalar_list(idstring name)
{
    // This is a reference to the owner's live list, which apply changes in place, so later weights
    // show through it.
    if (name == idstring("weights"))
        return _owner.weights();
    return CustomSP::scalar_list(name);
}

int MorphTarget::CustomShaderParameters::weight_index(idstring name) const
{
    // The position in this array is the index into the weights, so the order matters: "weight1"
    // gives 1, and a name such as "weight3" gives -1.
    static const idstring NAMES[] = {idstring("weight0"), idstring("weight1"), idstring("weight2")};
    for (int i = 0; i < 3; ++i)
        if (name == NAMES[i])
            return i;
    return -1;
}

float MorphTarget::CustomShaderParameters::scalar(idstring name)
{
    const int i = weight_index(name);
    return i >= 0 ? _owner.weights()[size_t(i)] : CustomSP::scalar(name);
}

uint32_t MorphTarget::CustomShaderParameters::kind(idstring name)
{
    // The names answered here must stay the same as those scalar_list and scalar handle
    // themselves.
    if (name == idstring("weights"))
        return SCALAR_LIST_VARIABLE;
    return weight_index(name) >= 0 ? uint32_t(SCALAR_VARIABLE) : uint32_t(NO_VARIABLE);
}

MorphTarget::MorphTarget(const MorphTargetDefinition &definition, ps3_name_collision::SceneModel &scene_model)
    : _base_model(find_model(scene_model, definition.base))
{
    if (_base_model == nullptr)
        raise_assertion(SOURCE, 0, FOUND_MODEL_CHECK,
                        "Could not find base model to use for morph target: " + std::string(definition.base.c_str()));
    _base_geometry = std::make_unique<Geometry>(*_base_model, true);
    _custom_sp = std::make_unique<CustomShaderParameters>(*this);
    // The model gets a plain pointer; _custom_sp keeps the ownership.
    _base_model->add_custom_sp(_custom_sp.get(), idstring());
    // Made whether or not an expression is neutral: the free slots always
    // have something to draw.
    for (int slot = 1; slot <= 2; ++slot) {
        // Fallbacks show the base model's own shape in expression mode. Their slots are fixed
        // here, at index slot - 1, and apply relies on that.
        _fallbacks[slot - 1] = std::make_unique<Geometry>(*_base_model, false);
        _fallbacks[slot - 1]->set_slot(slot);
    }
    for (const auto &[expression, object] : definition.expressions) {
        Model *model = find_model(scene_model, object);
        if (model == nullptr)
            raise_assertion(SOURCE, 0, FOUND_MODEL_CHECK,
                            "Could not find object: " + std::string(object.c_str()) + " for expression: " +
                                expression.c_str());
        // If several expressions name the base model, the last one becomes the neutral one; if
        // none does, _neutral stays empty.
        if (model == _base_model) // the base itself is the neutral pose
            _neutral = expression;
        // A repeated expression name replaces the geometry made for the earlier one.
        _expressions_db[expression] = std::make_unique<Geometry>(*model, false);
    }
    // Must come after the loop, since set_expressions looks names up in _expressions_db. Without a
    // neutral expression the target starts with an empty list.
    set_expressions(_neutral.s().empty() ? Expressions{} : Expressions{{_neutral, 1.0f}});
}

MorphTarget::~MorphTarget() = default;

MorphTarget::Geometry *MorphTarget::expression_geometry(idstring name) const
{
    auto found = _expressions_db.find(name);
    return found != _expressions_db.end() ? found->second.get() : nullptr;
}

CustomSP &MorphTarget::custom_shader_parameters() { return *_custom_sp; }

void MorphTarget::set_expressions(const Expressions &expressions)
{
    for (const auto &expression : expressions)  // refused before anything changes
        if (expression_geometry(expression.first) == nullptr)
            raise_argument_error(SOURCE, 0, FOUND_EXPRESSION_CHECK, unknown_expression(expression.first));
    // apply reads _active when it runs. With deferred rendering the last call before the sync
    // therefore wins, and until then weights() still returns the earlier values.
    _active = expressions;
    // A render thread swaps the producers only at the freezer's sync.
    if (RenderingEnvironment::deferred_rendering())
        notify_render_state(this, APPLY);
    else
        apply();
}

void MorphTarget::set_expressions_from_script(lua_State *L, int first)
{
    Expressions expressions;
    float sum = 0.0f;
    // Arguments are taken as name and weight pairs; a last name without a weight is dropped.
    for (int i = first; i + 1 <= lua_gettop(L); i += 2) {
        const idstring name = script::Arg<idstring>::read(L, i); // not a string: the empty name
        // lua_tonumber gives 0 for a value that is not a number, so such a pair stays in the list
        // with weight 0.
        const float weight = static_cast<float>(lua_tonumber(L, i + 1));
        expressions.emplace_back(name, weight);
        sum += weight;
    }
    // The comparison is exact: 0.5 and -0.5 give 0 and select the neutral expression, while a sum
    // that rounds to a tiny remainder does not.
    if (expressions.empty() || sum == 0.0f) // weights that cancel out mean "back to neutral"
        expressions = _neutral.s().empty() ? Expressions{} : Expressions{{_neutral, 1.0f}};
    // Checked after the return to neutral, so four pairs that cancel out are not refused. apply
    // writes _weights by position and that list has three entries, so a fourth expression must not
    // get through.
    if (expressions.size() > MAX_SIMULTANEOUS_BLENDS)
        raise_argument_error(SOURCE, 0, "expressions.size() <= MAX_SIMULTANEOUS_BLENDS",
                             "Exceeding max number of simultaneous expressions supported (3)");
    set_expressions(expressions);
}

void MorphTarget::sync(uint32_t flags)
{
    if (flags & APPLY)
        apply();
}

void MorphTarget::apply()
{
    std::vector<Geometry *> producers = {_base_geometry.get()};
    // Has to be compared before set_geometry_producers replaces the list at the end.
    const std::vector<GeometryProducer *> &current = _base_model->geometry_producers();
    bool changed = current.size() != _active.size() + 1;
    for (size_t i = 0; i < _active.size(); ++i) {
        Geometry *geometry = expression_geometry(_active[i].first);
        if (geometry == nullptr)
            raise_assertion(SOURCE, 0, FOUND_EXPRESSION_CHECK, unknown_expression(_active[i].first));
        // The slot is the position in the active list, so the same expression may move from slot 0
        // to slot 1 between two calls.
        geometry->set_slot(int32_t(i));
        producers.push_back(geometry);
        if (i + 1 >= current.size() || current[i + 1] != geometry)
            changed = true;
        _weights[i] = _active[i].second;
    }
    // Slot 0 has no fallback, so this starts at 1 at the lowest. One active expression gives base,
    // expression, fallback 1, fallback 2; two add only fallback 2; three add none; an empty list
    // gives the base and both fallbacks.
    for (size_t slot = std::max<size_t>(_active.size(), 1); slot <= 2; ++slot) {
        producers.push_back(_fallbacks[slot - 1].get());
        _weights[slot] = 0.0f;
    }
    // A new version makes the device refill; unchanged producers keep their buffers.
    if (changed)
        for (Geometry *producer : producers)
            producer->raise_version();
    // The range constructor converts each pointer to the base class, as a vector of Geometry
    // pointers does not convert by itself.
    _base_model->set_geometry_producers(std::vector<GeometryProducer *>(producers.begin(), producers.end()));
}

} // namespace vko
