#include "render/customgeometry.h"

#include "veskox/device/renderdevice.h"
#include "veskox/device/rendertemplatedatabase.h"
#include "veskox/device/vertexstream.h"
#include "veskox/script/scriptvector3.h"
#include "veskox/utility/error.h"
#include "veskox/vesko.h"

#include <algorithm>
#include <utility>

#include "lauxlib.h"

namespace vko {

namespace {

constexpr const char *SOURCE = "custom_geometry";
// The lines the setters' checks report, one per element type.
constexpr int TYPE_CHECK_LINES[] = {0, 162, 176, 190, 203};
constexpr const char *TYPE_CHECKS[] = {"", "base->type == vko::CT_FLOAT1", "base->type == vko::CT_FLOAT2",
                                       "base->type == vko::CT_FLOAT3", "base->type == vko::CT_FLOAT4"};
constexpr uint32_t TRIANGLE_LIST = 3;

const std::map<idstring, uint32_t> &semantics()
{
    static const std::map<idstring, uint32_t> table = {
        {idstring("position"), 1},      {idstring("normal"), 2},        {idstring("position1"), 3},
        {idstring("normal1"), 4},       {idstring("position2"), 33},    {idstring("normal2"), 34},
        {idstring("uv0"), 7},           {idstring("uv1"), 8},           {idstring("uv2"), 9},
        {idstring("uv3"), 10},          {idstring("uv4"), 11},          {idstring("uv5"), 12},
        {idstring("uv6"), 13},          {idstring("uv7"), 14},          {idstring("bone_indices"), 15},
        {idstring("bone_weights"), 17}, {idstring("tangent"), 21},      {idstring("binormal"), 20},
    };
    return table;
}

const std::map<idstring, uint32_t> &element_types()
{
    static const std::map<idstring, uint32_t> table = {
        {idstring("float"), CT_FLOAT1}, {idstring("float2"), CT_FLOAT2},
        {idstring("float3"), CT_FLOAT3}, {idstring("float4"), CT_FLOAT4}};
    return table;
}

} // namespace

// The vertex producer: the declaration in the order channels were added,
// filled channel by channel in rising semantic order.
class CustomGeometry::Geometry final : public GeometryProducer {
public:
    explicit Geometry(CustomGeometry &owner) : _owner(owner) { set_owner(&owner); }

    void declaration(std::vector<ChannelDescriptor> &channels, uint32_t &vertex_count) override
    {
        channels.insert(channels.end(), _owner._declaration.begin(), _owner._declaration.end());
        vertex_count = _owner._vertex_count;
    }

