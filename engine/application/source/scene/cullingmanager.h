#pragma once

// The culling manager of a scene: its groups of renderables, of which the
// visible ones are in its culling structure (a list that keeps no order),
// and the bounds of the scene's lights for the frame. Culling groups enter
// the structure while visible and leave it when hidden or destroyed.

#include "veskox/math/vector3.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace vko {

class CullingGroup;
class Light;
class LightSet;
class Object3D;
class RenderDevice;
class Renderable;

class CullingManager {
public:
    CullingManager();
    ~CullingManager();
    CullingManager(const CullingManager &) = delete;
    CullingManager &operator=(const CullingManager &) = delete;

    // A group under the parent, the manager's root when none, shown when
    // asked while the manager is active. Every caller passes none as the
    // last argument; it is kept for the call form.
    std::unique_ptr<CullingGroup> create_group(Object3D *owner, uint32_t viewport_mask, bool visible,
                                               CullingGroup *parent, const void *last);
    CullingGroup &root() const { return *_root; }
    // The manager starts active; an inactive one makes its groups hidden.
    bool active() const { return _active; }
    void set_active(bool active) { _active = active; }

    // The frame's bounds of the scene's lights, both sets in order.
    void update(const LightSet &lights, const LightSet &ambient_cubes);
    // The box that the light's far range reaches around its position.
    struct LightBounds {
        const Light *light;
        Vector3 min;
        Vector3 max;
    };
    const std::vector<LightBounds> &light_bounds() const { return _light_bounds; }

    // Empties the culling structure (groups stay alive, out of it) and
    // forgets the light bounds.
    void clear();
    // The render-visible members of the groups in the structure, for the
    // current camera; nothing is culled further without a display.
    std::vector<Renderable *> visible_renderables() const;

    void add_group(CullingGroup *group) { _groups.push_back(group); }
    // The last group takes the removed one's place; an unknown group
    // changes nothing.
    void remove_group(CullingGroup *group);
    const std::vector<CullingGroup *> &groups() const { return _groups; }

private:
    friend class CullingGroup;
    std::vector<CullingGroup *> _groups; // not owned
    std::vector<const Renderable *> _members; // of every group of the manager
    std::vector<LightBounds> _light_bounds;
    std::unique_ptr<CullingGroup> _root;
    bool _active = true;
};

// A set of renderables culled together. Made visible, it enters its
// manager's structure at once, and leaves it when destroyed.
class CullingGroup {
public:
    explicit CullingGroup(CullingManager &manager, CullingGroup *parent = nullptr, Object3D *owner = nullptr,
                          uint32_t viewport_mask = 1, bool visible = true);
    ~CullingGroup();
    CullingGroup(const CullingGroup &) = delete;
    CullingGroup &operator=(const CullingGroup &) = delete;

    // False, adding nothing, when the renderable is in a group already.
    bool add(Renderable *renderable);
    const std::vector<Renderable *> &renderables() const { return _renderables; }
    // Takes out every member that the other group holds too.
    void remove_members_of(const CullingGroup &other);
    // Nothing when unchanged; otherwise enters or leaves the structure and,
    // with update_members, shows or hides every member as well.
    void set_visible(bool visible, bool update_members);
    bool visible() const { return _visible; }
    // Draws each render-visible member.
    void render(RenderDevice *device) const;

    CullingGroup *parent() const { return _parent; }
    Object3D *owner() const { return _owner; }
    uint32_t viewport_mask() const { return _viewport_mask; }

private:
    CullingManager &_manager;
    CullingGroup *_parent;
    Object3D *_owner;
    uint32_t _viewport_mask;
    bool _visible;
    std::vector<Renderable *> _renderables; // not owned
};

// The World's spatial index of what it culls. Its contents come with the
// index's own step; a scene clears it at unload.
class CullingOctree {
public:
    virtual ~CullingOctree() = default;
    virtual void clear() {}
};

} // namespace vko
