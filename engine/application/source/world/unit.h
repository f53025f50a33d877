#pragma once

// A unit of the world: a slot, a name, an editor id, an enabled flag, a
// transform and the scene model that holds its objects and bodies. It
// adopts the bodies of its model and passes their events to the callback
// objects that scripts registered on it, later, through the World's
// pending calls. Its bodies see it as their owner side.

#include "physics/bodyowner.h"
#include "world/pendingcalls.h"

#include "veskox/collections/symboltable.h"
#include "veskox/math/matrix4.h"
#include "veskox/math/vector3.h"
#include "veskox/script/scriptclass.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace ps3_name_collision {
class Body;
class SceneModel;
} // namespace ps3_name_collision

struct lua_State;

namespace vko {

class Unit;
class UnitManager;
VKO_SCRIPT_CLASS(Unit, "Unit", NoScriptBase);

class Unit : public ScriptReferenceBase, public ScriptReference<Unit>, public ps3_name_collision::BodyOwner {
public:
    static constexpr uint32_t TYPE_ID = 0x1B630B6F;
    VKO_SCRIPT_OBJECT(Unit, push_cached_handle)
    static constexpr size_t MAX_WATER_CALLBACKS = 10;

    Unit();
    ~Unit() override;
    Unit(const Unit &) = delete;
    Unit &operator=(const Unit &) = delete;

    bool is_kind_of(uint32_t type_id) const override { return type_id == TYPE_ID || type_id == 0x0024AA91; }

    int32_t slot() const override { return _slot; }
    // Its manager, if any, files it under the new slot.
    void set_slot(int32_t slot);
    idstring name() const override { return _name; }
    void set_name(idstring name) { _name = name; }
    uint32_t editor_id() const override { return _editor_id; }
    void set_editor_id(uint32_t id) { _editor_id = id; }
    bool enabled() const { return _enabled; }
    // Switches the scene model (its bodies' owner bit) and the awake state.
    void set_enabled(bool enabled);
    const Matrix4 &transform() const { return _transform; }
    void set_transform(const Matrix4 &m) { _transform = m; }
    bool awake() const { return _awake; }

    // The unit owns its model.
    ps3_name_collision::SceneModel *scene_model() const { return _scene_model.get(); }
    void set_scene_model(std::unique_ptr<ps3_name_collision::SceneModel> model);

    // Takes the body as its own and enables it as its template says.
    void adopt(ps3_name_collision::Body &body);
    // Whether any body of the model is awake, kept for the unit update.
    void refresh_awake();

    // Pairs name, weight for the scene model's morph target, from stack
    // index 2; nothing without one.
    void set_morph_target_expressions(lua_State *L);

    // Every body of the unit, except those of flag 0x100000; nothing while
    // the unit is disabled.
    void accelerate(const Vector3 &acceleration);
    void accelerate_at(const Vector3 &acceleration, const Vector3 &position);

    void add_collision_callback(std::shared_ptr<UnitCallbackObject> object);
    // Raises an engine error beyond MAX_WATER_CALLBACKS.
    void add_water_callback(std::shared_ptr<UnitCallbackObject> object);
    void add_body_activation_callback(std::shared_ptr<UnitCallbackObject> object);

    // Queue the method on every callback object of the kind; collision and
    // activation calls only while the unit is enabled.
    void queue_collision_call(idstring method, CallbackArguments arguments);
    void queue_water_call(idstring method, CallbackArguments arguments);
    void queue_body_activation_call(idstring method, CallbackArguments arguments);

    // ---- its bodies' side
    Unit *unit() override { return this; }
    const std::vector<std::unique_ptr<ps3_name_collision::Body>> *model_bodies() const override;
    const Constraints *model_constraints() const override;
    void mark_model_changed() override;
    bool refresh_model_active() override;
    void queue_collision(idstring method, ps3_name_collision::Body &body, BodyOwner &other,
                         const Collision &collision) override;
    void queue_water(idstring method, ps3_name_collision::Body &body, idstring water, bool entering,
                     const Vector3 &point, const Vector3 &normal, const Vector3 &velocity) override;
    void queue_body_activation(idstring method, ps3_name_collision::Body &body, bool awake) override;

    // ---- queries
    // The manager that owns the unit, or null.
    UnitManager *manager() const { return _manager; }
    void set_manager(UnitManager *manager) { _manager = manager; }
    // The position of its transform.
    Vector3 position() const { return _transform.translation(); }

private:
    UnitManager *_manager = nullptr;

    static void queue_on(const std::vector<std::shared_ptr<UnitCallbackObject>> &objects, idstring method,
                         CallbackArguments arguments);

    int32_t _slot = 0;
    idstring _name{"noname"};
    uint32_t _editor_id = 0;
    bool _enabled = true;
    bool _awake = false;
    Matrix4 _transform;
    std::unique_ptr<ps3_name_collision::SceneModel> _scene_model;
    std::vector<std::shared_ptr<UnitCallbackObject>> _collision_callbacks;
    std::vector<std::shared_ptr<UnitCallbackObject>> _water_callbacks;
    std::vector<std::shared_ptr<UnitCallbackObject>> _body_activation_callbacks;
};

// The acceleration, shortened to max_length when longer, for the whole
// unit or at the world point.
void accelerate_unit_capped(Unit &unit, const Vector3 &acceleration, float max_length, bool at_point,
                            const Vector3 &point);

} // namespace vko