    // Writes vertices first_vertex onwards into a buffer of vertex_count
    // whole vertices; a channel shorter than that supplies its own values.
    void fill(void *destination, uint32_t first_vertex, uint32_t vertex_count) override
    {
        VertexStream stream(_owner._declaration, destination, vertex_count);
        for (auto &[semantic, channel] : _owner._channels) {
            const uint32_t length = static_cast<uint32_t>(channel.values.size() / channel.type);
            if (length <= first_vertex) // a channel set for fewer vertices keeps the device's values
                continue;
            ChannelView source;
            source.descriptor = {channel.type, semantic};
            source.stride = channel.type * sizeof(float);
            source.base = reinterpret_cast<uint8_t *>(channel.values.data()) + size_t(first_vertex) * source.stride;
            source.count = length - first_vertex;
            copy_channel(source, stream.channel(semantic), source.stride, false);
        }
    }

private:
    CustomGeometry &_owner;
};

class CustomGeometry::ShaderParameters final : public Material::Shader {
public:
    ShaderParameters(CustomGeometry &owner, Material *material) : _owner(owner) { set_shader_material(material); }
    const Matrix4 &object_matrix() override { return _owner.world_matrix(); }

private:
    CustomGeometry &_owner;
};

CustomGeometry::CustomGeometry(idstring name, Material *material)
    : _geometry(std::make_unique<Geometry>(*this)), _material(material),
      _shader_parameters(std::make_unique<ShaderParameters>(*this, material))
{
    set_name(name);
    _atom.primitive_kind = TRIANGLE_LIST;
    _atom.shader_parameters = _shader_parameters.get();
    _atom.geometry_producers = {_geometry.get()};
    _bounding_volume.flags = UNTESTED_VOLUME; // scripts place the vertices anywhere: never culled
}

CustomGeometry::~CustomGeometry() = default;

GeometryProducer &CustomGeometry::geometry_producer() { return *_geometry; }

int32_t CustomGeometry::add_channel(idstring semantic_name, idstring type_name)
{
    auto semantic = semantics().find(semantic_name);
    auto type = element_types().find(type_name);
    if (semantic == semantics().end() || type == element_types().end())
        return UNKNOWN_CHANNEL;
    auto [channel, added] = _channels.try_emplace(semantic->second, Channel{type->second, {}});
    if (added) // a second add of the same semantic answers the first channel
        _declaration.push_back({type->second, semantic->second});
    return static_cast<int32_t>(channel->first);
}

void CustomGeometry::set_value(uint32_t channel_number, uint32_t index, uint32_t type, const float *values)
{
    Channel &channel = _channels.at(channel_number);
    if (channel.type != type)
        raise_argument_error(SOURCE, TYPE_CHECK_LINES[type], TYPE_CHECKS[type],
                             "Channel not of type CT_FLOAT" + std::to_string(type));
    const size_t needed = (size_t(index) + 1) * type;
    if (channel.values.size() < needed) {
        channel.values.resize(needed, 0.0f);
        _vertex_count = std::max(_vertex_count, index + 1); // the longest channel decides the count
    }
    std::copy(values, values + type, channel.values.begin() + ptrdiff_t(size_t(index) * type));
}

void CustomGeometry::render(RenderDevice *device)
{
    const Vesko *root = Vesko::instance();
    const RenderTemplateDatabase *database = root != nullptr ? &root->render_template_database() : nullptr;
    if (database != nullptr && database->version() != _template_version) {
        _atom.render_template = _material != nullptr ? _material->render_template() : nullptr;
        _template_version = database->version();
    }
    _atom.primitive_count = _vertex_count / 3; // a last partial triangle is not drawn
    device->render_geometry(_atom);
}

namespace {

// The channel and the vertex index of a setter; script errors for a
// channel add_channel never answered and for an index out of bounds.
std::pair<uint32_t, uint32_t> channel_and_index(lua_State *L, const CustomGeometry &geometry)
{
    const lua_Number channel = lua_tonumber(L, 2);
    const lua_Number index = lua_tonumber(L, 3);
    // Range first: a NaN or huge number must not reach the conversion.
    if (!(channel >= 0 && channel < 64) || !geometry.has_channel(uint32_t(channel)))
        luaL_error(L, "[CustomGeometry] No channel %f: add_channel did not answer it", double(channel));
    if (!(index >= 0 && index < lua_Number(CustomGeometry::MAX_VERTICES)))
        luaL_error(L, "[CustomGeometry] Vertex index %f out of range", double(index));
    return {uint32_t(channel), uint32_t(index)};
}

template <uint32_t TYPE> int script_set(lua_State *L, CustomGeometry &geometry)
{
    const auto [channel, index] = channel_and_index(L, geometry);
    float values[4] = {};
    if constexpr (TYPE == CT_FLOAT1 || TYPE == CT_FLOAT2) {
        for (uint32_t i = 0; i < TYPE; ++i)
            values[i] = script::Arg<float>::read(L, 4 + int(i));
    } else {
        const Vector3 v = script::Arg<ScriptVector3>::read(L, 4);
        values[0] = v.x;
        values[1] = v.y;
        values[2] = v.z;
        values[3] = script::Arg<float>::read(L, 5);
    }
    geometry.set_value(channel, index, TYPE, values);
    return 0;
}

// material() -> Material or nil
int script_material(lua_State *L, CustomGeometry &geometry)
{
    if (geometry.material() == nullptr)
        lua_pushnil(L);
    else
        geometry.material()->push(L);
    return 1;
}

} // namespace

void ScriptBinding<CustomGeometry>::methods(ScriptMethods<CustomGeometry> &m)
{
    // add_channel(semantic name, element type name) -> number, -1 for an unknown name
    m.method<&CustomGeometry::add_channel>("add_channel");
    // set_float(channel, index, x)
    m.custom<&script_set<CT_FLOAT1>>("set_float");
    // set_float2(channel, index, x, y)
    m.custom<&script_set<CT_FLOAT2>>("set_float2");
    // set_float3(channel, index, Vector3)
    m.custom<&script_set<CT_FLOAT3>>("set_float3");
    // set_float4(channel, index, Vector3, w)
    m.custom<&script_set<CT_FLOAT4>>("set_float4");
    // material() -> Material or nil
    m.custom<&script_material>("material");
}

} // namespace vko
