/*
 * Ties the blender's pose to the scene by putting a pair of controllers on the model objects and
 * taking them off again. Enabling walks the bones of the set and passes over those without an
 * object or with a controller already in the position slot. While enabled, updates go on to the
 * base animator. Position and rotation have three sources in turn: the blender's root before the
 * first update, then the alignment object's channels, then its plain world matrix once the
 * channels are gone.
 */
#include "animation/scenemodelanimator.h"

#include "animation/animatableset.h"
#include "animation/animatedmodel.h"
#include "animation/animationset.h"
#include "animation/blendedcontroller.h"
#include "veskox/scene/object3d.h"
#include "veskox/utility/debugstream.h"

namespace animation {

namespace {

// The two slots are filled and emptied as a pair; the position slot alone is looked at to tell
// whether an object is taken.
constexpr size_t POSITION_SLOT = 0;
constexpr size_t ROTATION_SLOT = 1;

vko::GQuat rotation_of(const vko::Matrix4 &m)
{
    vko::GQuat q;
    q.from_matrix(m);
    return q;
}

} // namespace

SceneModelAnimator::SceneModelAnimator(AnimationSet &set, AnimatedModel &model)
    : Animator(set), _animatable_set(set.animatable_set()), _model(&model)
{
}

// The body runs before the base class is destroyed, so the blender still exists while the channels
// are removed. The model has to exist as well, since its objects are looked up by name.
SceneModelAnimator::~SceneModelAnimator() { disable(); }

void SceneModelAnimator::update(float dt)
{
    // Set even while disabled: from here on position and rotation stop answering the blender's
    // root, though no time has passed.
    _evaluated = 1;
    if (_enabled)
        Animator::update(dt);
}

// Time offered while disabled is dropped, not saved up for the next enable.
void SceneModelAnimator::advance_time(float dt)
{
    if (_enabled)
        Animator::advance_time(dt);
}

void SceneModelAnimator::enable()
{
    // Without this return a second call would find the animator's own controllers in the slots and
    // warn about each object.
    if (_enabled)
        return;
    for (size_t bone = 0; bone < _animatable_set->num_bones(); ++bone)
        enable_bone(int32_t(bone));
    _enabled = 1;
}

void SceneModelAnimator::disable()
{
    if (!_enabled)
        return;
    for (size_t bone = 0; bone < _animatable_set->num_bones(); ++bone)
        disable_bone(int32_t(bone));
    _enabled = 0;
}

void SceneModelAnimator::enable_bone(int32_t bone)
{
    const vko::idstring name = _animatable_set->bone_name(bone);
    vko::Object3D *object = _model->object(name);
    if (object == nullptr)
        return;
    // A controller from an earlier enable_bone counts too, so enabling a bone twice warns and
    // keeps the first pair.
    if (object->controller(POSITION_SLOT) != nullptr) {
        vko::WRN << "[AnimationManager] Object " << name.s() << " is animated but also has controllers in vesko scene."
                 << std::endl;
        return;
    }
    if (bone == _animatable_set->alignment_bone()) {
        _alignment_object = object;
        _alignment_channels = object;
    }
    // The animator owns both controllers through the object's slots; disable_bone deletes them.
    object->set_controller(POSITION_SLOT, new BlendedVector3Controller(blender(), bone));
    object->set_controller(ROTATION_SLOT, new BlendedRotationController(blender(), bone));
}

void SceneModelAnimator::disable_bone(int32_t bone)
{
    vko::Object3D *object = _model->object(_animatable_set->bone_name(bone));
    if (object == nullptr || object->slot_count() == 0)
        return;
    vko::Controller *position = object->controller(POSITION_SLOT);
    // The kind check leaves a controller that came with the scene in place. The rotation slot
    // needs no check of its own, because enable_bone fills both together.
    if (position == nullptr || !position->is_kind_of(BlendedVector3Controller::TYPE_ID))
        return;
    if (object == _alignment_channels)
        _alignment_channels = nullptr; // the object stays the alignment object
    vko::Controller *rotation = object->controller(ROTATION_SLOT);
    // The slots are emptied before the controllers are deleted, so the object never points at a
    // dead one.
    object->set_controller(POSITION_SLOT, nullptr);
    object->set_controller(ROTATION_SLOT, nullptr);
    delete position;
    delete rotation;
}

void SceneModelAnimator::enable_object(vko::idstring name)
{
    for (int32_t bone : _animatable_set->alias_bones(name))
        enable_bone(bone);
}

void SceneModelAnimator::disable_object(vko::idstring name)
{
    // The enabled flag stays as it is, so a later enable() returns at once and does not bring
    // these bones back; enable_object does.
    for (int32_t bone : _animatable_set->alias_bones(name))
        disable_bone(bone);
}

vko::Vector3 SceneModelAnimator::position()
{
    if (!_evaluated) { // before the first update the root itself answers
        blender().snap_root();
        return blender().root_transform().translation();
    }
    if (_alignment_channels != nullptr) {
        // The world position goes in as the default: a channel whose pose record is not valid
        // leaves p alone, while a valid one overwrites it with the pose's local position.
        vko::Vector3 p = _alignment_channels->world_matrix().translation();
        _alignment_channels->evaluate_vector3(POSITION_SLOT, p);
        return p;
    }
    if (_alignment_object != nullptr)
        return _alignment_object->world_matrix().translation();
    vko::ERR << "[SceneModelAnimator] Position is not well defined without alignment bone." << std::endl;
    return {};
}

vko::GQuat SceneModelAnimator::rotation()
{
    if (!_evaluated) {
        blender().snap_root();
        return rotation_of(blender().root_transform());
    }
    if (_alignment_channels != nullptr) {
        vko::GQuat q = rotation_of(_alignment_channels->world_matrix());
        _alignment_channels->evaluate_rotation(ROTATION_SLOT, q);
        return q;
    }
    if (_alignment_object != nullptr)
        return rotation_of(_alignment_object->world_matrix());
    vko::ERR << "[SceneModelAnimator] Rotation is not well defined without alignment bone." << std::endl;
    return vko::GQuat::identity();
}

void SceneModelAnimator::set_root_transform(const vko::GQuat &rotation, const vko::Vector3 &position)
{
    vko::Matrix4 root;
    root.set_rotation_translation(rotation, position);
    // The new root has to be in place before the instances are aligned, since they are anchored to
    // it.
    blender().set_root_transform(root);
    blender().align_instances();
}

vko::Object3D *SceneModelAnimator::root_bone_object() const
{
    const int32_t alignment = _animatable_set->alignment_bone();
    // A negative index must not reach the bone array; it falls through to the search for a root
    // bone.
    if (alignment >= 0 && _animatable_set->bones()[size_t(alignment)].root)
        if (vko::Object3D *object = _model->object(_animatable_set->bone_name(alignment)))
            return object;
    for (const AnimatableSet::Bone &bone : _animatable_set->bones())
        if (vko::Object3D *object = bone.root ? _model->object(bone.name) : nullptr)
            return object;
    return nullptr;
}

void SceneModelAnimator::refresh_objects(const AnimatedModel &model)
{
    // Rebuilt from nothing at each change, so objects that a finer level updates again come back.
    // A name added later counts as animated until the next refresh.
    _left_out.clear();
    for (vko::idstring name : _objects)
        if (!model.is_updated_at_lod(name))
            _left_out.insert(name);
}

} // namespace animation
