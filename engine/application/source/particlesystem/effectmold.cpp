/*
 * Turns configuration nodes into effect and atom molds, the definitions that running atoms point
 * to. EffectMold::parse walks an effect's children, builds a mold for each atom and gathers the
 * names of other effects; only when all children are read does it have the manager load the ones
 * it lacks. AtomMold::parse reads the fade distances before it builds the operator stacks, which
 * receive them through a MoldContext, and at the end derives the particle channels from what the
 * three stacks say they access. A broken rule raises through check, so code after a check can rely
 * on its condition.
 */
#include "particlesystem/effectmold.h"

#include "particlesystem/effectmanager.h"
#include "particlesystem/initializers.h"
#include "particlesystem/particles.h"
#include "particlesystem/simulators.h"
#include "particlesystem/visualizers.h"
#include "veskox/config/node.h"
#include "veskox/utility/error.h"

#include <string>

namespace effects_tng {

namespace {

// Effect tools match the atom reader's errors by this source and line.
constexpr const char *SOURCE = "engine/application/source/particlesystem/particlesystem";
// Fixed numbers that do not follow the lines of this file: they stay as they are when code moves.
constexpr int LIFETIME_LINE = 1102;
constexpr int NEGATIVE_PREROLL_LINE = 1117;
constexpr int LONG_PREROLL_LINE = 1118;
constexpr int FINITE_PREROLL_LINE = 1119;
constexpr int FADE_IN_LENGTH_LINE = 1144;
constexpr int TWO_INITIALIZERS_LINE = 1183;
constexpr int TWO_SIMULATORS_LINE = 1188;
constexpr int TWO_VISUALIZERS_LINE = 1194;
constexpr int LISTENER_EVENT_LINE = 1203;
constexpr int MISSING_STACK_LINE = 1221;
constexpr int MIN_SIZE_LINE = 1225;
constexpr int MAX_SIZE_LINE = 1227;
constexpr int COUNTS_LINE = 1228;

// The largest particle count an atom may ask for at any quality.
constexpr int32_t MAX_PARTICLES = 1000000;
// The largest finite float. It is stored as the limit directly and not squared, since its square
// would overflow to infinity.
constexpr float NO_FADE_OUT = 3.4028235e38f;

// The condition and its text are passed separately, so they must be kept in step by hand.
void check(bool ok, int line, const char *expression, const char *text)
{
    if (!ok)
        vko::raise_assertion(SOURCE, line, expression, text);
}

// The names the reader compares, interned once.
struct Names {
    const vko::idstring ambient{"ambient"};
    const vko::idstring atom{"atom"};
    const vko::idstring cue{"cue"};
    const vko::idstring cull_gracetime{"cull_gracetime"};
    const vko::idstring cull_policy{"cull_policy"};
    const vko::idstring event{"event"};
    const vko::idstring fade_in_length{"fade_in_length"};
    const vko::idstring fade_in_start{"fade_in_start"};
    const vko::idstring fade_out_start{"fade_out_start"};
    const vko::idstring grab_backfacing{"grab_backfacing"};
    const vko::idstring grab_pos{"grab_pos"};
    const vko::idstring grab_radius{"grab_radius"};
    const vko::idstring grab_relative{"grab_relative"};
    const vko::idstring initializerstack{"initializerstack"};
    const vko::idstring kill{"kill"};
    const vko::idstring lifetime{"lifetime"};
    const vko::idstring max_particle_radius{"max_particle_radius"};
    const vko::idstring max_size{"max_size"};
    const vko::idstring max_start_time{"max_start_time"};
    const vko::idstring min_size{"min_size"};
    const vko::idstring min_start_time{"min_start_time"};
    const vko::idstring name{"name"};
    const vko::idstring preroll{"preroll"};
    const vko::idstring random_start_time{"random_start_time"};
    const vko::idstring simulatorstack{"simulatorstack"};
    const vko::idstring soundbank{"soundbank"};
    const vko::idstring spawn_cull_policy{"spawn_cull_policy"};
    const vko::idstring start_time{"start_time"};
    const vko::idstring true_word{"true"};
    const vko::idstring use{"use"};
    const vko::idstring use_random{"use_random"};
    const vko::idstring visualizerstack{"visualizerstack"};
    const vko::idstring world{"world"};
};
const Names &names()
{
    // Built at the first call, not at program start; the language makes that initialisation
    // thread-safe.
    static const Names interned;
    return interned;
}

void fill4(Vec4 &lanes, float value) { lanes = {value, value, value, value}; }

// An unknown word is not an error: it yields the fallback, which the caller sets to the mold's
// present policy.
int32_t cull_policy_from_text(const std::string &text, int32_t fallback)
{
    if (text == "update")
        return CULL_UPDATE;
    if (text == "update_render")
        return CULL_UPDATE_RENDER;
    if (text == "freeze")
        return CULL_FREEZE;
    if (text == "kill")
        return CULL_KILL;
    return fallback; // compared case-sensitively: "Kill" keeps the default
}

} // namespace

// Expects a mold that has not been parsed before, as a stack already present counts as a
// duplicate. Settings absent from the node keep the mold's own defaults unless a check demands
// them. Names of other effects are only collected in referenced; nothing is loaded here.
void AtomMold::parse(const vko::Node &node, EffectManager &manager, std::set<vko::idstring> &referenced)
{
    const Names &k = names();
    const MoldArena::Filling filling(operators); // one allocation for the stacks' operators, not one each
    node.read_idstring(name, k.name);
    // Required, but its sign is free: a negative lifetime means endless, which the preroll rule
    // below relies on.
    check(node.read_float(_lifetime, k.lifetime), LIFETIME_LINE, "had_lifetime", "No lifetime defined for atom");

    bool random_start = false;
    node.read_bool(random_start, k.random_start_time);
    if (random_start) {
        node.read_float(start_time_min, k.min_start_time);
        node.read_float(start_time_max, k.max_start_time); // not compared with the minimum
    } else {
        float start = 0.0f;
        node.read_float(start, k.start_time);
        // A fixed start is a range of no width, so users of the range need no second case: 0.5
        // gives 0.5 to 0.5.
        start_time_min = start_time_max = start;
    }

    // The preroll lies between 0 and 5 seconds, and above 0 it needs an endless atom: 2 with a
    // lifetime of -1 passes, 2 with a lifetime of 3 raises. NaN fails the first check.
    node.read_float(_preroll_s, k.preroll);
    check(_preroll_s >= 0, NEGATIVE_PREROLL_LINE, "_preroll_s >= 0", "Atom cannot have a negative preroll time");
    check(_preroll_s <= 5, LONG_PREROLL_LINE, "_preroll_s <= 5", "Atom cannot have a preroll time longer than 5s");
    check(_preroll_s == 0.0f || _lifetime < 0, FINITE_PREROLL_LINE, "_preroll_s == 0.0f || _lifetime < 0",
          "Atom cannot have a preroll time and a finite lifetime");

    MoldContext context;
    context.manager = &manager;
    float fade_out_start = -1.0f;
    node.read_float(fade_out_start, k.fade_out_start);
    // Absent, zero and negative all mean no fade-out. Otherwise the value is scaled by 100: 30
    // gives a distance of 3000, and with a margin of 200 the reach is 3200 and the limit 40960000,
    // the square of 6400.
    if (fade_out_start > 0) {
        const float distance = 100.0f * fade_out_start;
        const float margin = manager.fade_out_margin(distance);
        const float reach = distance + margin;
        fill4(fade_out_limit, reach * reach + reach * reach + reach * reach + reach * reach); // four times the square: in range up to 2 x (D + M)
        context.fade_out_start = distance;
        context.fade_out_margin = margin;
    } else {
        fill4(fade_out_limit, NO_FADE_OUT);
        context.fade_out_start = NO_FADE_OUT;
        context.fade_out_margin = 1.0f;
    }

    float fade_in_start = 0.0f;
    node.read_float(fade_in_start, k.fade_in_start);
    // An absent start counts as 0 and still reads the length. A start of 2 with a length of 1
    // gives 200 and 100, and a squared start of 40000. A negative start skips the length and its
    // check and leaves the context's fade-in fields at their defaults.
    if (fade_in_start >= 0) {
        float fade_in_length = 0.0f;
        node.read_float(fade_in_length, k.fade_in_length);
        check(fade_in_length >= 0, FADE_IN_LENGTH_LINE, "fade_in_length >= 0", "Fade in length cannot be negative");
        context.fade_in_start = 100.0f * fade_in_start;
        context.fade_in_length = 100.0f * fade_in_length;
        fill4(fade_in_sq, context.fade_in_start * context.fade_in_start);
    } else {
        fill4(fade_in_sq, 0.0f);
    }

    vko::idstring spawn_cull_policy;
    node.read_idstring(spawn_cull_policy, k.spawn_cull_policy);
    // Only the exact word "kill" stops spawning while culled; any other word, or none, allows it.
    spawn_when_culled = spawn_cull_policy == k.kill ? 0 : 1;
    node.read_float(cull_gracetime, k.cull_gracetime);
    if (node.has_parameter(k.cull_policy))
        cull_policy = cull_policy_from_text(node.parameter_ref(k.cull_policy), cull_policy);
    vko::idstring relative;
    // Relative unless the node says exactly "world".
    grab_relative = !(node.read_idstring(relative, k.grab_relative) && relative == k.world);
    vko::Vector3 grab{0, 0, 0};
    node.read_vector3(grab, k.grab_pos);
    grab_pos = {grab.x, grab.y, grab.z, 0.0f};
    node.read_float(grab_radius, k.grab_radius);
    vko::idstring backfacing;
    // Compared as a word and not read as a bool, so only the exact text "true" switches it on.
    grab_backfacing = node.read_idstring(backfacing, k.grab_backfacing) && backfacing == k.true_word;

    // The stacks may come in any order. An element that is neither a stack nor a known listener is
    // skipped without an error.
    for (const vko::Node &child : node.children()) {
        const vko::idstring element = child.name();
        if (element == k.initializerstack) {
            // Checked before building, so a second stack raises and does not replace the first;
            // the other two stacks follow the same rule.
            check(!_initializer, TWO_INITIALIZERS_LINE, "!_initializer",
                  "There cannot be two initializer stack elements in an atom mold");
            _initializer = build_initializer_stack(child, context);
        } else if (element == k.simulatorstack) {
            check(!_simulator, TWO_SIMULATORS_LINE, "!_simulator",
                  "There cannot be two simulator stack elements in an atom mold");
            _simulator = build_simulator_stack(child, context);
            // Done while the simulator is at hand, so the mold knows the state variables its
            // simulators need.
            _simulator->declare_variables(simulator_state_defs);
        } else if (element == k.visualizerstack) {
            check(!_visualizer, TWO_VISUALIZERS_LINE, "!_visualizer",
                  "There cannot be two visualizer stack elements in an atom mold");
            _visualizer = build_visualizer_stack(child, context);
        } else if (std::unique_ptr<InternalListener> listener = make_internal_listener(element)) {
            vko::idstring event;
            check(child.read_idstring(event, k.event), LISTENER_EVENT_LINE, "had",
                  "Missing event type for internal event listener");
            // The listener gets the set too, so that effects it names can be loaded along with
            // this one.
            listener->configure(child, manager, referenced);
            // Several listeners may share an event; they are kept in the order of the node's
            // children.
            listeners[event].push_back(std::move(listener));
        }
    }
    // The stacks are dereferenced further down without another test, so all three must exist here.
    check(_initializer != nullptr && _simulator != nullptr && _visualizer != nullptr, MISSING_STACK_LINE,
          "_initializer != 0 && _simulator != 0 && _visualizer != 0",
          "Missing initializer, simulator or visualizer for atom");

    // Both counts are required. Afterwards 0 <= min <= max <= 1000000 holds: 0 and 0 pass, 10 and
    // 5 raise.
    check(node.read_int(min_size, k.min_size), MIN_SIZE_LINE, "had_size", "No min size defined for atom");
    check(node.read_int(max_size, k.max_size), MAX_SIZE_LINE, "had_size", "No max size defined for atom");
    // Counts drive the particle blocks' allocations: bounded here, where they are read.
    check(0 <= min_size && min_size <= max_size && max_size <= MAX_PARTICLES, COUNTS_LINE,
          "0 <= min_size && min_size <= max_size && max_size <= 1000000", "Bad particle counts for atom");
    node.read_idstring(soundbank, k.soundbank);
    node.read_idstring(cue, k.cue);
    node.read_bool(ambient, k.ambient);
    node.read_float(max_particle_radius, k.max_particle_radius);

    // Scratch lists kept from atom to atom (nothing below reads a definition
    // again), so that building a mold allocates none of them.
    static thread_local AccessList initializer, simulator, visualizer;
    // The lists still hold the entries of the last atom parsed on this thread, which would
    // otherwise leak into this atom's layout.
    initializer.clear();
    simulator.clear();
    visualizer.clear();
    _initializer->access_pattern(initializer);
    _simulator->access_pattern(simulator);
    _visualizer->access_pattern(visualizer);
    // The lists are checked before a layout is derived from them, so a bad combination raises
    // while the mold's channels are still untouched.
    check_access_lists(initializer, simulator, visualizer);
    ChannelLayout layout = derive_channel_layout(initializer, simulator, visualizer);
    // The channels and the three index lists come from one derivation and belong together;
    // replacing one alone would break the match.
    channels = std::move(layout.channels);
    initializer_indices = std::move(layout.initializer_indices);
    simulator_indices = std::move(layout.simulator_indices);
    visualizer_indices = std::move(layout.visualizer_indices);
}

// The manager must already list this effect when parse runs, or an effect that uses itself would
// be loaded again from within its own loading.
void EffectMold::parse(const vko::Node &node, EffectManager &manager)
{
    const Names &k = names();
    // An upper bound, as children that are not atoms count too.
    atoms.reserve(node.num_children());
    for (const vko::Node &child : node.children()) {
        const vko::idstring element = child.name();
        if (element == k.atom) {
            auto atom = std::make_unique<AtomMold>();
            atom->parse(child, manager, referenced);
            atoms.push_back(std::move(atom));
        } else if (element == k.use) {
            vko::idstring used;
            child.read_idstring(used, k.name);
            // uses keeps order and repeats, while referenced is a set: "smoke" used twice gives
            // two uses and one load.
            uses.push_back(used);
            referenced.insert(used);
        } else if (element == k.use_random) {
            std::vector<vko::idstring> members;
            for (const vko::Node &member : child.children()) {
                vko::idstring used;
                member.read_idstring(used, k.name);
                members.push_back(used);
                referenced.insert(used);
            }
            // A group without members is dropped, so a random choice always has something to pick
            // from.
            if (!members.empty())
                random_uses.push_back(std::move(members));
        }
    }
    // Runs after the loop over the children, so this mold's own atoms and uses are complete before
    // another effect is loaded.
    for (vko::idstring name : referenced) {
        if (!manager.has_effect(name)) // itself and what was loaded before are there already
            manager.load(name, false);
    }
}

} // namespace effects_tng
