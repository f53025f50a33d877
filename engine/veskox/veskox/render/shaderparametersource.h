#pragma once

// What a renderer asks of the thing it draws: sub-interfaces for rasterizer
// settings, transforms, lights, textures and named parameters. Each answers
// null unless the source has that part.

#include "veskox/collections/symboltable.h"
#include "veskox/math/matrix4.h"

#include <cstdint>

namespace vko {

class BoundingVolumeSP;
class CustomSP;
class InstanceSP;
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

} // namespace vko
