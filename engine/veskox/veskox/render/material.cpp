/*
 * Copies, stores and compares materials, picks their render template, and answers renderers and
 * scripts for them. Channel names map to indexes through one shared list, and those indexes
 * address the textures array and are the channel numbers in saved records. Copying pairs copy_from
 * for the base part with copy_fields for the material's own. A clone first shares its source's
 * variables, and remap_clone_references then swaps in the copies. The shader reads the camera and
 * slot from the current rendering environment when asked, so its answers follow that state.
 */
#include "veskox/render/material.h"

#include "veskox/device/renderingenvironment.h"
#include "veskox/device/rendertemplatedatabase.h"
#include "veskox/device/texture.h"
#include "veskox/device/texturewrapper.h"
#include "veskox/files/archive.h"
#include "veskox/persistent/recordfields.h"
#include "veskox/persistent/referencemap.h"
#include "veskox/scene/camera.h"
#include "veskox/script/scriptvector3.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"
#include "veskox/vesko.h"

#include "lauxlib.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace vko {

namespace {

// Values of retired fields, written as they always were and skipped on load.
struct ReservedMaterialFields {
    uint32_t words[2] = {0, 0};
    float colors[2][4] = {{0, 0, 0, 1}, {0, 0, 0, 1}};
    float values[2] = {0, 0};
};
// Two words, eight colour floats and two values make 8 + 32 + 8 = 48 bytes. Another size would
// shift the texture count that follows this block in the record.
static_assert(sizeof(ReservedMaterialFields) == 48);

// Made on first use and kept until exit: teardown code still asks for it.
std::vector<idstring> *channel_names = nullptr;

// Interns the names in TEXTURE_CHANNEL_NAMES order, so a position here is also an index into
// Material::textures.
const std::vector<idstring> &channels()
{
    if (channel_names == nullptr) {
        channel_names = new std::vector<idstring>();
        for (const char *name : TEXTURE_CHANNEL_NAMES)
            channel_names->emplace_back(name);
    }
    return *channel_names;
}

} // namespace

const TextureChannelList TEXTURE_CHANNELS;

// Made on demand and never freed: teardown code may always use it, even
// in a run whose material files named no channel.
bool TextureChannelList::exists() const { return !channels().empty(); }

size_t TextureChannelList::count() const { return channels().size(); }

// An index past the last channel throws std::out_of_range: 3 gives "opacity_texture", 4 throws.
idstring TextureChannelList::name(size_t index) const { return channels().at(index); }

// "bump_normal_texture" gives 1. Callers must test for -1 before casting to size_t, where it would
// become a huge index.
int32_t TextureChannelList::find(idstring name) const
{
    const std::vector<idstring> &names = channels();
    for (size_t i = 0; i < names.size(); ++i) {
        if (names[i] == name)
            return static_cast<int32_t>(i);
    }
    return -1;
}

Material::Material(const Material &source) : CustomShaderParameterSource(), ScriptReference<Material>()
{
    copy_from(source, true);
    copy_fields(source);
}

void Material::copy_settings(const Material &source)
{
    copy_from(source, false);
    copy_fields(source);
}

// A field added to Material must be added here too, or the copy constructor, copy_settings and
// clone will all miss it.
void Material::copy_fields(const Material &source)
{
    _render_template_name = source._render_template_name;
    _unique = source._unique;
    _diffuse_color = source._diffuse_color;
    _glossiness = source._glossiness;
    textures = source.textures;
}

bool Material::is_kind_of(uint32_t type_id) const
{
    return type_id == TYPE_ID || CustomShaderParameterSource::is_kind_of(type_id);
}

PersistentObject *Material::clone() const
{
    // Null means that the clones of an owner go on using this same material. The two methods below
    // open with the same test, so a shared material reports no dependencies and is not remapped.
    if (!_unique)
        return nullptr;
    auto *copy = new Material();
    copy->copy_from(*this, false);
    copy->copy_fields(*this);
    return copy;
}

void Material::collect_clone_dependencies(CloneManager::DependencySet &dependencies)
{
    if (!_unique)
        return;
    // What is reported here is what remap_clone_references later looks up, so a new pointer field
    // needs handling in both.
    collect_variable_dependencies(dependencies);
    for (Texture *texture : textures) {
        if (texture != nullptr)
            CloneManager::collect(dependencies, texture);
    }
}

void Material::remap_clone_references(CloneMapping &mapping)
{
    if (!_unique)
        return;
    remap_variable_references(mapping);
    for (Texture *&texture : textures)
        texture = mapping.lookup(texture);
}

void Material::load(Archive &archive, ReferenceMap &references)
{
    // The name starts the record, and the error text below needs it.
    PersistentObject::load(archive, references);
    read_field<ReservedMaterialFields>(archive);
    const uint32_t count = read_count(archive, 2 * sizeof(uint32_t), "Material", "textures");
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t channel = read_field<uint32_t>(archive);
        // Tested before the value is used as an array index: 3 is accepted, 4 throws.
        if (channel >= TEXTURE_CHANNEL_COUNT)
            throw std::range_error("[Material] texture channel " + std::to_string(channel) + " of '" + name().s() +
                                   "' is not one of the " + std::to_string(TEXTURE_CHANNEL_COUNT) + " channels in '" +
                                   archive.name() + "'");
        // The slot may be filled after load returns, once the texture is registered with the
        // reference map, so the material must stay at the same address until then.
        read_reference(archive, references, textures[channel]);
    }
}

