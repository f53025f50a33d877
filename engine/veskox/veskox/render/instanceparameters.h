#pragma once

// An instance struct: which per-instance values an instanced draw hands
// its shaders, and how many instances one draw may carry. Structs are read
// once from the instance-struct file; every batcher copies its struct and
// every draw refills the copy's lists from the atoms it draws, so that a
// shader finds instance k's values at place k of each list. As custom
// shader parameters it answers those lists and the struct's textures, and
// passes every single-value query on to the first drawn atom's parameters.

#include "veskox/device/shaderparametersource.h"

#include <cstdint>
#include <vector>

namespace vko {

class XMLNode;
struct RenderAtomRecord;

// What a renderer takes as the atom's named values: the custom interface
// of its parameters, else its material. Raises when it has neither.
CustomSP &atom_custom_parameters(const RenderAtomRecord &atom);

namespace atombatcher {

class InstanceParameters : public CustomSP {
public:
    // The `type` attribute's kinds, in the codes variables keep.
    enum Kind : int32_t { WORLD_TM = 0, AMBIENT_CUBE, DIFFUSE_COLOR, BONES, SCALAR, VECTOR3, MATRIX4 };

    struct Variable {
        idstring name;
        int32_t kind;
        int32_t count; // of bones; the `value` attribute
    };
    template <class T> struct NamedList {
        idstring name;
        std::vector<T> values;
    };
    struct TextureEntry {
        idstring name;
        const Texture *texture = nullptr;
    };

    // Reads one instance_struct element. A struct without a usable
    // instances_per_batch is refused with an ERR line (no batch could take
    // an atom); unknown variable types are logged and skipped.
    bool load_xml(const XMLNode &element);

    // The lists are emptied (names and places stay), then every atom in
    // order adds its values; the textures are the first atom's.
    void fill(const std::vector<RenderAtomRecord *> &atoms);

    const std::vector<Vector3> &vector3_list(idstring name) override;
    const std::vector<Matrix4> &matrix4_list(idstring name) override;
    const std::vector<float> &scalar_list(idstring name) override;
    const Texture *texture(idstring name) override;
    // Before the first draw there is no atom to ask: the base's error.
    float scalar(idstring name) override { return _fallback ? _fallback->scalar(name) : CustomSP::scalar(name); }
    const Vector3 &vector(idstring name) override { return _fallback ? _fallback->vector(name) : CustomSP::vector(name); }
    const Matrix4 &matrix(idstring name) override { return _fallback ? _fallback->matrix(name) : CustomSP::matrix(name); }
    uint32_t state(idstring name) override { return _fallback ? _fallback->state(name) : CustomSP::state(name); }
    // Lists are asked for by their own queries: no name is a variable.
    uint32_t kind(idstring) override { return NO_VARIABLE; }

    const std::vector<Variable> &variables() const { return _variables; }
    int32_t instances_per_batch() const { return _instances_per_batch; }
    const std::vector<TextureEntry> &textures() const { return _textures; }
    void set_fallback(CustomSP *fallback) { _fallback = fallback; }

private:
    void add_values(const Variable &variable, const RenderAtomRecord &atom);

    std::vector<Variable> _variables;
    int32_t _instances_per_batch = 0;
    std::vector<NamedList<Vector3>> _vector3_lists;
    std::vector<NamedList<Matrix4>> _matrix4_lists;
    std::vector<NamedList<float>> _scalar_lists;
    std::vector<TextureEntry> _textures;
    CustomSP *_fallback = nullptr;
};

} // namespace atombatcher
} // namespace vko
