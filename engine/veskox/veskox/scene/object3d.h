#pragma once

// The node of every scene graph: a local transform relative to its parent,
// a world transform from the parent chain, and its children in link order.
// Matrices are row-vector: rows 0 to 2 are the axes, row 3 the position,
// and world = local × parent's world.
//
// World transforms are recomputed lazily, object by object: an object
// recomputes when its own local transform changed (dirty) or when its
// parent's transform version differs from the one it saw last. The owner
// updates its objects in the order of its own list; the versions carry
// changes down the tree. Setters only write the local matrix, so the world
// getters lag until the next update.
//
// Files store each object's parent, not its children: post_load appends the
// object to its parent, so siblings keep their file order. Cloning takes
// the whole subtree along.

#include "veskox/collections/symboltable.h"
#include "veskox/math/matrix4.h"
#include "veskox/math/oobb.h"
#include "veskox/math/quaternion.h"
#include "veskox/scene/animatable.h"
#include "veskox/scene/boundingvolume.h"
#include "veskox/scene/renderstatefreezer.h"
#include "veskox/script/scriptclass.h"

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace vko {

class Object3D;
VKO_SCRIPT_CLASS(Object3D, "Object3D", NoScriptBase);

class Object3D : public Animatable,
                 public ScriptReferenceBase,
                 public ScriptReference<Object3D>,
                 public RenderStateObject {
public:
    static constexpr uint32_t TYPE_ID = 0x0FFCD100;
    VKO_SCRIPT_OBJECT(Object3D, push_cached_handle)

    Object3D();
    // Copies the transform and the children list, not the parent: the
    // clone run remaps the children and makes the copy their parent.
    Object3D(const Object3D &source);
    Object3D &operator=(const Object3D &) = delete;
    // Leaves the parent; the children become roots.
    ~Object3D() override;

    bool is_kind_of(uint32_t type_id) const override;

    VKO_PERSISTENT_CLONE(Object3D);

    // The animatable's record, then a pivot that must be the identity, the
    // local matrix, the local position over its row 3, a text that is read
    // and not kept, and the parent's reference id.
    VKO_PERSISTENT_STORED_FORM;
    // Joins the parent's children and computes the world matrix.
    void post_load() override;

    // Applies the position and rotation channels (slots 0 and 1), then
    // recomputes the world matrix when it is out of date. Channels that
    // hold still leave the version alone.
    void update_animation() override;
    // The channels' objects, then the parent.
    void add_dependencies(std::vector<Animatable *> &list) override;

    // The bounds in the object's own space; a plain object has none.
    virtual const BoundingVolume &local_bounding_volume() const;

    // On the transform flag, the render side's copy of the world matrix.
    void sync(uint32_t flags) override;

    // world = local × parent's world as it stands, with the fourth column
    // (0, 0, 0, 1); reported to the render side.
    void update_world_transform();
    // Updates the ancestors from the root down, then this object.
    void update_with_ancestors();
    // Makes the world matrix m at the next recomputation.
    void set_world_matrix(const Matrix4 &m);
    // Appends the object to the parent's children (none or itself: no
    // parent). False, and nothing changes, when the parent lies below this
    // object: the hierarchy stays a tree.
    bool link(Object3D *parent);
    void unlink();
    // This object stands where the other stood: its name, channels,
    // transform, parent and children. The other is left unlinked and
    // without children. The other must not be an ancestor of this object.
    void take_place_of(Object3D &other);
    // Rebuilds the local axes from the local position: z points away from
    // the target, x across up, y = z × x.
    void orient_from_target(const Vector3 &target, const Vector3 &up);

    const Matrix4 &local_matrix() const { return _local; }
    void set_local_matrix(const Matrix4 &m);
    const Matrix4 &world_matrix() const { return _world; }
    uint32_t transform_version() const { return _transform_version; }
    uint32_t parent_version_seen() const { return _parent_version_seen; }
    bool dirty() const { return _dirty; }
    // What the render side reads: the render copies when rendering is
    // deferred, the game's own values otherwise.
    const Matrix4 &render_world_matrix() const { return *_render_matrix_source; }
    uint32_t render_transform_version() const { return *_render_version_source; }

    Object3D *parent() const { return _parent; }
    const std::vector<Object3D *> &children() const { return _children; }
    Object3D *root();
    // True when the ancestor is the object itself or one of its parents.
    static bool descends_from(const Object3D *object, const Object3D *ancestor);

    Vector3 local_position() const { return _local.translation(); }
    void set_local_position(const Vector3 &v);
    // The world position as it stands, not recomputed.
    Vector3 position() const { return _world.translation(); }
    // Places the object at v in world space from its next update.
    void set_position(const Vector3 &v);
    GQuat local_rotation() const;
    void set_local_rotation(const GQuat &q);
    GQuat rotation() const;
    void set_rotation(const GQuat &q);

    // Through the world matrix as it stands.
    Vector3 to_world(const Vector3 &p) const { return _world.transform_point(p); }
    GQuat to_world(const GQuat &q) const;
    Vector3 to_local(const Vector3 &p) const;
    GQuat to_local(const GQuat &q) const;

    // Point tests against the local bounding volume: a volume without a
    // valid box or sphere holds every point.
    bool inside_bv(const Vector3 &p) const;
    bool inside_oobb(const Vector3 &p) const;
    bool inside_bs(const Vector3 &p) const;
    // The box of the local bounding volume in world space.
    OOBB world_oobb() const;
    float distance_to_bounding_volume(const Vector3 &p) const;

    // The subtree, one line per object on INF: depth × "|  ", "+ ", name.
    void print_tree() const;

    // Put before the name of the render atoms of models, with ":" between;
    // the model-file loader sets it for the objects it loads.
    idstring name_prefix() const { return _name_prefix; }
    void set_name_prefix(idstring prefix) { _name_prefix = prefix; }

private:
    void join_parent();
    void leave_parent();
    bool is_ancestor_of(const Object3D *object) const;
    void choose_render_sources();

    alignas(16) Matrix4 _local;
    alignas(16) Matrix4 _world;
    GQuat _applied_rotation{-1e9f, -1e9f, -1e9f, -1e9f};  // matches no rotation: the first one applies
    Object3D *_parent = nullptr;
    // Whether this object is in its parent's children: between the parent
    // reference being patched and post_load it is not yet.
    bool _joined = false;
    std::vector<Object3D *> _children;
    uint32_t _parent_version_seen = 0;
    uint32_t _transform_version = 0;
    bool _dirty = true;
    alignas(16) Matrix4 _render_world;
    uint32_t _render_version = 0;
    const uint32_t *_render_version_source;
    const Matrix4 *_render_matrix_source;
    idstring _name_prefix;
};

// The Vector3 or Rotation a script hands to a transform setter of the
// object, stored as given: one that is not finite (a game script's division
// by zero) is noted on WRN with the object and the caller's script stack
// instead of ending the script.
Vector3 script_position_at(lua_State *L, int index, const Object3D &object, const char *method);
GQuat script_rotation_at(lua_State *L, int index, const Object3D &object, const char *method);
// That note for any script method that places something: one WRN line
// "<component> <method> of '<name>' stores a value that is not finite (...)"
// and the caller's script stack, nothing while every component is finite.
void note_unless_finite(lua_State *L, const char *component, const char *method, idstring name,
                        std::initializer_list<float> value);

} // namespace vko
