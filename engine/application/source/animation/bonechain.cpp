/*
 * Holds the objects from a model's topmost ancestor down to one end object as links, and converts
 * them between local and world matrices so that a solver can move them. A pose is loaded as local
 * matrices, turned to world for changes, turned back and written to the pose link by link. The
 * mode says which kind of matrix is current, and the accessors assert it.
 */
#include "animation/bonechain.h"

#include "animation/animatableset.h"
#include "animation/animatedunit.h"
#include "veskox/math/quaternion.h"
#include "veskox/scene/object3d.h"
#include "veskox/utility/error.h"

#include <algorithm>

namespace animation {

namespace {

// The mode checks report this source and these lines, as the tools that
// read their texts expect.
constexpr char SOURCE[] = "engine/application/source/animation/ik";
constexpr int WORLD_LINE = 85;
constexpr int LOCAL_LINE = 91;

vko::Matrix4 inverse(const vko::Matrix4 &m)
{
    vko::Matrix4 result = m;
    result.invert();
    return result;
}

// Whether the object belongs to the unit's model: the model's object of its
// name is this very one.
bool in_model(const AnimatedUnit *unit, vko::Object3D *object)
{
    // Without a unit, no ancestor is refused and the chain runs up to the scene root.
    return unit == nullptr || unit->model_object(object->name()) == object;
}

} // namespace

void clean_fourth_column(vko::Matrix4 &m)
{
    m.m[0][3] = m.m[1][3] = m.m[2][3] = 0.0f;
    m.m[3][3] = 1.0f;
}

BoneChain::BoneChain(const AnimatedUnit *unit, vko::Object3D *end, const AnimatableSet &set)
    : _index_map(set.num_bones(), -1)
{
    for (vko::Object3D *object = end; object != nullptr && in_model(unit, object); object = object->parent()) {
        const int32_t index = set.index_of(object->name());
        _animated = _animated || index != -1;
        _links.push_back({object->local_matrix(), object->world_matrix(), index, object});
    }
    // Collected from the end upwards, but the conversions need a parent before its child.
    std::reverse(_links.begin(), _links.end());
    for (size_t i = 0; i < _links.size(); ++i)
        if (_links[i].animatable_index != -1)
            _index_map[size_t(_links[i].animatable_index)] = int32_t(i);
}

void BoneChain::load_pose(std::span<const BonePose> pose)
{
    for (Link &link : _links) {
        const size_t index = size_t(link.animatable_index); // -1 lands past any pose
        if (index < pose.size() && pose[index].valid)
            link.local.set_rotation_translation(pose[index].rotation, pose[index].position);
        else
            link.local = link.object->local_matrix();
    }
    _mode = LOCAL;
}

const vko::Matrix4 *BoneChain::parent_world() const
{
    const vko::Object3D *parent = _links.empty() ? nullptr : _links.front().object->parent();
    return parent != nullptr ? &parent->world_matrix() : nullptr;
}

void BoneChain::to_world()
{
    if (_mode != LOCAL)
        return;
    // The first link hangs on an object outside the chain, whose world matrix is taken as it
    // stands.
    const vko::Matrix4 *above = parent_world();
    for (Link &link : _links) {
        link.world = above != nullptr ? link.local * *above : link.local;
        clean_fourth_column(link.world);
        above = &link.world;
    }
    _mode = WORLD;
}

void BoneChain::to_local()
{
    if (_mode != WORLD)
        return;
    const vko::Matrix4 *above = parent_world();
    for (Link &link : _links) {
        // The parent's world matrix is the changed one, so a moved link alters its child's local
        // matrix, not the child's world place. Without rotation, a parent at x = 10 and a child at
        // 12 give a local x of 2.
        link.local = above != nullptr ? link.world * inverse(*above) : link.world;
        above = &link.world;
    }
    _mode = LOCAL;
}

vko::Matrix4 &BoneChain::world(size_t link)
{
    VKO_ASSERT_AT(SOURCE, WORLD_LINE, _mode == WORLD, "Cannot get world when in local mode.");
    return _links.at(link).world;
}

const vko::Matrix4 &BoneChain::local(size_t link) const
{
    VKO_ASSERT_AT(SOURCE, LOCAL_LINE, _mode == LOCAL, "Cannot get local when in world mode.");
    return _links.at(link).local;
}

void BoneChain::write_to_pose(size_t link, std::span<BonePose> pose) const
{
    // Asserts local mode and checks the link's range, so to_local must come first.
    const vko::Matrix4 &written = local(link);
    const size_t index = size_t(_links[link].animatable_index);
    if (index >= pose.size())
        return;
    pose[index].rotation.from_matrix(written);
    pose[index].position = written.translation();
    pose[index].valid = 1;
}

int32_t BoneChain::link_index(int32_t animatable_index) const
{
    // A negative index becomes a huge unsigned value and so fails the range check, giving -1.
    const size_t index = size_t(animatable_index);
    return index < _index_map.size() ? _index_map[index] : -1;
}

} // namespace animation
