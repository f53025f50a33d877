#pragma once

// What a renderer asks of the thing it draws: sub-interfaces for rasterizer
// settings, transforms, lights, textures and named parameters. Each answers
// null unless the source has that part. CustomSP answers named shader
// variables; the combiner chains several of them, and StaticCustomSPSet
// gives a class one table of variable names shared by all its instances.

#include "veskox/collections/idstringindex.h"
#include "veskox/collections/symboltable.h"
#include "veskox/math/matrix4.h"
#include "veskox/math/vector3.h"
#include "veskox/utility/rtti.h"

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace vko {

struct BoundingVolume;
struct DIColor;
class BoundingVolumeSP;
class CustomSP;
class InstanceSP;
class Light;
class LightSP;
class Material;
class MatrixBlendingSP;
class RasterizerSP;
class Texture;
class TransformSP;

class ShaderParameterSource {
public:
    virtual ~ShaderParameterSource() = default;

    virtual RasterizerSP *rasterizer_sp() { return nullptr; }
    virtual TransformSP *transform_sp() { return nullptr; }
    virtual LightSP *light_sp() { return nullptr; }
    virtual MatrixBlendingSP *matrix_blending_sp() { return nullptr; }
    virtual Texture *texture(int channel) { (void)channel; return nullptr; }
    virtual CustomSP *custom_sp() { return nullptr; }
    virtual BoundingVolumeSP *bounding_volume_sp() { return nullptr; }
    virtual Material *material() { return nullptr; }
    virtual InstanceSP *instance_sp() { return nullptr; }

    float weight = 1.0f;
};

// Rasterizer settings. Their meaning is the device's; the server only keeps
// and reports them, so they go by number.
class RasterizerSP {
public:
    virtual ~RasterizerSP() = default;

    virtual int32_t query_0() const = 0;
    virtual int32_t query_1() const = 0;
    virtual int32_t query_2() const = 0;
    virtual int32_t query_3() const = 0;
    virtual int32_t query_4() const = 0;
    virtual int32_t query_5(int32_t unused) const = 0;
    virtual bool query_6() const { return false; }
    virtual uint8_t query_7() const { return 0; }
    virtual float query_8() const { return 1.0f; }
    virtual int32_t query_9() const { return 0; }
    virtual void render_template_name(idstring &out) const;
};

// Answers queries 0 to 9 from stored values, kept in this order.
class RasterizerSPConfigurable : public RasterizerSP {
public:
    // The answers of queries 0 to 9, in query order.
    void set_values(int32_t q0, int32_t q1, int32_t q2, int32_t q3, int32_t q4, int32_t q5, bool q6, uint8_t q7,
                    float q8, int32_t q9)
    {
        value_0 = q0;
        value_1 = q1;
        value_2 = q2;
        value_3 = q3;
        value_4 = q4;
        value_5 = q5;
        value_6 = q6;
        value_7 = q7;
        value_8 = q8;
        value_9 = q9;
    }

    int32_t query_0() const override { return value_0; }
    int32_t query_1() const override { return value_1; }
    int32_t query_2() const override { return value_2; }
    int32_t query_3() const override { return value_3; }
    int32_t query_4() const override { return value_4; }
    int32_t query_5(int32_t) const override { return value_5; }
    bool query_6() const override { return value_6; }
    uint8_t query_7() const override { return value_7; }
    float query_8() const override { return value_8; }
    int32_t query_9() const override { return value_9; }

    int32_t value_0 = 0;
    int32_t value_1 = 0;
    int32_t value_2 = 0;
    int32_t value_3 = 0;
    int32_t value_4 = 0;
    int32_t value_9 = 0;
    int32_t value_5 = 0;
    bool value_6 = false;
    uint8_t value_7 = 0;
    float value_8 = 1.0f;
};

class TransformSP {
public:
    virtual ~TransformSP() = default;

    virtual const Matrix4 &object_matrix() = 0;
    virtual const Matrix4 &view_matrix() = 0;
    virtual const Matrix4 &projection_matrix() = 0;
};

// Light values of the drawn item; the server only stores and reports them.
class LightSP {
public:
    virtual ~LightSP() = default;

    // The lights of the item's light set.
    virtual const std::vector<Light *> &query_0() = 0;
    virtual const float *query_1() = 0;
    virtual const float *query_2() = 0;
    virtual float query_3() = 0;
    virtual float query_4() = 0;
    virtual const void *query_5() { return nullptr; }
    // A light the culling selected for the item: of its first list, or of
    // its second.
    virtual Light *query_6(int32_t index, bool second_list)
    {
        (void)index, (void)second_list;
        return nullptr;
    }
    // The six ambient colours the item is lit by.
    virtual const DIColor *query_7() { return nullptr; }
};

// The skinning matrices a skinned item blends its vertices with.
class MatrixBlendingSP {
public:
    virtual ~MatrixBlendingSP() = default;
    virtual const std::vector<const Matrix4 *> &bone_matrices() = 0;
};

// The item's bounding volume in its own space.
class BoundingVolumeSP {
public:
    virtual ~BoundingVolumeSP() = default;
    virtual const BoundingVolume &bounding_volume() = 0;
};

// The kind codes of named shader variables, as the kind query answers them.
enum ShaderVariableKind : uint32_t {
    SCALAR_VARIABLE = 0,
    VECTOR3_VARIABLE = 1,
    MATRIX4_VARIABLE = 2,
    TEXTURE_VARIABLE = 3,
    STATE_VARIABLE = 4,
    NO_VARIABLE = 8,
};

// The script type name of a kind code: "scalar" ... "state"; null for 8.
const char *shader_variable_kind_name(uint32_t kind);

// Named shader parameters. A class answers the kinds it has; every other
// query raises "[CustomSP] Failed finding ... variable: " with the name, so
// callers that may meet such classes ask kind() first.
class CustomSP : public RTTI {
public:
    static constexpr uint32_t TYPE_ID = 0x65956DF7;

    bool is_kind_of(uint32_t type_id) const override { return type_id == TYPE_ID; }
    uint32_t type_id() const override { return TYPE_ID; }

    virtual const std::vector<Vector3> &vector3_list(idstring name);
    virtual const std::vector<Matrix4> &matrix4_list(idstring name);
    virtual const std::vector<float> &scalar_list(idstring name);
    virtual float scalar(idstring name);
    virtual const Vector3 &vector(idstring name);
    virtual const Matrix4 &matrix(idstring name);
    virtual const Texture *texture(idstring name);
    virtual uint32_t state(idstring name);
    // A ShaderVariableKind; NO_VARIABLE for a name the class lacks.
    virtual uint32_t kind(idstring name) = 0;
};

// Asks its sources in order and remembers, per name, the position of the
// first that knows it. The cache holds positions, so whoever changes a
// source clears it. A name no source knows raises "Failed to find
// variable: <name> in CustomSPCombiner", for the kind query too.
class CustomSPCombiner : public CustomSP {
public:
    static constexpr uint32_t TYPE_ID = 0x5B95473E;

    bool is_kind_of(uint32_t type_id) const override { return type_id == TYPE_ID || CustomSP::is_kind_of(type_id); }
    uint32_t type_id() const override { return TYPE_ID; }

    const std::vector<Vector3> &vector3_list(idstring name) override;
    const std::vector<Matrix4> &matrix4_list(idstring name) override;
    const std::vector<float> &scalar_list(idstring name) override;
    float scalar(idstring name) override;
    const Vector3 &vector(idstring name) override;
    const Matrix4 &matrix(idstring name) override;
    const Texture *texture(idstring name) override;
    uint32_t state(idstring name) override;
    uint32_t kind(idstring name) override;

    // Sources are not owned; position 0 is asked first.
    const std::vector<CustomSP *> &sources() const { return _sources; }
    void add_source(CustomSP *source) { _sources.push_back(source); }
    // Its first entry; nothing when absent.
    void remove_source(CustomSP *source);
    void set_source(size_t position, CustomSP *source) { _sources.at(position) = source; }
    void clear_cache() { _cache.clear(); }

private:
    CustomSP &source_of(idstring name);

    IdstringIndex _cache;  // name to source position
    std::vector<CustomSP *> _sources;
};

// Kind look-ups from one name table per parameter class T, built when the
// first instance is made and dropped with the last one. T supplies
// `static void fill_names(std::map<idstring, uint32_t> &names)`; the value
// queries are T's own.
template <class T> class StaticCustomSPSet : public CustomSP {
public:
    StaticCustomSPSet()
    {
        if (!_names) {
            _names = std::make_unique<std::map<idstring, uint32_t>>();
            T::fill_names(*_names);
        }
        ++_instances;
    }
    StaticCustomSPSet(const StaticCustomSPSet &) : StaticCustomSPSet() {}
    StaticCustomSPSet &operator=(const StaticCustomSPSet &) = default;
    ~StaticCustomSPSet() override
    {
        if (--_instances == 0)
            _names.reset();
    }

    uint32_t kind(idstring name) override
    {
        const auto found = _names->find(name);
        return found != _names->end() ? found->second : NO_VARIABLE;
    }

    // Whether the table exists now: between the first instance and the last.
    static bool has_name_table() { return _names != nullptr; }

private:
    static inline std::unique_ptr<std::map<idstring, uint32_t>> _names;
    static inline uint32_t _instances = 0;
};

} // namespace vko
