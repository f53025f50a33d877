#pragma once

// A persistent, script-visible set of named shader variables of five kinds
// with a playback clock: the base of every material. Variables are found
// by name in the map of their kind; the order list remembers each name's
// latest kind, and every query goes by it. "time" and "delta_time" are
// built in and read the source's own clock.

#include "veskox/device/shaderparametersource.h"
#include "veskox/device/shadervariable.h"
#include "veskox/persistent/persistentobject.h"
#include "veskox/script/scriptclass.h"
#include "veskox/time/playbackclock.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace vko {

class CustomShaderParameterSource;
VKO_SCRIPT_CLASS(CustomShaderParameterSource, "CustomShaderParameterSource", NoScriptBase);

class CustomShaderParameterSource : public CustomSP,
                                    public PersistentObject,
                                    public ScriptReferenceBase,
                                    public ScriptReference<CustomShaderParameterSource> {
public:
    static constexpr uint32_t TYPE_ID = 0x5DE610B1;
    VKO_SCRIPT_OBJECT(CustomShaderParameterSource, push_cached_handle)

    class TimeVariable;
    class DeltaTimeVariable;

    struct OrderEntry {
        idstring name;
        uint32_t kind;
    };

    // Only the built-in variables; the clock runs on the "wall" timer.
    CustomShaderParameterSource();
    CustomShaderParameterSource(const CustomShaderParameterSource &) = delete;
    CustomShaderParameterSource &operator=(const CustomShaderParameterSource &) = delete;
    ~CustomShaderParameterSource() override;

    bool is_kind_of(uint32_t type_id) const override;

    // Registration: the variable stays its creator's. A name registered
    // under a second kind stays in the first kind's map too, but the order
    // list records the latest kind.
    void add_variable(idstring name, ScalarShaderVariable *variable);
    void add_variable(idstring name, Vector3ShaderVariable *variable);
    void add_variable(idstring name, Matrix4ShaderVariable *variable);
    void add_variable(idstring name, TextureShaderVariable *variable);
    void add_variable(idstring name, StateShaderVariable *variable);
    // The variable of that name in the map of that kind; null when absent.
    template <class R> CustomShaderVariable<R> *find_variable(idstring name) const;

    // Absent names give 0, the shared zero vector, the shared identity,
    // null and 0; the kind query gives NO_VARIABLE.
    float scalar(idstring name) override;
    const Vector3 &vector(idstring name) override;
    const Matrix4 &matrix(idstring name) override;
    const Texture *texture(idstring name) override;
    uint32_t state(idstring name) override;
    uint32_t kind(idstring name) override;

    // Takes the name, clock, order list and variables of the source. Deep:
    // each variable is cloned (shared when it does not clone); shallow: the
    // source's variables are shared. The built-in entries stay this source's
    // own, so a copy may outlive its source.
    void copy_from(const CustomShaderParameterSource &source, bool deep);
    // Whether every variable of this source has an equal one in the other;
    // the other's extra variables are not looked at.
    bool equal_variables(CustomShaderParameterSource &other);

    const std::vector<OrderEntry> &order() const;
    PlaybackClock &clock();

    // Clone support for the owner: what the variables refer to goes into
    // the set; remapping replaces every variable by a clone of its own.
    void collect_variable_dependencies(CloneManager::DependencySet &dependencies);
    void remap_variable_references(CloneMapping &mapping);

    // The script face of the clock.
    float script_time();
    void set_time(float t);
    void play(float speed);
    void pause();
    void stop();
    bool is_playing();

private:
    struct Variables;
    template <class R> void register_variable(idstring name, CustomShaderVariable<R> *variable, uint32_t kind);

    std::unique_ptr<Variables> _variables;
};

} // namespace vko
