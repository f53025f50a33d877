#pragma once

// Units placed in masses: a type whose unit file has a `mass` element is
// kept as records while no viewer is near, and made real near one. An
// "enable" type spawns every unit at once and disables it while far; a
// "pool" type keeps records only and moves idle, disabled units of its pool
// to the records a viewer comes near. Viewers are the cameras of the
// viewports the World renders, a jump position and the units scripts name.
// Scripts reach the one manager as the global "MassUnitManager", of the
// class "MassUnitManagerInterface"; it writes and reads mass-unit files.

#include "scene/massunit.h"

#include "veskox/scene/renderstatefreezer.h"
#include "veskox/script/scriptclass.h"
#include "veskox/script/scriptreference.h"
#include "veskox/utility/singleton.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vko {

class Node;
class MassUnitManagerInterface;
VKO_SCRIPT_CLASS(MassUnitManagerInterface, "MassUnitManagerInterface", NoScriptBase);

// The script class's side: every operation scripts and the engine call.
class MassUnitManagerInterface : public Singleton<MassUnitManagerInterface>,
                                 public ScriptReferenceBase,
                                 public ScriptReference<MassUnitManagerInterface> {
public:
    static constexpr uint32_t TYPE_ID = 0xAD116AFD;
    VKO_SCRIPT_OBJECT(MassUnitManagerInterface, push_cached_handle)

    using Renames = std::map<idstring, idstring>;

    ~MassUnitManagerInterface() override = default;

    // The level whose type settings register_unit_type picks.
    virtual void set_level_name(const std::string &level) = 0;
    // The `mass` element of the type's unit file makes it an enable or a
    // pool type, or leaves it unmanaged.
    virtual void register_unit_type(idstring type, const Node &element) = 0;
    // A real unit: the World's while disabled, an enable type's; null for a
    // pool type's record, an unmanaged type or a failed spawn.
    virtual Unit *spawn_unit(idstring type, const Vector3 &position, const GQuat &rotation) = 0;
    // An existing unit of an enable type comes under management.
    virtual bool adopt_unit(Unit &unit) = 0;
    virtual bool can_spawn_unit(idstring type) const = 0;
    virtual void delete_all_units() = 0;
    // Shows or hides the live units; hidden also freezes.
    virtual void set_visibility(bool visible) = 0;
    virtual void delete_units(idstring name) = 0;
    virtual void set_full_physics_simulation(bool on) = 0;
    // Dormant records first, then the live units.
    virtual std::vector<Vector3> unit_positions(idstring type) = 0;
    virtual std::vector<GQuat> unit_rotations(idstring type) = 0;
    virtual std::vector<idstring> pool_spawned_types_loaded() = 0;
    // The share of a type's saved records that load keeps, in per cent.
    virtual void set_frequency(idstring type, float percentage) = 0;
    virtual void set_default_frequency(float percentage) = 0;
    virtual void clear_frequencies() = 0;
    virtual void save(const std::string &path) = 0;
    virtual void load(const std::string &path, const Vector3 &offset, const Renames &renames) = 0;
    virtual std::vector<std::string> list(const std::string &path) = 0;
    // Once per frame, after the World's units.
    virtual void update(float dt) = 0;
    // The camera the World is rendering a viewport with.
    virtual void collect_camera_viewer() = 0;
    virtual bool enabled() const = 0;
    virtual void set_enabled(bool enabled) = 0;
    virtual bool frozen() const = 0;
    virtual void freeze(bool frozen) = 0;
    // The next viewer update has a single viewer here.
    virtual void jump(const Vector3 &position) = 0;
    virtual void add_external_viewer(Unit *unit) = 0;
    virtual void remove_external_viewer(Unit *unit) = 0;
};

class MassUnitManager : public MassUnitManagerInterface, public RenderStateObject {
public:
    struct TypeSettings {
        idstring method;
        float in = 1000.0f;
        float out = 2000.0f;
    };
    // The manager's look at one population, for tests and diagnostics.
    struct PopulationView {
        const MassUnitBands &bands;
        size_t live;
    };

    // Reads the type settings of the main database's "settings" entry
    // "mass_unit", when there is one.
    MassUnitManager();
    ~MassUnitManager() override;

    void set_level_name(const std::string &level) override;
    const std::string &level_name() const;
    void register_unit_type(idstring type, const Node &element) override;
    Unit *spawn_unit(idstring type, const Vector3 &position, const GQuat &rotation) override;
    bool adopt_unit(Unit &unit) override;
    bool can_spawn_unit(idstring type) const override;
    void delete_all_units() override;
    void set_visibility(bool visible) override;
    void delete_units(idstring name) override;
    void set_full_physics_simulation(bool on) override;
    std::vector<Vector3> unit_positions(idstring type) override;
    std::vector<GQuat> unit_rotations(idstring type) override;
    std::vector<idstring> pool_spawned_types_loaded() override;
    void set_frequency(idstring type, float percentage) override;
    void set_default_frequency(float percentage) override;
    void clear_frequencies() override;
    void save(const std::string &path) override;
    void load(const std::string &path, const Vector3 &offset, const Renames &renames) override;
    std::vector<std::string> list(const std::string &path) override;
    void update(float dt) override;
    void collect_camera_viewer() override;
    bool enabled() const override;
    void set_enabled(bool enabled) override;
    bool frozen() const override;
    void freeze(bool frozen) override;
    void jump(const Vector3 &position) override;
    void add_external_viewer(Unit *unit) override;
    void remove_external_viewer(Unit *unit) override;

    // The freezer's sync: the collected cameras become the viewers.
    void sync(uint32_t flags) override;

    // The type's method ("enable" or "pool") with its distances; none for
    // an unmanaged type.
    std::optional<TypeSettings> unit_type(idstring type) const;
    // The records of bands 2 to 12 and the live units of the type.
    std::vector<MassUnit> collect_units(idstring type);
    PopulationView enable_population() const;
    PopulationView pool_population() const;
    size_t idle_units(idstring type) const;
    // Adds that many idle, disabled units to a pool type's pool, stopping at
    // the first spawn that fails.
    void set_pool_size(idstring type, uint64_t count);
    // The positions of the current viewers; the external viewers kept.
    std::vector<Vector3> viewers() const;
    size_t external_viewer_count() const;

    // How many of the positions a viewer can have within R at one time.
    static uint32_t cluster_count(const std::vector<Vector3> &positions, float radius);

    struct State;

private:
    std::unique_ptr<State> _state;
};

} // namespace vko
