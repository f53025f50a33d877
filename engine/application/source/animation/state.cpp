/*
 * Builds state definitions from their elements. create_state turns a type word into an object of
 * the matching kind; State::load then reads the common attributes and hands the children one by
 * one to the virtual load_child, where a kind takes its own tag and leaves the rest to
 * State::load_child. copy_template has to run before load, which replaces some of the copied
 * fields and extends others, and apply_substitutions after it, because load sets the name and
 * group anew. Expressions and variables live in the machine's shared expression object; a state
 * keeps only compiled programs and variable indices.
 */
#include "animation/state.h"

#include "animation/statemachine.h"
#include "utility/databound.h"
#include "veskox/config/node.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"
#include "veskox/utility/text.h"
#include "veskox/xml/xmlnode.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <ostream>

namespace animation {

namespace {

constexpr int EMPTY_NAME_LINE = 626;
// Far above any weight a choice among exits needs.
constexpr int32_t MAX_EXIT_WEIGHT = 1024;

const vko::idstring NAME = vko::idstring::keep("name");

std::vector<std::string> words_of(const std::string &text)
{
    std::vector<std::string> words;
    vko::split_string(words, text, " ", false);
    return words;
}

// The fallback stands in only for an absent attribute; one that is present but empty gives empty
// text.
std::string text_of(const vko::Node &node, const char *attribute, const char *fallback)
{
    const vko::idstring key(attribute);
    return node.has_parameter(key) ? node.parameter_ref(key) : std::string(fallback);
}

// Takes no constants, unlike StateLoadContext::read_number.
float plain_float(const vko::Node &node, const char *attribute, float fallback)
{
    float value = fallback;
    node.read_float(value, vko::idstring(attribute));
    return value;
}

// The given flags keep an explicit blend of 0 apart from an absent one. Times are scaled here
// once: a blend of 4 at time scale 0.5 is stored as 2.
void read_modifier_entry(const vko::Node &child, const StateLoadContext &context, State::ModifierEntry &entry)
{
    entry.name = child.parameter_idstring(NAME);
    if (child.read_float(entry.blend, vko::idstring("blend"))) {
        entry.blend *= context.time_scale;
        entry.blend_given = 1;
    }
    if (child.read_float(entry.blend_out, vko::idstring("blend_out"))) {
        entry.blend_out *= context.time_scale;
        entry.blend_out_given = 1;
    }
}

} // namespace

bool StateLoadContext::read_number(const vko::Node &node, const char *attribute, float &out) const
{
    const vko::idstring key(attribute);
    return node.has_parameter(key) && read_constant_number(node.parameter_ref(key), constants, out);
}

bool StateLoadContext::read_time(const vko::Node &node, const char *attribute, float &out) const
{
    // Read into a local, so that a failed read leaves the caller's default in `out` both untouched
    // and unscaled.
    float value = 0;
    if (!read_number(node, attribute, value))
        return false;
    out = value * time_scale;
    return true;
}

// Only a plain pointer to the machine is kept, so the machine must outlive the state.
State::State(StateMachine &owner) : machine(&owner) {}

State::~State() = default;

void State::load(const vko::Node &node, StateLoadContext &context)
{
    const std::string text = node.parameter_ref(NAME);
    const std::string group = node.parameter_ref(vko::idstring("group"));
    if (!group.empty())
        vko::WRN << "[State] Group " << group << " for state " << text
                 << " was ignored; explicit group assignment is deprecated" << std::endl;
    name = vko::idstring(text);
    node.read_idstring(type, vko::idstring("type"));

    // The last piece of the path is the state's own name, the ones before it are its groups:
    // pieces a, b, c leave a, b. pop_back needs at least one piece, hence the check before it. The
    // assignment also replaces a group copied from a template.
    _group = split_path(text);
    VKO_ASSERT_AT(STATE_MACHINE_SOURCE, EMPTY_NAME_LINE, _group.size() != 0, "Empty state name");
    _group.pop_back();

    // Always the state's own: a template's speed is not inherited.
    machine->expression().compile(text_of(node, "speed", "1"), speed);
    read_segments(node);

    // Adds to the muted segments copied from a template, whereas read_segments replaces its list.
    // Names the machine has no segment for are skipped.
    for (const std::string &word : words_of(node.parameter_ref(vko::idstring("mute")))) {
        const int32_t segment = machine->segment_id(vko::idstring(word));
        if (segment >= 0)
            muted_segments.push_back(segment);
    }
    // Copied and new entries are mixed at this point; sorting brings back the ascending order the
    // field promises.
    std::sort(muted_segments.begin(), muted_segments.end());

    // Defaults first, so that a later `to` or group starts from them.
    const vko::idstring default_tag("default");
    for (const vko::Node &child : node.children())
        if (child.name() == default_tag)
            load_child(child, context);
    for (const vko::Node &child : node.children())
        if (child.name() != default_tag)
            load_child(child, context);
}

void State::read_segments(const vko::Node &node)
{
    std::string text = node.parameter_ref(vko::idstring("segment"));
    if (text.empty())
        text = node.parameter_ref(vko::idstring("segments"));
    // Without either attribute the segments copied from a template stay; with one they are dropped
    // as a whole, even if none of the new names is known.
    if (!text.empty()) {
        segments.clear();
        for (const std::string &word : words_of(text)) {
            const int32_t segment = machine->segment_id(vko::idstring(word));
            if (segment >= 0)
                segments.push_back(segment);
        }
        std::sort(segments.begin(), segments.end());
    }
    // Reached with nothing inherited or with only unknown names given; segment 0 then ensures that
    // a state has a first segment to play in.
    if (segments.empty())
        segments.push_back(0);
}

void State::load_child(const vko::Node &child, StateLoadContext &context)
{
    // The transition table sees the child first, and a tag it takes never reaches the tests below.
    // A tag nobody knows is passed over without a message.
    if (transitions.read_child(child, context))
        return;
    const std::string tag = child.name().s();
    if (tag == "exit") {
        // The flag lives in the context, so it covers one state's load. Clearing comes before the
        // weight is read, so even a first exit of weight 0 removes the inherited ones.
        if (!context.first_exit_read) { // the first own exit drops the inherited ones
            exits.clear();
            context.first_exit_read = 1;
        }
        int32_t weight = 1;
        child.read_int(weight, vko::idstring("weight"));
        const vko::idstring target = child.parameter_idstring(NAME);
        weight = vko::bounded(vko::DataNumber{"[State]", "weight of exit " + target.s() + " in state " + name.s(),
                                              vko::data_file_in_reading()},
                              weight, std::numeric_limits<int32_t>::lowest(), MAX_EXIT_WEIGHT, MAX_EXIT_WEIGHT);
        // `end` is a running total: weights 2, 0 and 3 store two exits, with ends 2 and 5. Leaving
        // out weights below 1 keeps the ends strictly ascending, which exit_at relies on, and the
        // 64-bit sum cannot overflow in practice at 1024 per exit.
        if (weight > 0) // none or less: not listed at all
            exits.push_back({target, exit_units() + uint64_t(weight)});
    } else if (tag == "keys") {
        const vko::idstring timebase("timebase");
        // The machine's time settings apply only to keys that name no timebase themselves. An
        // unknown word is reported, but the keys are still read.
        if (!child.has_parameter(timebase)) {
            trigger_keys.time_base = context.time_scale;
            trigger_keys.unscaled = context.relative_time;
        } else if (const std::string word = child.parameter_ref(timebase); !TriggerList::is_timebase(word)) {
            vko::WRN << "[State] Unknown timebase \"" << word << "\" of the keys of state " << name.s()
                     << context.where << ": their times are read as seconds" << std::endl;
        }
        trigger_keys.read(*xml_of(child), context.constants);
    } else if (tag == "param") {
        float value = 0;
        context.read_number(child, "value", value);
        const std::string variable = child.parameter_ref(NAME);
        // A variable is created on first mention, with the value in all three components; one that
        // already exists is left alone here. The state's own value goes into `parameters`, behind
        // any inherited entry for the same variable.
        int32_t index = machine->expression().variable_index(variable);
        if (index < 0)
            index = machine->expression().add_variable(variable, vko::Vector3(value, value, value));
        parameters.emplace_back(index, value);
    } else if (tag == "modifier") {
        read_modifier_entry(child, context, modifiers.emplace_back());
    } else if (tag == "remove_modifier") {
        read_modifier_entry(child, context, remove_modifiers.emplace_back());
    }
}

// Finds the first exit whose end lies above the unit. With ends 2 and 5, units 0 and 1 give the
// first exit and 2 to 4 the second; 5 or more, or an empty list, gives an empty name. A draw
// therefore has to stay below exit_units().
vko::idstring State::exit_at(uint64_t unit) const
{
    const auto found = std::upper_bound(exits.begin(), exits.end(), unit,
                                        [](uint64_t u, const Exit &exit) { return u < exit.end; });
    return found != exits.end() ? found->name : vko::idstring();
}

void State::copy_template(State &source)
{
    transitions.copy_template(source.transitions);
    _group = source._group;
    segments = source.segments;
    muted_segments = source.muted_segments;
    exits = source.exits;
    loop = source.loop;
    speed = source.speed;
    parameters = source.parameters;
    modifiers = source.modifiers;
    remove_modifiers = source.remove_modifiers;
    // The keys are attached as a parent list, not assigned like the fields above.
    trigger_keys.set_parent(source.trigger_keys);
}

void State::apply_substitutions(const Substitutions &variables)
{
    name = resolve_variables(name, variables);
    // The path was split during load, so each piece is resolved by itself and the number of groups
    // stays the same whatever a value contains.
    for (vko::idstring &piece : _group)
        piece = resolve_variables(piece, variables);
    transitions.substitute(variables);
}

// A type that is neither word leaves `loop` as it was, for example as copied from a template.
void State::read_loop_word(const char *once, const char *looping)
{
    const std::string word = type.s().empty() ? std::string(once) : type.s();
    if (word == looping)
        loop = 1;
    else if (word == once)
        loop = 0;
}

void SingleState::load(const vko::Node &node, StateLoadContext &context)
{
    State::load(node, context);
    read_loop_word("once", "loop");
}

void SingleState::load_child(const vko::Node &child, StateLoadContext &context)
{
    if (child.name() != vko::idstring("anim")) {
        State::load_child(child, context);
        return;
    }
    animations.emplace_back(child.parameter_idstring(NAME), plain_float(child, "weight", 1));
}

void OffsetState::load(const vko::Node &node, StateLoadContext &context)
{
    // Goes past SingleState::load, whose two words are not this kind's. Its load_child still
    // applies, being virtual, so anim children fill `animations` as usual.
    State::load(node, context);
    read_loop_word("offset_once", "offset_loop");
    node.read_idstring(modifier_name, vko::idstring("modifier"));
}

void EmptyState::load(const vko::Node &node, StateLoadContext &context)
{
    State::load(node, context);
    read_loop_word("empty", "emptyloop");
    // The default is one second whatever the time scale; only a length that was read is scaled.
    length = 1;
    context.read_time(node, "length", length);
}

void SnapshotState::load(const vko::Node &node, StateLoadContext &context)
{
    State::load(node, context);
    length = 31536000; // a year of seconds: as good as endless
    context.read_time(node, "length", length);
}

void MixState::load(const vko::Node &node, StateLoadContext &context)
{
    State::load(node, context);
    read_loop_word("mix", "mixloop");
    // Looked up after the base load, so that a param child named "speed" has already created the
    // variable. Negative when the machine has none.
    speed_variable = machine->expression().variable_index("speed");
}

void MixState::load_child(const vko::Node &child, StateLoadContext &context)
{
    if (child.name() != vko::idstring("anim")) {
        State::load_child(child, context);
        return;
    }
    animation_names.push_back(vko::idstring(child.parameter_ref(NAME)));
    // Keeps names and weights parallel: the new program at the back belongs to the name just
    // added.
    weights.resize(animation_names.size());
    machine->expression().compile(child.parameter_ref(vko::idstring("weight")), weights.back());
    animation_count = static_cast<int32_t>(animation_names.size());
}

void TimeBlendState::load(const vko::Node &node, StateLoadContext &context)
{
    State::load(node, context);
    length = 31536000;
    context.read_time(node, "length", length);
}

void TimeBlendState::load_child(const vko::Node &child, StateLoadContext &context)
{
    if (child.name() != vko::idstring("anim")) {
        State::load_child(child, context);
        return;
    }
    // The three lists run parallel, so each anim child must add one entry to each. Weight and time
    // are compiled here, not evaluated, and can therefore follow the machine's variables at run
    // time.
    animation_names.push_back(vko::idstring(child.parameter_ref(NAME)));
    vko::Expression &expression = machine->expression();
    expression.compile(text_of(child, "weight", "1"), weights.emplace_back());
    expression.compile(text_of(child, "time", "0"), times.emplace_back());
}

void SequenceState::load_child(const vko::Node &child, StateLoadContext &context)
{
    if (child.name() != vko::idstring("sequence")) {
        State::load_child(child, context);
        return;
    }
    // Several sequence elements add to the same list. `at` and `time` are times and get scaled;
    // `from` and `to` are weights and do not.
    for (const vko::Node &element : child.children()) { // any name is an item
        Item &item = items.emplace_back();
        item.at = plain_float(element, "at", 0) * context.time_scale;
        item.anim = element.parameter_idstring(vko::idstring("anim"));
        item.from = plain_float(element, "from", 0);
        item.to = plain_float(element, "to", 0);
        item.time = plain_float(element, "time", 0) * context.time_scale;
        // The length is the latest end of an item, not the sum: at scale 1, an item at 0 lasting 2
        // and one at 1.5 lasting 1 give 2.5.
        length = std::max(length, item.at + item.time);
    }
}

// Both words of a pair make the same class; the looping one takes effect only in load, through
// read_loop_word, so a new pair has to be added in both places. The state returned is not loaded
// yet, and callers must expect null.
std::unique_ptr<State> create_state(vko::idstring type, StateMachine &machine)
{
    const std::string word = type.s();
    if (word == "once" || word == "loop")
        return std::make_unique<SingleState>(machine);
    if (word == "empty" || word == "emptyloop")
        return std::make_unique<EmptyState>(machine);
    if (word == "mix" || word == "mixloop")
        return std::make_unique<MixState>(machine);
    if (word == "timeblend")
        return std::make_unique<TimeBlendState>(machine);
    if (word == "snapshot")
        return std::make_unique<SnapshotState>(machine);
    if (word == "sequence")
        return std::make_unique<SequenceState>(machine);
    if (word == "offset_once" || word == "offset_loop")
        return std::make_unique<OffsetState>(machine);
    if (word == "template_state")
        return std::make_unique<TemplateState>(machine);
    return nullptr;
}

} // namespace animation
