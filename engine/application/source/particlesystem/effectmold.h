#pragma once

// A loaded effect definition and the definitions of its atoms. The effect
// manager owns the molds by name; running atoms point at their atom mold,
// so a mold is read-only once loaded and goes only after every atom made
// from it. Molds are shared by both particle systems, the effects thread
// and the worker jobs, without locks.

#include "particlesystem/internallistener.h"
#include "particlesystem/operators.h"
#include "particlesystem/simulatorstate.h"
#include "veskox/collections/symboltable.h"

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <vector>

namespace vko {
class Node;
}

namespace effects_tng {

class EffectManager;

// What a running atom does once it has been culled for cull_gracetime.
enum CullPolicy : int32_t {
    CULL_UPDATE = 0,        // keeps being simulated
    CULL_UPDATE_RENDER = 1, // is never culled
    CULL_FREEZE = 2,        // is not simulated while culled
    CULL_KILL = 3,          // is removed
};

// One particle emitter of an effect, in the field order effect tools show.
struct AtomMold {
    MoldArena operators; // first: it outlives the operators placed in it
    vko::idstring name;
    int32_t min_size = 0; // particles at quality 0
    int32_t max_size = 0; // at quality 1
    float _lifetime = 0.0f; // seconds; negative: endless
    float start_time_min = 0.0f;
    float start_time_max = 0.0f;
    float cull_gracetime = 0.0f;
    int32_t cull_policy = CULL_FREEZE;
    int32_t spawn_when_culled = 1;
    vko::idstring soundbank;
    vko::idstring cue;
    bool ambient = false;
    std::vector<int32_t> channels;
    std::unique_ptr<Initializer> _initializer;
    std::vector<int32_t> initializer_indices;
    std::unique_ptr<Simulator> _simulator;
    std::vector<int32_t> simulator_indices;
    SimulatorStateDefs simulator_state_defs;
    std::unique_ptr<Visualizer> _visualizer;
    std::vector<int32_t> visualizer_indices;
    std::map<vko::idstring, std::vector<std::unique_ptr<InternalListener>>> listeners;
    bool grab_relative = true;
    alignas(16) Vec4 grab_pos{0, 0, 0, 0};
    float grab_radius = 100.0f; // centimetres
    bool grab_backfacing = false;
    float max_particle_radius = -1.0f; // negative: the visualizer's own
    float _preroll_s = 0.0f;
    alignas(16) Vec4 fade_in_sq{0, 0, 0, 0};
    alignas(16) Vec4 fade_out_limit{3.4028235e38f, 3.4028235e38f, 3.4028235e38f, 3.4028235e38f};

    // Reads an "atom" element over the defaults. Listener kinds add the
    // effects they name to referenced. Raises the engine's internal error
    // at the first check that fails; the atom is then to be discarded.
    void parse(const vko::Node &node, EffectManager &manager, std::set<vko::idstring> &referenced);
};

struct EffectMold {
    std::vector<std::unique_ptr<AtomMold>> atoms;
    // Spawned with the effect, each time.
    std::vector<vko::idstring> uses;
    // One member of each list is picked per spawn.
    std::vector<std::vector<vko::idstring>> random_uses;
    // What the definition names: loaded with it.
    std::set<vko::idstring> referenced;

    // Reads an "effect" element: its atoms, uses and random uses; then loads
    // every referenced definition the manager does not have yet.
    void parse(const vko::Node &node, EffectManager &manager);
};

} // namespace effects_tng
