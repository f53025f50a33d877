#pragma once

// The scene objects from one end object (a hand, a foot) up towards the
// root of a unit's model, with the local and the world matrix of every
// link, for the modifiers that bend bones. A chain loads the blender's
// pose, computes world matrices, lets its caller move links in world space
// and turns the result back into local matrices, which the caller writes
// into the pose. It is either in LOCAL mode (the local matrices are
// current) or in WORLD mode (the world matrices are).

#include "animation/bonepose.h"
#include "veskox/math/matrix4.h"

#include <cstdint>
#include <span>
#include <vector>

namespace vko {
class Object3D;
}

namespace animation {

class AnimatableSet;
class AnimatedUnit;

class BoneChain {
public:
    enum Mode : int32_t { WORLD = 0, LOCAL = 1 };

    struct Link {
        vko::Matrix4 local;       // relative to the parent link
        vko::Matrix4 world;
        int32_t animatable_index; // -1 when the set has no bone of the object's name
        vko::Object3D *object;    // not owned
    };

    // The links from the end object up, stored root first. With a unit the
    // chain stops below the first ancestor that is not that unit's model's
    // object of its name; without one it runs to the topmost ancestor. No
    // end object gives no links. The matrices are the objects' own; LOCAL.
    BoneChain(const AnimatedUnit *unit, vko::Object3D *end, const AnimatableSet &set);

    // Each link's local matrix from its valid pose record, else from its
    // object; LOCAL.
    void load_pose(std::span<const BonePose> pose);
    // Forward kinematics, once per LOCAL state; WORLD.
    void to_world();
    // The local matrices of the world matrices as the caller left them, so
    // a link whose world matrix was not changed keeps its world transform;
    // nothing in LOCAL. LOCAL.
    void to_local();

    // Raise in the other mode: a modifier asking for them has lost track.
    vko::Matrix4 &world(size_t link);
    const vko::Matrix4 &local(size_t link) const;
    // The link's local transform into its bone's pose record, made valid;
    // nothing for a link without a bone in the pose.
    void write_to_pose(size_t link, std::span<BonePose> pose) const;

    size_t num_links() const { return _links.size(); }
    const Link &link(size_t index) const { return _links.at(index); }
    // The link of a bone of the set; -1 for a bone off the chain or no bone.
    int32_t link_index(int32_t animatable_index) const;
    bool animated() const { return _animated; }
    Mode mode() const { return _mode; }

private:
    const vko::Matrix4 *parent_world() const;

    std::vector<int32_t> _index_map; // link of each bone of the set, -1 when off the chain
    std::vector<Link> _links;        // root first, end object last
    Mode _mode = LOCAL;
    bool _animated = false;
};

// The fourth column set to (0, 0, 0, 1): products of transforms keep a
// clean one, whatever rounding gave.
void clean_fourth_column(vko::Matrix4 &m);

} // namespace animation
