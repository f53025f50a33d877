/*
 * Builds the engine root, tears it down, and lets a scene borrow its debug drawers. The
 * constructor fills the object factory from one table, registers the image parsers, picks the dot
 * product functions, makes the drawers and only then publishes the root. Each line drawer is
 * reached through two pointers: an owning one, fixed for the root's life, and a current one that
 * the drawing calls follow. DebugLineScope swaps only the current ones, so ownership never moves,
 * and every scope has to end before the root does.
 */
#include "veskox/vesko.h"

#include "veskox/render/lineobject3d.h"

#include "veskox/channels/compositecontroller.h"
#include "veskox/channels/constcontroller.h"
#include "veskox/channels/keyedcontroller.h"
#include "veskox/channels/xyzcontroller.h"
#include "veskox/crash/processorinfo.h"
#include "veskox/device/geometry.h"
#include "veskox/device/geometryproducer.h"
#include "veskox/device/texture.h"
#include "veskox/image/ddsimageparser.h"
#include "veskox/image/targaimageparser.h"
#include "veskox/math/dotproduct.h"
#include "veskox/profiling/debuglinebuffer.h"
#include "veskox/profiling/profiler.h"
#include "veskox/render/material.h"
#include "veskox/render/model.h"
#include "veskox/render/statstext.h"
#include "veskox/scene/animationdata.h"
#include "veskox/scene/authortag.h"
#include "veskox/scene/bones.h"
#include "veskox/scene/camera.h"
#include "veskox/scene/ikchain.h"
#include "veskox/scene/keyevents.h"
#include "veskox/scene/light.h"
#include "veskox/scene/lightset.h"
#include "veskox/scene/lookatcontroller.h"

#include <algorithm>
#include <iterator>
#include <mutex>

namespace vko {

namespace {

struct Registration {
    uint32_t type_id;
    ObjectFactory::Creator creator;
};

// Takes the id and the creator from the same T, so a row cannot pair one class's id with another's
// creator.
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

// Both for making and for destroying.
constexpr int32_t DRAWER_ORDER[] = {0, 1, 2, 3, Vesko::STATS_OVERLAY, 4, Vesko::LINE_BUFFER};

// The math variants are global, read without locks by every thread: they
// are chosen by the first root only.
void select_math_variants()
{
    // The flag belongs to the process, not to a root: a second root leaves the table alone while
    // other threads may be reading it. Should the selection throw, the flag stays unset and the
    // next root tries again.
    static std::once_flag selected;
    std::call_once(selected, [] { select_dot_products(ProcessorInfo::instance().present_features); });
}

} // namespace

// Publishing comes last, when every current pointer is set, because the accessors dereference them
// unchecked. If a step throws, the destructor's body does not run: the members free the drawers
// made so far and drawer_watch is not told.
Vesko::Vesko()
{
    Profiler::instance(); // made here unless the application made one already
    for (const Registration &registration : REGISTRY)
        _object_factory.register_creator(registration.type_id, registration.creator);
    register_image_parser("tga", &TargaImageParser::create);
    register_image_parser("dds", &DDSImageParser::create);
    select_math_variants();
    for (int32_t position : DRAWER_ORDER)
        make_drawer(position);
    publish_instance();
}

// The drawers go in the order they were made, then the factory and the
// template database (members, in reverse), then the singleton pointer.
Vesko::~Vesko()
{
    // Left to the members, the order would be line objects 4 down to 0, the line buffer, then the
    // overlay, with no call to drawer_watch. After this loop their pointers are already null.
    for (int32_t position : DRAWER_ORDER)
        destroy_drawer(position);
}

void Vesko::add_debug_box(int index, const OOBB &box, uint32_t color) { debug_line_buffer().add_box(index, box, color); }

void Vesko::add_debug_frustum(const Plane (&planes)[6], uint32_t color)
{
    debug_line_object(0).add_frustum(planes, color);
}

// Any position other than STATS_OVERLAY and LINE_BUFFER is used unchecked as an array index, so it
// must be 0 to 4.
void Vesko::make_drawer(int32_t position)
{
    if (position == STATS_OVERLAY)
        _stats_text = std::make_unique<StatsText>();
    else if (position == LINE_BUFFER) {
        _debug_line_buffer = std::make_unique<DebugLineBuffer>(1.0f);
        _current_line_buffer = _debug_line_buffer.get();
    } else {
        _debug_line_objects[position] = std::make_unique<LineObject3D>();
        _current_line_objects[position] = _debug_line_objects[position].get();
        // The frame's own lines (1 and 3) answer 0 to rasterizer query 2; 3 draws on the screen.
        if (position == 1 || position == 3)
            _debug_line_objects[position]->shader_parameters().value_2 = 0;
        if (position == 3)
            _debug_line_objects[position]->set_screen_space(true);
    }
    // Called after the drawer exists, so the watcher can already look at it; destroy_drawer
    // likewise calls it once the drawer is gone.
    if (drawer_watch)
        drawer_watch(position, true);
}

void Vesko::destroy_drawer(int32_t position)
{
    if (position == STATS_OVERLAY)
        _stats_text.reset();
    else if (position == LINE_BUFFER) {
        _debug_line_buffer.reset();
        _current_line_buffer = nullptr;
    } else {
        _debug_line_objects[position].reset();
        _current_line_objects[position] = nullptr;
    }
    if (drawer_watch)
        drawer_watch(position, false);
}

// The given drawers are laid over whatever is current, not over the root's own. If an outer scope
// put A at 0 and an inner one gives null at 0 and B at 1, drawing inside the inner scope goes to A
// and B. The scope owns none of them, so they must outlive it.
DebugLineScope::DebugLineScope(LineObject3D *const (&line_objects)[Vesko::DEBUG_LINE_OBJECTS],
                               DebugLineBuffer *line_buffer)
    : _root(Vesko::instance())
{
    if (_root == nullptr)
        return;
    std::copy(std::begin(_root->_current_line_objects), std::end(_root->_current_line_objects), _saved_line_objects);
    _saved_line_buffer = _root->_current_line_buffer;
    for (uint32_t index = 0; index < Vesko::DEBUG_LINE_OBJECTS; ++index)
        if (line_objects[index] != nullptr)
            _root->_current_line_objects[index] = line_objects[index];
    if (line_buffer != nullptr)
        _root->_current_line_buffer = line_buffer;
}

// Writes back all five places and the buffer, also those the scope left alone. Nested scopes must
// therefore end in reverse order, or the inner one would put the outer one's drawers back after
// the outer one had ended.
DebugLineScope::~DebugLineScope()
{
    if (_root == nullptr)
        return;
    std::copy(std::begin(_saved_line_objects), std::end(_saved_line_objects), _root->_current_line_objects);
    _root->_current_line_buffer = _saved_line_buffer;
}

} // namespace vko
