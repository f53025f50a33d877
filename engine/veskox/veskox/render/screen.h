#pragma once

// Shader-parameter sources of screen-space drawing. Screen2D is what the
// debug statistics texts are drawn with: the configurable rasterizer
// settings and a transform that squeezes x to the 4:3 text space.

#include "veskox/device/shaderparametersource.h"

namespace vko {

class Screen : public ShaderParameterSource, public RasterizerSPConfigurable {
public:
    Screen();

    virtual ShaderParameterSource *shader_parameter_source() = 0;
    virtual float depth() const { return 1.0f; }
    virtual int32_t atom_tag() const { return 4; }
};

// Identity object and view matrices; a projection that scales x by 0.75.
class TransformSP2D : public TransformSP {
public:
    const Matrix4 &object_matrix() override { return Matrix4::identity(); }
    const Matrix4 &view_matrix() override { return Matrix4::identity(); }
    const Matrix4 &projection_matrix() override;
};

class Screen2D : public Screen, public TransformSP2D {
public:
    Screen2D();

    RasterizerSP *rasterizer_sp() override { return this; }
    TransformSP *transform_sp() override { return this; }
    ShaderParameterSource *shader_parameter_source() override { return this; }
};

} // namespace vko
