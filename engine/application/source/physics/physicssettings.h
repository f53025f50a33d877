#pragma once

// The tuning of the physics, read once at start-up from the settings file
// the context names: default material values, materials, body templates,
// pool sizes, per-level tweaks, collision classes, accelerated raycast
// groups and the registry of ray types. Later reads only register ray types.

#include "physics/slotmask.h"
#include "physics/tweaktable.h"
#include "platform/physx/shape.h"
#include "veskox/collections/symboltable.h"
#include "veskox/utility/singleton.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vko {

class BodyTemplate;
class Node;

struct PhysicsMaterial {
    std::string name;
    float density = 0.0f;
};

// Units in the member slots fall into the class when a body names none.
struct CollisionClass {
    idstring name;
    int mask_group = 0;
    SlotMask member_slots;
    std::vector<int> collide_with;  // mask groups, in order of addition
};

struct AcceleratedRaycast {
    int mask_group = 0;
    uint32_t ray_types = 0;
    SlotMask slots;
};

class PhysicsSettings : public Singleton<PhysicsSettings> {
public:
    static constexpr size_t MAX_RAY_TYPES = 32;

    // Registers "body" and "phantom" and takes the normal mask group.
    PhysicsSettings();
    ~PhysicsSettings() override;

    // A file that cannot be read leaves the defaults; unknown elements and
    // parameters are logged and skipped. Running out of mask groups or ray
    // types raises.
    void load(const std::string &path);
    // The settings of a file's root element.
    void read(const Node &root, const std::string &path);

    // Null, logged on "ERR", when there is none of that name.
    const BodyTemplate *body_template(idstring name) const;
    const std::map<idstring, std::unique_ptr<BodyTemplate>> &body_templates() const { return _body_templates; }

    // The first material of that name, else the first named "default".
    int material_index(const std::string &name) const;
    void add_material(const std::string &name, float density);
    const std::vector<PhysicsMaterial> &materials() const { return _materials; }

    // The bit number of a ray type, registered when new.
    int ray_type_index(idstring name);
    // "all", or ray-type names between blanks.
    uint32_t ray_type_bits(const std::string &text);
    // As ray_type_bits; names written "-name" go to exclude, "+name" is name.
    void ray_type_mask(const std::string &text, uint32_t &include, uint32_t &exclude);
    // The include names, then each exclude name behind "-", between spaces.
    std::string ray_types_to_text(uint32_t include, uint32_t exclude) const;
    const std::vector<idstring> &ray_types() const { return _ray_types; }

    // The value for the running level, else for every level, else the
    // default, which is then recorded in the used defaults. The quality
    // level picks the column.
    float tweak(idstring parameter, float default_value);
    bool tweak_flag(idstring parameter, bool default_value);
    // Slot 0 "low", 1 "value", 2 "high"; both tables are written.
    void set_tweak(idstring level, idstring parameter, int slot, float value);
    const TweakTable &tweaks() const { return _tweaks; }
    const TweakTable &tweak_defaults() const { return _tweak_defaults; }
    int32_t physics_quality() const { return _physics_quality; }
    void set_physics_quality(int32_t quality) { _physics_quality = quality; }

    float skin_width() const { return _skin_width; }
    float linear_damping() const { return _linear_damping; }
    float angular_damping() const { return _angular_damping; }
    float friction() const { return _friction; }
    float restitution() const { return _restitution; }
    int32_t pool_size() const { return _pool_size; }
    int32_t pool_low_size() const { return _pool_low_size; }
    int32_t pool_high_size() const { return _pool_high_size; }
    int normal_mask_group() const { return _normal_mask_group; }
    const std::vector<CollisionClass> &collision_classes() const { return _collision_classes; }
    const std::vector<AcceleratedRaycast> &accelerated_raycasts() const { return _accelerated_raycasts; }

    // Sets the bits of the accelerated raycast groups that cover the region
    // (ray types x slots), in the lower words (a body's own groups) or the
    // upper ones (the groups a query meets); false, with group 0 set too as
    // the catch-all, when they do not cover all of it.
    bool cover_mask_groups(uint32_t ray_types, const SlotMask &slots, px::GroupsMask &mask, bool upper) const;
    px::GroupsMask query_groups_mask(uint32_t ray_types, const SlotMask &slots) const;

private:
    void read_parameter(const Node &node, const std::string &path);
    void read_material(const Node &node);
    void read_body_templates(const Node &node);
    void read_pool(const Node &node);
    void read_tweak(const Node &node, const std::string &path);
    void read_collision_class(const Node &node);
    void enable_collision(const Node &node);
    void accelerate_raycast(const Node &node);
    CollisionClass *find_collision_class(idstring name);
    // -1 when no material has the name.
    int find_material(const std::string &name) const;

    float _skin_width = 2.5f;
    float _linear_damping = 0.1f;
    float _angular_damping = 0.1f;
    float _friction = 0.5f;
    float _restitution = 0.4f;
    std::vector<PhysicsMaterial> _materials;
    std::map<idstring, std::unique_ptr<BodyTemplate>> _body_templates;
    std::vector<CollisionClass> _collision_classes;
    std::vector<idstring> _ray_types;
    TweakTable _tweaks;
    TweakTable _tweak_defaults;
    int32_t _physics_quality = 0;
    int32_t _pool_size = 500;
    int32_t _pool_low_size = 500;
    int32_t _pool_high_size = 500;
    int _normal_mask_group = 0;
    std::vector<AcceleratedRaycast> _accelerated_raycasts;
};

} // namespace vko
