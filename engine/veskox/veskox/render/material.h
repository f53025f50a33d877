#pragma once

// How a render atom is shaded. Model files give a material its name and
// its textures, one per texture channel; the rest comes from material
// configurations and scripts. MaterialGroup is a model file's list of
// materials, one per render atom; it owns none of them.

#include "veskox/persistent/persistentobject.h"

#include <array>
#include <cstdint>
#include <vector>

namespace vko {

class Texture;

// The texture channels, in channel order.
constexpr const char *TEXTURE_CHANNEL_NAMES[] = {"diffuse_texture", "bump_normal_texture",
                                                 "self_illumination_texture", "opacity_texture"};
constexpr size_t TEXTURE_CHANNEL_COUNT = std::size(TEXTURE_CHANNEL_NAMES);

class Material final : public PersistentObject {
public:
    static constexpr uint32_t TYPE_ID = 0x3C54609C;

    bool is_kind_of(uint32_t type_id) const override;
    uint32_t type_id() const override { return TYPE_ID; }

    // name, 48 reserved bytes, count k, then k pairs (channel, texture
    // reference) in rising channel order; channels without a texture are
    // left out.
    void load(Archive &archive, ReferenceMap &references) override;
    void save(Archive &archive, ReferenceMap &references) const override;

    std::array<Texture *, TEXTURE_CHANNEL_COUNT> textures{};
};

class MaterialGroup final : public PersistentObject {
public:
    static constexpr uint32_t TYPE_ID = 0x29276B1D;

    MaterialGroup() = default;
    explicit MaterialGroup(size_t count) : materials(count, nullptr) {}

    bool is_kind_of(uint32_t type_id) const override;
    uint32_t type_id() const override { return TYPE_ID; }

    // count, one material reference per entry; no name
    void load(Archive &archive, ReferenceMap &references) override;
    void save(Archive &archive, ReferenceMap &references) const override;

    std::vector<Material *> materials; // entries may be none
};

} // namespace vko
