#pragma once

// How a render atom is shaded: a custom shader-parameter source with one
// texture per texture channel, a render template name, a diffuse colour, a
// glossiness and the unique flag. Model files give a material only its name
// and textures; the rest comes from material configurations and scripts. A
// unique material is copied for every scene model that uses it; one that is
// not is shared. MaterialGroup is a model file's list of materials, one per
// render atom; it owns none of them. Scripts see a material as "Material".

#include "veskox/device/customshaderparametersource.h"
#include "veskox/device/shaderparametersource.h"

#include <array>
#include <cstdint>
#include <vector>

namespace vko {

class RenderTemplate;
class Texture;

// The texture channels, in channel order; a channel's index is its place.
constexpr const char *TEXTURE_CHANNEL_NAMES[] = {"diffuse_texture", "bump_normal_texture",
                                                 "self_illumination_texture", "opacity_texture"};
constexpr size_t TEXTURE_CHANNEL_COUNT = std::size(TEXTURE_CHANNEL_NAMES);

// The process-wide list of interned channel names, made on first use and
// kept until exit.
class TextureChannelList {
public:
    bool exists() const;
    size_t count() const;
    idstring name(size_t index) const;
    // The index of the channel, by identity of the name; -1 for no channel.
    int32_t find(idstring name) const;
};
extern const TextureChannelList TEXTURE_CHANNELS;

class Material;
VKO_SCRIPT_CLASS(Material, "Material", CustomShaderParameterSource);

class Material final : public CustomShaderParameterSource, public ScriptReference<Material> {
public:
    static constexpr uint32_t TYPE_ID = 0x3C54609C;
    VKO_SCRIPT_OBJECT(Material, push_cached_handle)

    class Shader;

    Material() = default;
    // A deep copy: each configured variable is cloned; the textures are the
    // same objects.
    Material(const Material &source);
    Material &operator=(const Material &) = delete;
    // Every setting of the source: name, clock, render template, unique
    // flag, colour, glossiness, textures (the caller counts their
    // references) and variables, shared with the source.
    void copy_settings(const Material &source);

    bool is_kind_of(uint32_t type_id) const override;

    // Only a unique material is cloned, its variables shared until remapping
    // gives the clone copies of its own.
    PersistentObject *clone() const override;
    void collect_clone_dependencies(CloneManager::DependencySet &dependencies) override;
    void remap_clone_references(CloneMapping &mapping) override;

    // name, 48 reserved bytes, count k, then k pairs (channel, texture
    // reference) in rising channel order; channels without a texture are
    // left out.
    VKO_PERSISTENT_STORED_FORM;

    // The named template, else "VertexColorTextured" with a diffuse texture
    // and "VertexColor" without; null when the database has neither.
    RenderTemplate *render_template() const;
    // Textures that are the same where both hold one, and equal variables.
    bool equal_parameters(Material &other);
    // Whether the two may be drawn together: never for a unique one.
    bool same_render_setup(Material &other);

    idstring render_template_name() const { return _render_template_name; }
    void set_render_template_name(idstring name) { _render_template_name = name; }
    bool unique() const { return _unique; }
    void set_unique(bool unique) { _unique = unique; }
    const std::array<float, 4> &diffuse_color() const { return _diffuse_color; }
    void set_diffuse_color(const std::array<float, 4> &color) { _diffuse_color = color; }
    float glossiness() const { return _glossiness; }
    void set_glossiness(float glossiness) { _glossiness = glossiness; }
    // "normal", "cubemap", "volumemap", or "unknown" for an empty channel,
    // a name that is no channel and any other texture.
    idstring texture_type(idstring channel) const;

    // One per channel, null where empty. The material owns none of them.
    std::array<Texture *, TEXTURE_CHANNEL_COUNT> textures{};

private:
    void copy_fields(const Material &source);

    idstring _render_template_name;
    bool _unique = false;
    std::array<float, 4> _diffuse_color{};
    float _glossiness = 0.0f;
};

// What an item drawn with a material answers a renderer: its rasterizer
// values, an identity object transform, the material's colour and
// glossiness as light values, its textures and the material itself.
class Material::Shader : public ShaderParameterSource,
                         public RasterizerSPConfigurable,
                         public TransformSP,
                         public LightSP {
public:
    explicit Shader(Material &material);
    Shader(const Shader &other) = default;

    RasterizerSP *rasterizer_sp() override { return this; }
    TransformSP *transform_sp() override { return this; }
    LightSP *light_sp() override { return this; }
    Texture *texture(int channel) override;
    CustomSP *custom_sp() override { return _material; }
    Material *material() override { return _material; }

    const Matrix4 &object_matrix() override { return Matrix4::identity(); }
    const Matrix4 &view_matrix() override;
    const Matrix4 &projection_matrix() override;

    const std::vector<Light *> &query_0() override;
    const float *query_1() override;
    const float *query_2() override;
    float query_3() override { return 1.0f; }
    float query_4() override { return _material ? _material->glossiness() : 0.0f; }
    // The rendering environment's seventh current-state slot, as the
    // renderer drawing now set it; none without an environment.
    const void *query_5() override;

protected:
    // For items that take their material later; until then they answer as
    // a material without textures, colour or variables would.
    Shader();
    void set_shader_material(Material *material) { _material = material; }
    Material *shader_material() const { return _material; }

private:
    Material *_material;
};

class MaterialGroup final : public PersistentObject {
public:
    static constexpr uint32_t TYPE_ID = 0x29276B1D;

    MaterialGroup() = default;
    explicit MaterialGroup(size_t count) : materials(count, nullptr) {}

    bool is_kind_of(uint32_t type_id) const override;
    uint32_t type_id() const override { return TYPE_ID; }

    // count, one material reference per entry; no name
    VKO_PERSISTENT_STORED_FORM;

    std::vector<Material *> materials; // entries may be none
};

} // namespace vko
