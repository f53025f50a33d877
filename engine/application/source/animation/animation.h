#pragma once

// What the blender and the states sample: an animation answers the
// position and rotation of a bone (by its index in the animatable set) at a
// time, its length, the weight it gives each bone, its loop displacement
// and its key events. Animations are reference counted: every holder takes
// a reference, and the one that lets go last ends the animation through
// `on_last_release`.

#include "animation/animatableset.h"
#include "animation/trigger.h"
#include "animationdata/animationblob.h"
#include "veskox/math/matrix4.h"

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace animation {

struct AnimationFileRecord;
struct AnimationSetEntry;

using EventList = vko::InplaceArray<AnimationBlob::Event>;

class AnimationBase {
public:
    AnimationBase() = default;
    AnimationBase(const AnimationBase &) = delete;
    AnimationBase &operator=(const AnimationBase &) = delete;
    virtual ~AnimationBase();

    void acquire() { ++_references; }
    void release()
    {
        if (--_references == 0)
            on_last_release();
    }
    int32_t references() const { return _references; }

    virtual void on_last_release() = 0;
    virtual const AnimatableSet *animatable_set() const = 0;
    virtual vko::idstring name() const = 0;
    virtual vko::Vector3 sample_position(int32_t bone, float t) const = 0;
    virtual vko::GQuat sample_rotation(int32_t bone, float t) const = 0;
    virtual bool has_channel(int32_t bone) const = 0;
    virtual float bone_weight(int32_t bone) const;
    virtual float length() const = 0;
    virtual const vko::Matrix4 &loop_transform() const;
    virtual bool is_static(int32_t bone) const;
    virtual bool has_trigger_list() const;
    virtual const TriggerList &trigger_list() const;
    virtual bool has_beats() const;
    virtual bool has_triggers() const;
    // The blob's event lists, resolved in `blob()`; null without a blob.
    virtual const EventList *beats() const;
    virtual const EventList *triggers() const;
    virtual const SingleTriggerAccessor *trigger_accessor() const;

private:
    int32_t _references = 0;
};

// One animation of an animation set, bound to its file's blob and to the
// set's bones. A bone the blob lacks has no channel and weighs 0, so the
// blender leaves it alone.
class Animation final : public AnimationBase {
public:
    // Takes a use of the entry's file (loading its blob), binds the
    // channels and computes the loop transform.
    explicit Animation(AnimationSetEntry &entry);
    ~Animation() override;

    // Has the cache read the entry's file again and binds to its new data.
    void reload();
    // Clears the entry's animation, then deletes itself.
    void on_last_release() override;
    const AnimatableSet *animatable_set() const override;
    vko::idstring name() const override;
    vko::Vector3 sample_position(int32_t bone, float t) const override;
    vko::GQuat sample_rotation(int32_t bone, float t) const override;
    bool has_channel(int32_t bone) const override;
    float bone_weight(int32_t bone) const override;
    float length() const override;
    const vko::Matrix4 &loop_transform() const override { return _loop_transform; }
    bool is_static(int32_t bone) const override;
    bool has_trigger_list() const override;
    const TriggerList &trigger_list() const override;
    bool has_beats() const override { return true; }
    bool has_triggers() const override { return true; }
    const EventList *beats() const override { return _beats; }
    const EventList *triggers() const override { return _triggers; }
    const SingleTriggerAccessor *trigger_accessor() const override { return _trigger_accessor.get(); }

    const BlendSet *blend_set() const { return _blend_set; }
    const vko::InplaceBlob &blob() const;

private:
    void bind();
    void unbind();
    void compute_loop_transform();
    const PositionData *position_channel(int32_t bone) const;
    const RotationData *rotation_channel(int32_t bone) const;

    AnimationSetEntry *_entry;
    const std::vector<AnimatableSet::Bone> *_bones;
    std::vector<const PositionData *> _positions;
    std::vector<const RotationData *> _rotations;
    AnimationFileRecord *_file;
    const BlendSet *_blend_set = nullptr;
    const EventList *_beats = nullptr;
    const EventList *_triggers = nullptr;
    std::unique_ptr<SingleTriggerAccessor> _trigger_accessor;
    vko::Matrix4 _loop_transform;
};

// One reference on an animation for the life of a scope; empty for none.
class AnimationReference {
public:
    explicit AnimationReference(AnimationBase *animation = nullptr) : _animation(animation) {}
    ~AnimationReference()
    {
        if (_animation)
            _animation->release();
    }
    AnimationReference(const AnimationReference &) = delete;
    AnimationReference &operator=(const AnimationReference &) = delete;
    AnimationReference(AnimationReference &&other) noexcept : _animation(std::exchange(other._animation, nullptr)) {}
    AnimationReference &operator=(AnimationReference &&other) noexcept
    {
        if (this != &other) {
            if (_animation)
                _animation->release();
            _animation = std::exchange(other._animation, nullptr);
        }
        return *this;
    }

    AnimationBase *get() const { return _animation; }
    AnimationBase *operator->() const { return _animation; }
    explicit operator bool() const { return _animation != nullptr; }

private:
    AnimationBase *_animation;
};

} // namespace animation