void Material::save(Archive &archive, ReferenceMap &references) const
{
    PersistentObject::save(archive, references);
    write_field(archive, ReservedMaterialFields{});
    // The count stands before the pairs, so the channels are walked twice, and both passes must
    // pick the same ones. Textures in channels 0 and 3 give a count of 2 and then two pairs.
    size_t count = 0;
    for (const Texture *texture : textures)
        count += texture != nullptr;
    write_count(archive, count);
    for (uint32_t channel = 0; channel < TEXTURE_CHANNEL_COUNT; ++channel) {
        if (textures[channel]) {
            write_field(archive, channel);
            write_reference(archive, references, textures[channel]);
        }
    }
}

RenderTemplate *Material::render_template() const
{
    // The database is reached through the Vesko instance, so without one there is not even a
    // default template.
    Vesko *root = Vesko::instance();
    if (root == nullptr)
        return nullptr;
    RenderTemplateDatabase &database = root->render_template_database();
    if (_render_template_name != idstring()) { // a name not in the database falls back below
        if (RenderTemplate *found = database.render_template(_render_template_name))
            return found;
    }
    static const idstring textured("VertexColorTextured");
    static const idstring plain("VertexColor");
    // Channel 0 is the diffuse texture, so filling or clearing it can change the template of a
    // material without a usable name.
    return database.render_template(textures[0] != nullptr ? textured : plain);
}

// The answer does not carry over between pairs: with rock in channel 0 of a, nothing in b and sand
// in c, a matches b and b matches c, but a does not match c.
bool Material::equal_parameters(Material &other)
{
    for (size_t channel = 0; channel < TEXTURE_CHANNEL_COUNT; ++channel) {
        // a channel empty on either side does not keep the two apart
        if (textures[channel] != nullptr && other.textures[channel] != nullptr &&
            textures[channel] != other.textures[channel])
            return false;
    }
    return equal_variables(other);
}

bool Material::same_render_setup(Material &other)
{
    if (_unique || other._unique) // changed per model: never batched with another
        return false;
    // Templates are compared after lookup, so two different names that both fall back to the same
    // default count as equal.
    return render_template() == other.render_template() && equal_parameters(other);
}

idstring Material::texture_type(idstring channel) const
{
    static const idstring normal("normal"), cubemap("cubemap"), volumemap("volumemap"), unknown("unknown");
    const int32_t index = TEXTURE_CHANNELS.find(channel);
    const Texture *texture = index >= 0 ? textures[static_cast<size_t>(index)] : nullptr;
    if (texture == nullptr)
        return unknown;
    if (texture->is_kind_of(SimpleTexture::TYPE_ID))
        return normal;
    if (texture->is_kind_of(CubicTexture::TYPE_ID))
        return cubemap;
    if (texture->is_kind_of(VolumetricTexture::TYPE_ID))
        return volumemap;
    return unknown;
}

// Delegates so that the weight and rasterizer values are set in one place. The material is not
// owned and must outlive the shader's use of it.
Material::Shader::Shader(Material &material) : Shader()
{
    _material = &material;
}

Material::Shader::Shader() : _material(nullptr)
{
    weight = 1.0f;
    set_values(1, 2, 2, 1, 0, 0, false, 0, 1.0f, 0);
}

Texture *Material::Shader::texture(int channel)
{
    // The sign is tested before the cast, which would turn a negative channel into a large number.
    VKO_ASSERT(channel >= 0 && static_cast<size_t>(channel) < TEXTURE_CHANNEL_COUNT, "texture channel out of range");
    return _material ? _material->textures[static_cast<size_t>(channel)] : nullptr;
}

namespace {

// Null without an environment and also when its current state holds no camera; both matrix methods
// answer identity then.
const Camera *current_camera()
{
    const RenderingEnvironment *environment = RenderingEnvironment::instance();
    return environment != nullptr ? environment->current().camera : nullptr;
}

} // namespace

const Matrix4 &Material::Shader::view_matrix()
{
    const Camera *camera = current_camera();
    return camera != nullptr ? camera->view_matrix() : Matrix4::identity();
}

const Matrix4 &Material::Shader::projection_matrix()
{
    const Camera *camera = current_camera();
    return camera != nullptr ? camera->projection_matrix() : Matrix4::identity();
}

const std::vector<Light *> &Material::Shader::query_0()
{
    // Static because the caller gets a reference, which must stay valid after the return.
    static const std::vector<Light *> no_lights;
    return no_lights;
}

namespace {
const float ZERO_RECORD[4] = {0, 0, 0, 0};
}

// Points into the material's own colour array, so a later set_diffuse_color shows through it and
// it is valid only while the material lives. Without a material all four values are 0, alpha
// included.
const float *Material::Shader::query_1()
{
    return _material ? _material->diffuse_color().data() : ZERO_RECORD;
}

