/*
 * Freezes a unit's current pose and plays it back as an animation that does not change with time.
 * A capture walks the set's bones, reads the matching model objects and stores a position and a
 * rotation for each, which the sampling methods then look up by bone index.
 */
#include "animation/snapshotanimation.h"

#include "animation/animatedunit.h"
#include "veskox/scene/object3d.h"
#include "veskox/utility/error.h"

namespace animation {

namespace {

// The capture's check reports the source and line of the chain code it
// was written beside, as the tools that read its text expect.
constexpr char SOURCE[] = "engine/application/source/animation/ik";
constexpr int NO_OBJECT_LINE = 192;

} // namespace

vko::idstring SnapshotAnimation::name() const
{
    static const vko::idstring snapshot("<snapshot>");
    return snapshot;
}

vko::Vector3 SnapshotAnimation::sample_position(int32_t bone, float) const
{
    // A negative bone turns into a huge size_t, so one comparison sends both ends of the range to
    // the fallback.
    return size_t(bone) < _positions.size() ? _positions[size_t(bone)] : vko::Vector3{};
}

vko::GQuat SnapshotAnimation::sample_rotation(int32_t bone, float) const
{
    return size_t(bone) < _rotations.size() ? _rotations[size_t(bone)] : vko::GQuat::identity();
}

void SnapshotAnimation::capture(const AnimatableSet &set, const AnimatedUnit &unit)
{
    vko::Matrix4 reference;
    reference.set_rotation_translation(unit.world_rotation(), unit.world_position());
    vko::Matrix4 inverse_reference = reference;
    inverse_reference.invert();
    // Filled apart from the members, so that a missing object raises before the earlier capture is
    // touched.
    std::vector<vko::Vector3> positions;
    std::vector<vko::GQuat> rotations;
    for (const AnimatableSet::Bone &bone : set.bones()) {
        const vko::Object3D *object = unit.model_object(bone.name);
        VKO_ASSERT_AT(SOURCE, NO_OBJECT_LINE, object != 0,
                      "model " << unit.model_name().s() << " in unit " << unit.name().s() << " has no object named "
                               << bone.name.s());
        if (bone.root) {
            // Vectors are rows here, so the inverse goes on the right.
            const vko::Matrix4 relative = object->world_matrix() * inverse_reference;
            positions.push_back(relative.translation());
            rotations.emplace_back().from_matrix(relative);
        } else {
            positions.push_back(object->local_position());
            rotations.push_back(object->local_rotation());
        }
    }
    // Kept by pointer: the set must outlive the snapshot's use of it.
    _set = &set;
    _positions = std::move(positions);
    _rotations = std::move(rotations);
    _reference = reference;
}

} // namespace animation
