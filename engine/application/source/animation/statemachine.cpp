/*
 * Builds a machine's definition from its XML node and then answers look-ups in it by name or by
 * index. load() fixes the name, file and timebase first, since the states read after that take
 * them over; each child then goes to read_child(), which may lead through include() into further
 * nodes. close_content() runs after every such node, the nested ones first, and sorts the state
 * names whose positions serve as indices. Templates and playable states are kept apart: templates
 * are matched by path while loading, playable states are found by name. States added after loading
 * are appended to the names, so the indices already given out stay valid.
 */
#include "animation/statemachine.h"

#include "animation/animationmanager.h"
#include "utility/databound.h"
#include "veskox/config/database.h"
#include "veskox/config/node.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"
#include "veskox/xml/expression.h"

#include "platform/files.h"

#include <algorithm>
#include <cstring>
#include <ostream>

namespace animation {

namespace {

// Printed in the raised message, which a test compares word for word, so it stays the same when
// the code around the check moves.
constexpr int MISSING_STATES_LINE = 2366;
constexpr float FRAME_TIME = 0.033333335f;

const vko::idstring NAME = vko::idstring::keep("name");

// The arguments lie on the stack in the order they were written, so they come off last first. For
// range(12, 0, 10, 4) the pops give fade 4, high 10, low 0 and x 12, and 0.5 is pushed. The result
// fills all three components, so it can be combined with a vector such as "speed".
void op_range(std::vector<vko::Vector3> &stack)
{
    const auto pop = [&] {
        // A missing argument reads as 0; since popping begins at the last one, x is the first to
        // run short.
        if (stack.empty())
            return 0.0f;
        const float value = stack.back().x;
        stack.pop_back();
        return value;
    };
    const float fade = pop();
    const float high = pop();
    const float low = pop();
    const float x = pop();
    const float value = range(x, low, high, fade);
    stack.emplace_back(value, value, value);
}

// Byte order of the texts: the same in every process, unlike the order of
// interned names, since a state travels over the network as its index.
bool text_less(vko::idstring a, vko::idstring b)
{
    // strcmp must not be given null, so a name without text falls back on the order of the
    // interned names.
    if (a.c_str() == nullptr || b.c_str() == nullptr)
        return a < b;
    return std::strcmp(a.c_str(), b.c_str()) < 0;
}

} // namespace

float range(float x, float low, float high, float fade)
{
    // A zero fade would divide by zero below, so it is a hard edge instead, with both ends inside:
    // x = 10 in [0, 10] gives 1 and x = 11 gives 0.
    if (fade == 0)
        return low <= x && x <= high ? 1.0f : 0.0f;
    // With low 0 and fade 4, x = -2 gives 1 - 2/4 = 0.5, while x = -8 gives -1, which is raised to
    // 0.
    if (x < low)
        return std::max(0.0f, 1 - (low - x) / fade);
    // x equal to high goes on to the last line and gets 1 - 0/fade, which is 1 as well.
    if (x < high)
        return 1;
    return std::max(0.0f, 1 - (x - high) / fade);
}

struct StateMachine::Definition {
    // Owns the templates; template_tree holds plain pointers to the same objects.
    std::vector<std::unique_ptr<TemplateState>> template_states;
    std::map<vko::idstring, std::unique_ptr<State>> states;
    vko::idstring name;
    // Names only; whether such states exist is not checked while loading.
    std::vector<vko::idstring> default_states;
    // Runs parallel to segment_parents: entry i there is the index of segment i's parent, or -1
    // for a root.
    std::vector<vko::idstring> segment_names;
    std::vector<int32_t> segment_parents;
    vko::Expression expression;
    std::vector<Global> globals;
    TriggerConstants constants;
    float time_scale = 1;
    uint8_t relative_time = 0;
    DirectoryTree<TemplateState *> template_tree{nullptr, tokens_match};
    // A name's position is its index. The first sorted_names entries are sorted by text_less and
    // free of duplicates, which the binary search in state_name_to_index() relies on.
    std::vector<vko::idstring> state_names;
    size_t sorted_names = 0; // those of the files; the ones after came from scripts
    std::vector<std::unique_ptr<State>> replaced_states;
    // The includes being read, outermost first.
    std::vector<std::string> including;
    std::string file; // the machine's own, when known