const float *Material::Shader::query_2()
{
    return ZERO_RECORD;
}

const void *Material::Shader::query_5()
{
    const RenderingEnvironment *environment = RenderingEnvironment::instance();
    return environment != nullptr ? environment->current().slot_7 : nullptr;
}

bool MaterialGroup::is_kind_of(uint32_t type_id) const
{
    return type_id == TYPE_ID || PersistentObject::is_kind_of(type_id);
}

void MaterialGroup::load(Archive &archive, ReferenceMap &references)
{
    // The base load is not called because a group record holds no name. Entries may be filled
    // later, as textures are in Material::load, so the vector must not be resized before then.
    read_reference_list(archive, references, materials);
}

void MaterialGroup::save(Archive &archive, ReferenceMap &references) const
{
    write_reference_list(archive, references, materials);
}

namespace {

// The colour travels to scripts as whole numbers 0 to 255.
constexpr float FROM_BYTE = 0.003921569f;

// set_texture(channel, texture or nil): an unknown channel is logged and
// changes nothing; textures are neither retained nor released here.
int script_set_texture(lua_State *L, Material &material)
{
    Texture *texture = nullptr;
    // Argument 1 is the material itself. Nil and a left-out argument both clear the channel.
    if (!lua_isnoneornil(L, 3)) {
        CanHaveWeakPointer *object = script::resolve<CanHaveWeakPointer>(L, 3);
        auto *wrapper = dynamic_cast<TextureWrapper *>(object);
        // An object of another kind is a script error, and luaL_argerror does not return. When
        // resolve gives null, the cast does too, and the channel is cleared.
        if (object != nullptr && wrapper == nullptr)
            luaL_argerror(L, 3, "texture expected");
        texture = wrapper != nullptr ? wrapper->wrapped_texture() : nullptr;
    }
    const idstring channel = script::Arg<idstring>::read(L, 2);
    const int32_t index = TEXTURE_CHANNELS.find(channel);
    if (index < 0) {
        ERR << "[Material::script_set_texture] Failed setting new texture, unknown texture channel: " << channel.c_str()
            << std::endl;
        return 0;
    }
    material.textures[static_cast<size_t>(index)] = texture;
    return 0;
}

// set_diffuse_color(Vector3 of 0 to 255, alpha 0 to 255)
int script_set_diffuse_color(lua_State *L, Material &material)
{
    const Vector3 &color = script::vector3_at(L, 2);
    // lua_tonumber gives 0 for a missing or non-numeric argument, so leaving out alpha sets it to
    // 0.
    const float alpha = static_cast<float>(lua_tonumber(L, 3));
    material.set_diffuse_color({color.x * FROM_BYTE, color.y * FROM_BYTE, color.z * FROM_BYTE, alpha * FROM_BYTE});
    return 0;
}

// FROM_BYTE lies slightly above 1/255, so a whole number comes back a hair too high and truncation
// restores it; a factor below 1/255 could lose one. A colour set from code as 0.5 gives 127.5 and
// reads as 127.
float to_byte(float value) { return std::trunc(value * 255.0f); }

// diffuse_color() -> Vector3 of whole numbers
int script_diffuse_color(lua_State *L, Material &material)
{
    const std::array<float, 4> &color = material.diffuse_color();
    return script::return_vector3(L, Vector3(to_byte(color[0]), to_byte(color[1]), to_byte(color[2])));
}

float diffuse_color_alpha(const Material &material) { return to_byte(material.diffuse_color()[3]); }

// diffuse_color_alpha() -> whole number
int script_diffuse_color_alpha(lua_State *L, Material &material)
{
    lua_pushnumber(L, diffuse_color_alpha(material));
    return 1;
}

// name() -> the persistent name
int script_name(lua_State *L, Material &material)
{
    lua_pushstring(L, material.name().c_str());
    return 1;
}

} // namespace

void ScriptBinding<Material>::methods(ScriptMethods<Material> &m)
{
    // set_texture(channel, texture or nil)
    m.custom<&script_set_texture>("set_texture");
    // render_template() -> name
    m.method<&Material::render_template_name>("render_template");
    // set_render_template(name = "")
    m.method<&Material::set_render_template_name>("set_render_template");
    // name() -> text
    m.custom<&script_name>("name");
    // set_diffuse_color(Vector3(r, g, b), alpha), each 0 to 255
    m.custom<&script_set_diffuse_color>("set_diffuse_color");
    // diffuse_color() -> Vector3(r, g, b)
    m.custom<&script_diffuse_color>("diffuse_color");
    // diffuse_color_alpha() -> alpha
    m.custom<&script_diffuse_color_alpha>("diffuse_color_alpha");
    // set_glossiness(value)
    m.method<&Material::set_glossiness>("set_glossiness");
    // glossiness() -> value
    m.method<&Material::glossiness>("glossiness");
    // texture_type(channel) -> "normal", "cubemap", "volumemap" or "unknown"
    m.method<&Material::texture_type>("texture_type");
}

} // namespace vko
