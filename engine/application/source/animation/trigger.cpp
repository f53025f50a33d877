/*
 * Turns trigger definitions in XML into lists and decides which of their actions fire as a state
 * plays. A list's read settles the time base, then has each "key" element read into a trigger,
 * which passes the same element on to its action. During play the fire functions walk the parent
 * list first and then the own one, and hand matching actions to the receiver; named animation
 * events are looked up through an accessor. set_parent has to come before read, because it
 * replaces the time base that `at` times are multiplied with while they are read. Actions share
 * one expression context for their normals and velocities.
 */
#include "animation/trigger.h"

#include "animationdata/animationblob.h"
#include "utility/databound.h"
#include "veskox/config/node.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"
#include "veskox/xml/xmlnode.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

namespace animation {

// Holds no trigger and so makes no action, which means that setting it up at program start does
// not create the shared expression context.
const TriggerList empty_trigger_set;

namespace {

// The lines the two load checks report, as the data tools expect them.
constexpr int MISSING_EVENT_NAME_LINE = 214;
constexpr int MULTIPLE_TEMPLATES_LINE = 238;

// An interval key fires once for each of its multiples a frame passes: a
// thousand a second of play (or a thousand a loop, in relative time) is far
// more than any effect or sound wants.
constexpr float MIN_INTERVAL = 0.001f;

// Made on first use on the main thread; no lock, as nothing else touches it.
std::unique_ptr<vko::Expression> shared_context;

// A missing attribute gives an empty name, which the code below takes to mean "not set", as with
// `callback` and `for_state`.
vko::idstring idstring_of(const vko::XMLNode &key, const char *attribute)
{
    return key.parameter_idstring(vko::idstring(attribute), vko::idstring());
}

// Needed where a missing attribute must be told from an empty one; text_of gives "" for both.
bool has(const vko::XMLNode &key, const char *attribute) { return key.has_parameter(vko::idstring(attribute)); }

std::string text_of(const vko::XMLNode &key, const char *attribute)
{
    return key.parameter_or(vko::idstring(attribute), std::string());
}

// Reads the number at the start and ignores what follows, so "2.5s" gives 2.5. Text without a
// leading number gives 0.
float float_of(const std::string &text) { return static_cast<float>(std::atof(text.c_str())); }

// Cuts a path at its slashes and drops empty parts: "std//move/" gives "std" and "move", and an
// empty path gives no groups.
std::vector<vko::idstring> split_groups(const std::string &path)
{
    std::vector<vko::idstring> groups;
    size_t begin = 0;
    // `begin` ends up one past the size after the last part, which is what stops the loop. With
    // "std/move" it goes 0, 4, 9, and 9 is greater than 8.
    while (begin <= path.size()) {
        size_t end = path.find('/', begin);
        if (end == std::string::npos)
            end = path.size();
        if (end > begin)
            groups.emplace_back(path.substr(begin, end - begin));
        begin = end + 1;
    }
    return groups;
}

// The events of a blob walked in time order while before `to`; each lies
// at (time x scale + start) / speed.
bool find_in_track(const vko::InplaceBlob *track, vko::idstring name, float from, float to, float scale,
                   float start, float speed, float &time)
{
    if (track == nullptr)
        return false;
    // A name may have no text pointer; "" takes its place so that strcmp never gets null. The
    // event's text below is treated the same way.
    const char *wanted = name.c_str() ? name.c_str() : "";
    for (const AnimationBlob::Event &event : root_of(*track).triggers.span(*track)) {
        // With scale 2, start 1 and speed 2, an event at 0.5 lies at (0.5 x 2 + 1) / 2 = 1.
        const float at = (event.time * scale + start) / speed;
        // Events are in time order, so the first one at or past `to` ends the search. Written as a
        // negation, the test also stops at a time that is not a number.
        if (!(at < to))
            return false;
        const char *text = event.name.c_str(*track);
        // Events before `from` are walked over, not ended on. If the name occurs twice in the
        // window, the earlier event is the one reported.
        if (at >= from && std::strcmp(text ? text : "", wanted) == 0) {
            time = at;
            return true;
        }
    }
    return false;
}

// Once for each multiple of the interval in [a, b). A window that is empty,
// reversed or not finite has none, and so has an interval of 0 or less.
void fire_multiples(const StateTrigger &trigger, float a, float b, Trigger &receiver)
{
    // Calculated in double, so that large multiples of a small interval lose less precision than
    // they would in float.
    const double interval = trigger.interval;
    if (!(a < b) || !(interval > 0) || !std::isfinite(b / interval))
        return;
    // Starts at or below the first multiple that can lie in the window, so rounding in the
    // division cannot skip one. For a = 1, b = 1.6 and interval 0.5 this gives 1: 0.5 is too
    // early, 1.0 and 1.5 fire, and 2.0 ends the loop.
    const double first = std::trunc(a / interval + 0.5) - 1;
    // The limit also keeps the value within the range of the int64_t it is cast to.
    if (!(std::fabs(first) < 1e15)) // past that, multiples cannot be told apart
        return;
    for (int64_t k = static_cast<int64_t>(first);; ++k) {
        // Multiplied anew for each k instead of adding the interval up, so rounding errors do not
        // build up.
        const double e = static_cast<double>(k) * interval;
        if (a <= e && e < b)
            receiver.fire(trigger.action);
        if (b <= e)
            return;
    }
}

// `strongest` is the caller's word on the state being evaluated. A STRONGEST trigger needs it to
// be true, an ALWAYS trigger ignores it.
bool fires(const StateTrigger &trigger, bool strongest) { return trigger.mix != StateTrigger::STRONGEST || strongest; }

} // namespace

TriggerParameter parameter_of(const std::string &text)
{
    char *end = nullptr;
    const float number = std::strtof(text.c_str(), &end);
    // The number must use up the whole text: "12" becomes the number 12, while "12px" and "" stay
    // text.
    if (!text.empty() && end == text.c_str() + text.size())
        return number;
    return text;
}

TriggerAction::TriggerAction()
{
    expression_context();
    // These stay in force when a key has no `normal` or `velocity`, as read compiles an expression
    // only for an attribute that is present.
    normal.constant = vko::Vector3(0, 0, 1);
    velocity.constant = vko::Vector3(0, 0, 0);
}

// Evaluation comes through here too, so an expression compiled before the context was destroyed is
// evaluated in a new one. That is why the new context must be given the same variable names again.
vko::Expression &TriggerAction::expression_context()
{
    if (!shared_context) {
        shared_context = std::make_unique<vko::Expression>();
        shared_context->add_variable("x", vko::Vector3(1, 0, 0));
        shared_context->add_variable("y", vko::Vector3(0, 1, 0));
        shared_context->add_variable("z", vko::Vector3(0, 0, 1));
        shared_context->add_variable("ux", vko::Vector3(1, 0, 0));
        shared_context->add_variable("uy", vko::Vector3(0, 1, 0));
        shared_context->add_variable("uz", vko::Vector3(0, 0, 1));
        shared_context->add_variable("p", vko::Vector3(0, 0, 0));
    }
    return *shared_context;
}

void TriggerAction::destroy_expression_context() { shared_context.reset(); }

bool TriggerAction::expression_context_exists() { return shared_context != nullptr; }

void TriggerAction::read(const vko::XMLNode &key, const TriggerConstants *constants)
{
    name = idstring_of(key, "name");
    object = idstring_of(key, "object");
    callback = idstring_of(key, "callback");
    decal = idstring_of(key, "decal");
    physic_effect = idstring_of(key, "physic_effect");
    sound = idstring_of(key, "sound");
    source = idstring_of(key, "source");
    parameter = idstring_of(key, "parameter");
    // Only read when present: an empty text would be looked up as a constant and logged as
    // unknown.
    if (has(key, "value"))
        read_constant_number(text_of(key, "value"), constants, value);
    force_modifier = idstring_of(key, "force_modifier");
    forbid_modifier = idstring_of(key, "forbid_modifier");
    allow_modifier = idstring_of(key, "allow_modifier");
    set_global = idstring_of(key, "set_global");
    set_global_soft = idstring_of(key, "set_global_soft");
    key.read_float(rate, vko::idstring("rate"));
    for_state = idstring_of(key, "for_state");
    unblock_groups = split_groups(text_of(key, "unblock_group"));
    clear_unblocks_for = idstring_of(key, "clear_unblocks_for");
    // read_bool fills a bool while `test` is a byte, so the flag goes through a local and is
    // stored as 0 or 1.
    bool test_flag = false;
    key.read_bool(test_flag, vko::idstring("test"));
    test = test_flag ? 1 : 0;
    // A decal placed with no slot would land nowhere.
    slot_mask = vko::SlotMask::parse(text_of(key, "slot_mask"), vko::SlotMask::all());
    set_extension = idstring_of(key, "set_extension");
    extension_key = idstring_of(key, "extension_key");
    extension_value = text_of(key, "extension_value");
    // The class name and parameters are read only for a key with a callback.
    if (!callback.s().empty()) {
        class_name = idstring_of(key, "class_name");
        // Numbering starts at param1 and ends at the first gap, so param1 and param3 without
        // param2 give one parameter. They are appended, so read expects a newly made action.
        for (int i = 1;; ++i) {
            char attribute[24];
            std::snprintf(attribute, sizeof attribute, "param%d", i);
            if (!has(key, attribute))
                break;
            parameters.push_back(parameter_of(text_of(key, attribute)));
        }
    }
    if (has(key, "normal"))
        expression_context().compile(text_of(key, "normal"), normal);
    if (has(key, "velocity"))
        expression_context().compile(text_of(key, "velocity"), velocity);
}

void StateTrigger::read(const vko::XMLNode &key, float time_base, const TriggerConstants *constants)
{
    name = text_of(key, "name");
    // `interval` wins over `at` when a key has both. With neither, the kind stays ENTER.
    if (has(key, "interval")) {
        kind = INTERVAL;
        const std::string text = text_of(key, "interval");
        // An interval is a plain number and never the name of a constant; such a name reads as 0
        // and is logged as an error.
        interval = float_of(text);
        // Such an interval never fires: its multiples would never pass.
        if (!(interval > 0))
            vko::ERR << "[Animation] Error in xml interval=" << text << std::endl;
        else
            interval = vko::bounded(vko::DataNumber{"[Animation]", "trigger interval", vko::data_file_in_reading()},
                                    interval, MIN_INTERVAL, std::numeric_limits<float>::infinity(), MIN_INTERVAL);
    } else if (has(key, "at")) {
        static const struct {
            const char *word;
            Kind kind;
        } WORDS[] = {{"enter", ENTER},
                     {"exit", EXIT},
                     {"loop", LOOP},
                     {"enter_strongest", ENTER_STRONGEST},
                     {"exit_strongest", EXIT_STRONGEST},
                     {"full_blend", FULL_BLEND},
                     {"trigger", ANIMATION_EVENT}};
        const std::string at = text_of(key, "at");
        // Stays in place for an unknown word, which is logged but still leaves a trigger that
        // fires on entering.
        kind = ENTER;
        bool known = false;
        for (const auto &word : WORDS) {
            if (at == word.word) {
                kind = word.kind;
                known = true;
            }
        }
        // A time has to begin with a digit or a point, so a negative number or a constant's name
        // in `at` counts as an unknown word.
        if (!known && !at.empty() && ((at[0] >= '0' && at[0] <= '9') || at[0] == '.')) {
            kind = TIME;
            read_constant_number(at, constants, time);
            // With timebase "frames", at="15" becomes 15 x 0.033333335, about 0.5 seconds.
            time *= time_base;
            known = true;
        }
        if (!known)
            vko::ERR << "[Animation] Error in xml at=" << at << std::endl;
        // An animation event is found by its name, so a key without the `trigger` attribute is
        // refused while loading.
        if (kind == ANIMATION_EVENT) {
            if (!has(key, "trigger"))
                vko::raise_assertion("animation/trigger", MISSING_EVENT_NAME_LINE, "false",
                                     "If anim_trigger is used as the trigger the 'trigger' parameter must also "
                                     "be present to name the animation trigger.");
            trigger = idstring_of(key, "trigger");
        }
    }
    const std::string mix_text = text_of(key, "mix");
    // Only the exact word "always" lifts the limit; a missing or different `mix` means STRONGEST.
    mix = mix_text == "always" ? ALWAYS : STRONGEST;
    action.read(key, constants);
}

bool SingleTriggerAccessor::find(vko::idstring name, float from, float to, float &time) const
{
    // Scale 1, start 0 and speed 1 leave the event times as they stand in the blob.
    return find_in_track(_track, name, from, to, 1, 0, 1, time);
}

bool SequenceTriggerAccessor::find(vko::idstring name, float from, float to, float &time) const
{
    for (const Entry &entry : _entries) {
        // Relies on the entries being in order of start: once one begins at or after `to`, the
        // later ones cannot match either. At speed 2 an entry with start 3 begins at 1.5, so a
        // window ending at 1.5 stops there.
        if (to <= entry.start / _speed)
            return false;
        if (find_in_track(entry.track, name, from, to, entry.scale, entry.start, _speed, time))
            return true;
    }
    return false;
}

bool SelectTriggerAccessor::find(vko::idstring name, float from, float to, float &time) const
{
    // A negative or too large index means that nothing is selected, and so no event is found.
    if (_selected < 0 || static_cast<size_t>(_selected) >= _accessors.size())
        return false;
    return _accessors[static_cast<size_t>(_selected)].find(name, from, to, time);
}

bool TriggerList::is_timebase(const std::string &word)
{
    // These must stay the same words that read compares with below.
    return word == "frames" || word == "seconds" || word == "relative";
}

void TriggerList::read(const vko::XMLNode &keys, const TriggerConstants *constants)
{
    // The time base has to be settled before the children are read, since each one multiplies its
    // `at` time right away. A missing or unknown word keeps the present values.
    const std::string timebase = text_of(keys, "timebase");
    if (timebase == "frames") {
        unscaled = 0;
        time_base = FRAME_TIME;
    } else if (timebase == "seconds") {
        unscaled = 0;
        time_base = 1;
    } else if (timebase == "relative") {
        unscaled = 1;
        time_base = 1;
    }
    const vko::idstring key_name("key");
    for (const vko::XMLNode *child : keys.children()) {
        // Passes over nodes that are not elements, such as text, and elements of another name.
        if (child->type() != vko::XMLNode::ELEMENT || child->name() != key_name)
            continue;
        triggers.emplace_back().read(*child, time_base, constants);
    }
    triggers.shrink_to_fit();
}

void TriggerList::set_parent(TriggerList &template_list)
{
    // A list can follow one template only; a second call raises an error and leaves the first
    // parent in place.
    if (parent != nullptr)
        vko::raise_assertion("engine/application/source/animation/trigger", MULTIPLE_TEMPLATES_LINE,
                             "_template == 0", "Multiple template states");
    // A plain pointer without ownership, so the template's list must outlive this one and must not
    // move.
    parent = &template_list;
    unscaled = template_list.unscaled;
    time_base = template_list.time_base;
}

void TriggerList::fire_window(float from, float to, float scale, Trigger &receiver, bool strongest,
                              const AnimationTriggerAccessor *accessor) const
{
    // The parent gets the window unscaled, because it applies its own `unscaled` flag to it.
    if (parent)
        parent->fire_window(from, to, scale, receiver, strongest, accessor);
    for (const StateTrigger &trigger : triggers) {
        if (!fires(trigger, strongest))
            continue;
        // Event times are compared in the caller's own units, so the window is left alone for them
        // even in a list that counts in seconds.
        const bool as_given = unscaled != 0 || trigger.kind == StateTrigger::ANIMATION_EVENT;
        const float a = as_given ? from : from * scale;
        const float b = as_given ? to : to * scale;
        switch (trigger.kind) {
        case StateTrigger::TIME:
            // The start belongs to the window and the end does not, so windows that follow each
            // other fire a time once. From 0.5 to 0.75 at scale 2 covers 1.0 up to 1.5: a trigger
            // at 1.0 fires now, one at 1.5 in the next window.
            if (a <= trigger.time && trigger.time < b)
                receiver.fire(trigger.action);
            break;
        case StateTrigger::INTERVAL:
            fire_multiples(trigger, a, b, receiver);
            break;
        case StateTrigger::ANIMATION_EVENT: {
            float time = 0;
            // Without an accessor, event triggers stay silent. One window fires the action once,
            // however many events of that name it holds.
            if (accessor && accessor->find(trigger.trigger, a, b, time))
                receiver.fire(trigger.action);
            break;
        }
        default:
            break;
        }
    }
}

void TriggerList::fire_kind(int32_t kind, Trigger &receiver, bool strongest) const
{
    if (parent)
        parent->fire_kind(kind, receiver, strongest);
    for (const StateTrigger &trigger : triggers) {
        // Kinds must match exactly, and `mix` is tested as well: an ENTER_STRONGEST trigger with
        // the default mix also needs `strongest` to be true.
        if (trigger.kind == kind && fires(trigger, strongest))
            receiver.fire(trigger.action);
    }
}

bool TriggerList::set_default_unblock_state(vko::idstring state)
{
    bool bound = false;
    for (StateTrigger &trigger : triggers) {
        TriggerAction &action = trigger.action;
        if (!action.unblock_groups.empty() && action.for_state.s().empty()) {
            action.for_state = state; // every one: an unbound unblock would do nothing when it fires
            bound = true;
        }
    }
    // The parent is visited even if something was bound here, as its actions need a state too. A
    // state that is already set is kept.
    if (parent != nullptr && parent->set_default_unblock_state(state))
        bound = true;
    return bound;
}

// Actions without the attribute hold an empty name, so `state` must not be empty or they would all
// match.
bool TriggerList::clears_unblocks_for(vko::idstring state) const
{
    for (const StateTrigger &trigger : triggers) {
        if (trigger.action.clear_unblocks_for == state)
            return true;
    }
    return parent != nullptr && parent->clears_unblocks_for(state);
}

bool read_constant_number(const std::string &text, const TriggerConstants *constants, float &out)
{
    const char first = text.empty() ? '\0' : text[0];
    // The first character alone decides between number and name, so a constant whose name begins
    // with a digit, point or sign cannot be reached.
    if ((first >= '0' && first <= '9') || first == '.' || first == '-' || first == '+') {
        out = float_of(text);
        return true;
    }
    // Without a table, a name counts as unknown and is logged like one that is missing from it.
    if (constants) {
        const auto found = constants->find(vko::idstring(text));
        if (found != constants->end()) {
            out = found->second;
            return true;
        }
    }
    vko::ERR << "[XMLConstants] No constant defined named " << text << std::endl;
    return false;
}

// Copies the tree depth first, with parameters and children in their order. Each finished child is
// handed to its parent's append_child, and the caller owns the returned root.
std::unique_ptr<vko::XMLNode> xml_of(const vko::Node &node)
{
    auto xml = std::make_unique<vko::XMLNode>();
    xml->make_element(node.name());
    for (const vko::Node::Parameter &parameter : node.parameters())
        xml->add_parameter(parameter.key, parameter.value);
    for (const vko::Node &child : node.children())
        xml->append_child(xml_of(child));
    return xml;
}

} // namespace animation