    // Where what is read now stands, as messages name it.
    std::string where() const
    {
        const std::string &current = including.empty() ? file : including.back();
        // Both forms begin with a space, so callers append the result straight after a name.
        return current.empty() ? " of state machine " + name.s() : " in " + vko::platform::shown_path(current);
    }
};

StateMachine::StateMachine() : _d(std::make_unique<Definition>())
{
    _d->expression.register_operation("range", op_range, 17, false);
    // Added before any file is read, so a global called "speed" finds this variable and does not
    // add a second one.
    _d->expression.add_variable("speed", vko::Vector3(1, 1, 1));
}

// States before templates: a state's trigger set points into its template's.
StateMachine::~StateMachine()
{
    _d->states.clear();
    // A replaced state can be one read from the files, with a template of its own, so these too go
    // before the templates.
    _d->replaced_states.clear();
    _d->template_states.clear();
}

void StateMachine::load(const vko::Node &node, const std::string &file)
{
    node.read_idstring(_d->name, NAME);
    // Set before the content is read, because where() falls back on it for messages outside an
    // include.
    _d->file = file;
    const std::string timebase = node.parameter_ref(vko::idstring("timebase"));
    _d->time_scale = timebase == "frames" ? FRAME_TIME : 1.0f;
    // Exactly these words: anything else makes switch times fractions of a state's length.
    _d->relative_time = timebase != "frames" && timebase != "seconds";
    // A machine without a timebase is relative too, but without a warning.
    if (!timebase.empty() && !TriggerList::is_timebase(timebase))
        vko::WRN << "[StateMachine] Unknown timebase \"" << timebase << "\" of state machine " << _d->name.s()
                 << (file.empty() ? std::string() : " in " + vko::platform::shown_path(file))
                 << ": switch times are fractions of each state's length" << std::endl;
    read_content(node);
}

// Serves the machine's element and each included node alike. The node's own tag is not looked at,
// only its children.
void StateMachine::read_content(const vko::Node &node)
{
    for (const vko::Node &child : node.children())
        read_child(child);
    close_content();
}

// Each child takes effect at once, in document order, so what it looks up must stand before it: a
// segment's parent, or the template of a state.
void StateMachine::read_child(const vko::Node &child)
{
    const std::string tag = child.name().s();
    if (tag == "states") {
        include(child.parameter_ref(vko::idstring("file")));
    } else if (tag == "segment") {
        const vko::idstring parent = child.parameter_idstring(vko::idstring("parent"));
        // Without a parent, segments chain: each below the one before.
        const int32_t index = parent.s().empty() ? static_cast<int32_t>(_d->segment_names.size()) - 1
                                                 : segment_id(parent);
        // Added after the index is worked out: the first segment gets 0 - 1 = -1 and is a root,
        // the second gets 0. A parent that has not been read yet also gives -1, with an error
        // line.
        _d->segment_names.push_back(child.parameter_idstring(NAME));
        _d->segment_parents.push_back(index);
    } else if (tag == "default") {
        _d->default_states.push_back(child.parameter_idstring(vko::idstring("state")));
    } else if (tag == "state") {
        read_state(child);
    } else if (tag == "global") {
        const std::string variable = child.parameter_ref(NAME);
        float value = 0;
        child.read_float(value, vko::idstring("value"));
        int32_t index = _d->expression.variable_index(variable);
        if (index < 0) // an existing variable (such as "speed") is shared as it is
            index = _d->expression.add_variable(variable, vko::Vector3(value, value, value));
        // The file's value is recorded even for a shared variable: "speed" with value 7 is kept
        // here as 7 while the evaluator still reads 1.
        _d->globals.push_back({index, value});
    } else if (tag == "constant") {
        float value = 0;
        child.read_float(value, vko::idstring("value"));
        // A constant given twice keeps the later value.
        _d->constants[child.parameter_idstring(NAME)] = value;
    } else {
        vko::ERR << "[StateMachine] Unexpected xml node " << tag << " in state machine " << _d->name.s() << std::endl;
    }
}

// The name is compared with the includes still open, not with everything read before. Listing
// a.xml twice in a row reads it twice, but reaching it again through b.xml is refused.
void StateMachine::include(const std::string &file)
{
    // A file that leads back to itself would be read without end.
    if (std::find(_d->including.begin(), _d->including.end(), file) != _d->including.end()) {
        vko::ERR << "[StateMachine] Animation states " << file << " include themselves in state machine "
                 << _d->name.s() << std::endl;
        return;
    }
    vko::Node content;
    std::string read_from = file;
    // The ending decides the source: "more.xml" is parsed as a file, "more" is looked up as a
    // database entry.
    if (file.size() >= 4 && file.ends_with(".xml")) {
        AnimationManager::instance()->parse_file(file, content);
    } else {
        const vko::MainDatabase::LookupResult e =
            vko::MainDatabase::lookup_entry(vko::idstring("animation_states"), vko::idstring(file));
        // Raising leaves the function, so the database pointer is not null below.
        if (e.database == nullptr || !e.entry.valid())
            vko::raise_assertion(STATE_MACHINE_SOURCE, MISSING_STATES_LINE, "e.valid()",
                                 "Animation states " + file + " not found in database.");
        e.database->read_node(e.entry, content);
        read_from = e.database->file_path(e.entry);
    }
    // From here on where() names this include, and nested includes are checked against it.
    _d->including.push_back(file);
    // Pops on every way out, including an error raised by the content, so the chain matches the
    // includes really open.
    struct Done {
        std::vector<std::string> &including;
        ~Done() { including.pop_back(); }
    } done{_d->including};
    // The bounds of what the states read name the included file, not the machine's.
    const vko::DataFileScope reading(read_from);
    read_content(content);
}

// Runs at the end of each include as well as of the machine, and judges by what has been read so
// far. An include placed before the machine's first segment therefore adds "default" as segment 0,
// and the segments that follow chain below it.
void StateMachine::close_content()
{
    if (_d->default_states.empty())
        vko::ERR << "[StateMachine] State machine " << _d->name.s() << " has no default states." << std::endl;
    if (_d->segment_names.empty()) {
        _d->segment_names.push_back(vko::idstring("default"));
        _d->segment_parents.push_back(-1);
    }
    std::vector<vko::idstring> &names = _d->state_names;
    // Each run may move names, so an index holds only once the outermost content is closed.
    std::sort(names.begin(), names.end(), text_less);
    // std::unique drops equal neighbours only, hence the sort first. A name that is both a state
    // and a transition target stays once.
    names.erase(std::unique(names.begin(), names.end()), names.end());
    names.shrink_to_fit();
    _d->sorted_names = names.size();
}

// Makes a state of the asked type, copies in the template its name matches, loads the node over
// that and files the result either as a template or as a playable state.
void StateMachine::read_state(const vko::Node &node)
{
    const vko::idstring type = node.parameter_idstring(vko::idstring("type"));
    std::unique_ptr<State> state = create_state(type, *this);
    const std::string requested = node.parameter_ref(NAME);
    // The rest of the machine still loads; neither the skipped state's name nor its targets reach
    // the state names.
    if (!state) {
        vko::WRN << "[StateMachine] Unknown state type \"" << type.s() << "\" of state " << requested << _d->where()
                 << ": the state is skipped" << std::endl;
        return;
    }
    StateLoadContext context;
    context.where = _d->where();
    Substitutions variables;
    // Searches the templates read so far, by the name as the node gives it, since the state itself
    // is not loaded yet.
    TemplateState *pattern = template_of(requested);
    if (pattern) {
        variables = substitution_table(pattern->name.s(), requested);
        // Copied before load(), so what the node itself sets is applied on top of the template.
        state->copy_template(*pattern);
        context.template_state = pattern;
    }
    context.time_scale = _d->time_scale;
    context.relative_time = _d->relative_time;
    context.constants = &_d->constants;
    state->load(node, context);
    // A template that matched another template is not substituted here; only playable states are.
    if (pattern && !state->is_template() && !variables.empty())
        state->apply_substitutions(variables);

    if (state->is_template()) {
        // is_template() vouches for the cast. The list takes ownership and the tree borrows the
        // pointer. Returning here keeps templates out of the state map and the state names.
        auto *templ = static_cast<TemplateState *>(state.release());
        _d->template_states.emplace_back(templ);
        _d->template_tree.set(split_path(templ->name.s()), templ);
        return;
    }
    // Unblocks that name no state are this state's, and end when it exits.
    const vko::idstring name = state->name;
    TriggerList &keys = state->trigger_keys;
    // The first call also does the binding, so it must stay first. An exit trigger is added only
    // when something was bound and no key of the state clears its unblocks already; several bound
    // keys share one exit.
    if (keys.set_default_unblock_state(name) && !keys.clears_unblocks_for(name)) {
        StateTrigger &exit = keys.triggers.emplace_back();
        exit.kind = StateTrigger::EXIT;
        exit.mix = StateTrigger::ALWAYS;
        exit.action.clear_unblocks_for = name;
    }
    // Targets are collected along with the state's own name, so a target that no state defines
    // still has an index. Duplicates go in close_content().
    _d->state_names.push_back(name);
    state->transitions.collect_targets(_d->state_names);
    // Among the files the last state of a name wins and the earlier one is destroyed here, whereas
    // add_state() keeps it.
    _d->states[name] = std::move(state);
}

vko::idstring StateMachine::name() const { return _d->name; }

State *StateMachine::state(vko::idstring name) const
{
    const auto found = _d->states.find(name);
    return found == _d->states.end() ? nullptr : found->second.get();
}

State *StateMachine::state(vko::idstring name, const std::string &unit) const
{
    State *found = state(name);
    if (found == nullptr)
        report_missing_state(name, unit);
    return found;
}

void StateMachine::report_missing_state(vko::idstring name, const std::string &unit) const
{
    vko::ERR << "[StateMachine] No state " << name.s() << " in machine " << _d->name.s() << " in unit " << unit
             << std::endl;
}

// While loading, this sees only the segments read so far. Of two segments with one name the first
// is found.
int32_t StateMachine::segment_id(vko::idstring name) const
{
    const auto &names = _d->segment_names;
    const auto found = std::find(names.begin(), names.end(), name);
    if (found != names.end())
        return static_cast<int32_t>(found - names.begin());
    vko::ERR << "[StateMachine] State machine " << _d->name.s() << " has no segment named " << name.s() << "."
             << std::endl;
    return -1;
}

int32_t StateMachine::state_name_to_index(vko::idstring name) const
{
    const auto &names = _d->state_names;
    const auto sorted_end = names.begin() + static_cast<std::ptrdiff_t>(_d->sorted_names);
    auto found = std::lower_bound(names.begin(), sorted_end, name, text_less);
    // The binary search covers the sorted front only; names added by scripts are searched one by
    // one behind it. With idle, jump, walk sorted and wave, aaa appended, "aaa" lands on idle,
    // does not match, and is then found at 4.
    if (found == sorted_end || *found != name)
        found = std::find(sorted_end, names.end(), name);
    return found != names.end() ? static_cast<int32_t>(found - names.begin()) : -1;
}

vko::idstring StateMachine::index_to_state_name(int32_t index) const
{
    VKO_ASSERT(index >= 0 && static_cast<size_t>(index) < _d->state_names.size(), "state index " << index);
    return _d->state_names[static_cast<size_t>(index)];
}

State &StateMachine::add_state(std::unique_ptr<State> state)
{
    const vko::idstring name = state->name;
    if (state_name_to_index(name) < 0)
        _d->state_names.push_back(name);
    std::unique_ptr<State> &slot = _d->states[name];
    // Moved aside before the slot is overwritten, as the assignment would otherwise destroy the
    // old state. References returned earlier thus stay valid until the machine goes.
    if (slot)
        _d->replaced_states.push_back(std::move(slot));
    slot = std::move(state);
    return *slot;
}

TemplateState *StateMachine::template_of(const std::string &state_name) const
{
    return _d->template_tree.find(split_path(state_name));
}

vko::Expression &StateMachine::expression() { return _d->expression; }
const TriggerConstants &StateMachine::constants() const { return _d->constants; }
float StateMachine::time_scale() const { return _d->time_scale; }
bool StateMachine::relative_time() const { return _d->relative_time != 0; }
const std::vector<vko::idstring> &StateMachine::default_states() const { return _d->default_states; }
const std::vector<vko::idstring> &StateMachine::segment_names() const { return _d->segment_names; }
const std::vector<int32_t> &StateMachine::segment_parents() const { return _d->segment_parents; }
const std::vector<StateMachine::Global> &StateMachine::globals() const { return _d->globals; }
const std::vector<vko::idstring> &StateMachine::state_names() const { return _d->state_names; }
const std::vector<std::unique_ptr<TemplateState>> &StateMachine::template_states() const
{
    return _d->template_states;
}
const std::map<vko::idstring, std::unique_ptr<State>> &StateMachine::states() const { return _d->states; }

std::vector<std::pair<std::string, State *>> StateMachine::state_paths() const
{
    // By their text, so that a state is in the tree before any deeper one.
    std::vector<State *> sorted;
    for (const auto &entry : _d->states)
        sorted.push_back(entry.second.get());
    // The map follows the interned order, so its states are sorted again; by text a name comes
    // before the longer ones that begin with it, "weapon" before "weapon/rifle".
    std::sort(sorted.begin(), sorted.end(), [](const State *a, const State *b) { return text_less(a->name, b->name); });
    DirectoryTree<State *> tree(nullptr);
    for (State *state : sorted)
        tree.set(split_path(state->name.s()), state);
    return tree.entries();
}

} // namespace animation
