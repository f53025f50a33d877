/*
 * Samples bone positions and rotations from channels that lie in a blob of the animation file
 * cache. AnimationBase gives neutral answers for kinds without such data. Animation takes a use of
 * its file, then bind maps each bone of the animatable set to its channels, or to null where the
 * blob has none. Sampling, weights and the loop transform all read that table, so it is rebuilt
 * whenever the file is reread. The last release deletes the object, which gives the use back.
 */
#include "animation/animation.h"

#include "animation/animationset.h"
#include "animationdata/animationfilecache.h"
#include "veskox/utility/debugstream.h"

#include <map>
#include <ostream>
#include <string>

namespace animation {

AnimationBase::~AnimationBase() = default;

float AnimationBase::bone_weight(int32_t) const
{
    return 1.0f;
}

const vko::Matrix4 &AnimationBase::loop_transform() const
{
    return vko::Matrix4::identity();
}

bool AnimationBase::is_static(int32_t) const
{
    return false;
}

bool AnimationBase::has_trigger_list() const
{
    return false;
}

const TriggerList &AnimationBase::trigger_list() const
{
    return empty_trigger_set;
}

bool AnimationBase::has_beats() const
{
    return false;
}

bool AnimationBase::has_triggers() const
{
    return false;
}

const EventList *AnimationBase::beats() const
{
    return nullptr;
}

const EventList *AnimationBase::triggers() const
{
    return nullptr;
}

const SingleTriggerAccessor *AnimationBase::trigger_accessor() const
{
    return nullptr;
}

Animation::Animation(AnimationSetEntry &entry)
    : _entry(&entry), _bones(&entry.animatable_set->bones()),
      _file(&AnimationFileCache::instance().use(entry.file)) // raises before anything is held
{
    bind();
    if (entry.blend_set != vko::idstring())
        _blend_set = entry.animatable_set->blend_set(entry.blend_set);
}

Animation::~Animation()
{
    unbind();
}

void Animation::bind()
{
    const vko::InplaceBlob &blob = _file->blob;
    const AnimationBlob &root = *_file->root;
    // All null before the lookup, so that after a reload no bone keeps a pointer into the old
    // data.
    _positions.assign(_bones->size(), nullptr);
    _rotations.assign(_bones->size(), nullptr);
    // Channels are matched by bone name, so bone 3 of the set may well use channel 7 of the blob.
    std::map<std::string, uint32_t> blob_bones;
    root.build_name_index(blob_bones, blob);
    const auto positions = root.positions.span(blob);
    const auto rotations = root.rotations.span(blob);
    std::string missing;
    for (size_t bone = 0; bone < _bones->size(); ++bone) {
        const auto found = blob_bones.find((*_bones)[bone].name.s());
        if (found == blob_bones.end()) {
            missing += " " + (*_bones)[bone].name.s();
            continue;
        }
        _positions[bone] = &positions[found->second].data(blob);
        _rotations[bone] = &rotations[found->second].data(blob);
    }
    // Played anyway, such an animation would move those bones from nothing.
    if (!missing.empty())
        vko::WRN << "[Animation] " << _entry->name.s() << " of " << _entry->set->name().s() << " has no channel for"
                 << missing << "; they weigh 0" << std::endl;
    _beats = &root.beats;
    _triggers = &root.triggers;
    // Kept over a reload: playing states hold it, and it reads the record's blob as it stands.
    if (!_trigger_accessor && root.triggers.size() != 0)
        _trigger_accessor = std::make_unique<SingleTriggerAccessor>(&_file->blob);
    compute_loop_transform();
}

void Animation::reload()
{
    AnimationFileCache::instance().reread(_entry->file);
    // The reread must come first: bind takes its pointers from the record's blob, and those taken
    // earlier refer to the old data.
    bind();
}

void Animation::unbind()
{
    // What points into the blob is dropped before the use of the file is given back.
    _positions.clear();
    _rotations.clear();
    _trigger_accessor.reset();
    AnimationFileCache::instance().unuse(_entry->file);
}

void Animation::compute_loop_transform()
{
    _loop_transform = vko::Matrix4::identity();
    const int32_t alignment = _entry->animatable_set->alignment_bone();
    // Without an alignment bone that has channels, the transform stays the identity and a loop
    // adds no displacement.
    if (alignment == -1 || static_cast<size_t>(alignment) >= _positions.size() || !has_channel(alignment))
        return;
    vko::Matrix4 start;
    start.set_rotation_translation(sample_rotation(alignment, 0), sample_position(alignment, 0));
    vko::Matrix4 end;
    end.set_rotation_translation(sample_rotation(alignment, length()), sample_position(alignment, length()));
    start.invert();
    // The way from the first to the last sample, seen from the first: without rotation, a bone
    // going from z 10 to z 210 gives a translation of 200.
    _loop_transform = start * end;
    for (int row = 0; row < 3; ++row)
        _loop_transform.m[row][3] = 0;
    _loop_transform.m[3][3] = 1;
}

const PositionData *Animation::position_channel(int32_t bone) const
{
    return bone >= 0 && static_cast<size_t>(bone) < _positions.size() ? _positions[static_cast<size_t>(bone)]
                                                                        : nullptr;
}

const RotationData *Animation::rotation_channel(int32_t bone) const
{
    return bone >= 0 && static_cast<size_t>(bone) < _rotations.size() ? _rotations[static_cast<size_t>(bone)]
                                                                        : nullptr;
}

void Animation::on_last_release()
{
    // The entry is cleared first, since no member may be read after the delete. The destructor
    // still reads the entry's file, so the entry must outlive the animation.
    _entry->animation = nullptr;
    delete this;
}

const AnimatableSet *Animation::animatable_set() const
{
    return _entry->animatable_set;
}

vko::idstring Animation::name() const
{
    return _entry->name;
}

// A bone without channel answers the rest pose instead of a crash.
vko::Vector3 Animation::sample_position(int32_t bone, float t) const
{
    const PositionData *channel = position_channel(bone);
    return channel ? channel->sample(t, _file->blob) : vko::Vector3();
}

vko::GQuat Animation::sample_rotation(int32_t bone, float t) const
{
    const RotationData *channel = rotation_channel(bone);
    return channel ? channel->sample(t, _file->blob) : vko::GQuat::identity();
}

bool Animation::has_channel(int32_t bone) const
{
    // The position channel stands for both, because bind sets position and rotation together.
    return position_channel(bone) != nullptr;
}

float Animation::bone_weight(int32_t bone) const
{
    if (!has_channel(bone))
        return 0.0f;
    // Without a blend set, a bone that has channels counts in full.
    return _blend_set ? _blend_set->weights()[static_cast<size_t>(bone)] : 1.0f;
}

float Animation::length() const
{
    return _file->root->length;
}

bool Animation::is_static(int32_t bone) const
{
    const PositionData *position = position_channel(bone);
    const RotationData *rotation = rotation_channel(bone);
    // A bone without channels is not reported as static, although its samples never change.
    return position && rotation && position->is_constant() && rotation->is_constant();
}

bool Animation::has_trigger_list() const
{
    return _entry->trigger_set != nullptr;
}

const TriggerList &Animation::trigger_list() const
{
    return _entry->trigger_set ? *_entry->trigger_set : empty_trigger_set;
}

const vko::InplaceBlob &Animation::blob() const
{
    return _file->blob;
}

} // namespace animation
