#include "veskox/vesko.h"

#include "veskox/render/lineobject3d.h"

#include "veskox/channels/compositecontroller.h"
#include "veskox/channels/constcontroller.h"
#include "veskox/channels/ikchain.h"
#include "veskox/channels/keyedcontroller.h"
#include "veskox/channels/lookatcontroller.h"
#include "veskox/channels/xyzcontroller.h"
#include "veskox/image/ddsimageparser.h"
#include "veskox/image/targaimageparser.h"
#include "veskox/profiling/debuglinebuffer.h"
#include "veskox/profiling/statstext.h"
#include "veskox/render/geometry.h"
#include "veskox/render/geometryproducer.h"
#include "veskox/render/material.h"
#include "veskox/render/model.h"
#include "veskox/render/texture.h"
#include "veskox/scene/animationdata.h"
#include "veskox/scene/authortag.h"
#include "veskox/scene/bones.h"
#include "veskox/scene/camera.h"
#include "veskox/scene/keyevents.h"
#include "veskox/scene/light.h"
#include "veskox/scene/lightset.h"

namespace vko {

namespace {

struct Registration {
    uint32_t type_id;
    ObjectFactory::Creator creator;
};

template <class T> constexpr Registration entry()
{
    return {T::TYPE_ID, &create_object<T>};
}

// The persistent classes in the registry's order.
const Registration REGISTRY[] = {
    entry<Object3D>(),
    entry<LightSet>(),
    entry<Model>(),
    entry<AuthorTag>(),
    entry<Geometry>(),
    entry<SimpleTexture>(),
    entry<CubicTexture>(),
    entry<VolumetricTexture>(),
    entry<Material>(),
    entry<MaterialGroup>(),
    entry<NormalManagingGP>(),
    entry<TextureSpaceGP>(),
    entry<PassThroughGP>(),
    entry<SkinBones>(),
    entry<Topology>(),
    entry<TopologyIP>(),
    entry<Camera>(),
    entry<Light>(),
    entry<ConstFloatController>(),
    entry<StepFloatController>(),
    entry<LinearFloatController>(),
    entry<BezierFloatController>(),
    entry<ConstVector3Controller>(),
    entry<StepVector3Controller>(),
    entry<LinearVector3Controller>(),
    entry<BezierVector3Controller>(),
    entry<XYZVector3Controller>(),
    entry<ConstRotationController>(),
    entry<EulerRotationController>(),
    entry<QuatStepRotationController>(),
    entry<QuatLinearRotationController>(),
    entry<QuatBezRotationController>(),
    entry<LookAtRotationController>(),
    entry<LookAtConstrRotationController>(),
    entry<IKChainTarget>(),
    entry<IKChainRotationController>(),
    entry<CompositeVector3Controller>(),
    entry<CompositeRotationController>(),
    entry<AnimationData>(),
    entry<Animatable>(),
    entry<KeyEvents>(),
};

} // namespace

Vesko::Vesko()
    : _stats_text(std::make_unique<StatsText>()), _debug_line_buffer(std::make_unique<DebugLineBuffer>(1.0f))
{
    for (const Registration &registration : REGISTRY)
        _object_factory.register_creator(registration.type_id, registration.creator);
    register_image_parser("tga", &TargaImageParser::create);
    register_image_parser("dds", &DDSImageParser::create);
    for (std::unique_ptr<LineObject3D> &lines : _debug_line_objects)
        lines = std::make_unique<LineObject3D>();
    publish_instance();
}

Vesko::~Vesko() = default;

} // namespace vko
