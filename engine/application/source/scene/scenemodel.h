#pragma once

// The objects, bodies and constraints of one unit, built from its object
// file. Bodies keep the model's order; the model owns them and switches
// their owner bit as it is enabled and disabled.

#include "veskox/collections/symboltable.h"

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace vko {
class Object3D;
class Unit;
namespace px {
class Joint;
}
} // namespace vko

namespace ps3_name_collision {

class Body;

class SceneModel {
public:
    SceneModel();
    ~SceneModel();
    SceneModel(const SceneModel &) = delete;
    SceneModel &operator=(const SceneModel &) = delete;

    vko::Unit *unit() const { return _unit; }
    void set_unit(vko::Unit *unit) { _unit = unit; }

    // The model owns the body from here on.
    Body &add_body(std::unique_ptr<Body> body);
    const std::vector<std::unique_ptr<Body>> &bodies() const { return _bodies; }
    // The object owns itself; the model only names it.
    void add_object(vko::idstring name, vko::Object3D *object) { _objects[name] = object; }
    vko::Object3D *object(vko::idstring name) const;
    std::vector<vko::px::Joint *> &constraints() { return _constraints; }

    float bounding_radius() const { return _bounding_radius; }
    void set_bounding_radius(float radius) { _bounding_radius = radius; }

    // Bit 1 of every body.
    void set_enabled(bool enabled);
    bool enabled() const { return _enabled; }

    // Something moved: the active set is looked at again next update.
    void mark_dirty() { _dirty = true; }
    bool dirty() const { return _dirty; }
    // Whether any dynamic body has an awake actor; clears the dirty mark.
    bool refresh_active();
    bool active() const { return _active; }

private:
    vko::Unit *_unit = nullptr;
    std::vector<std::unique_ptr<Body>> _bodies;
    std::map<vko::idstring, vko::Object3D *> _objects;
    std::vector<vko::px::Joint *> _constraints;
    float _bounding_radius = 0.0f;
    bool _enabled = true;
    bool _dirty = false;
    bool _active = false;
};

} // namespace ps3_name_collision
