/*
 * Loads and looks up the rules by which one animation state hands over to another. Loading starts
 * with copy_template, which copies the group trees and defaults and links the named entries by
 * pointer; read_child then lays the state's own nodes over them, and substitute can flatten the
 * chain under resolved names. Lookups try a name through the chain first and turn to the group
 * tree only when that fails. An inherited named entry is copied into the own list before it
 * changes, so the template's table stays as it was. References into those lists last only until an
 * entry is added.
 */
#include "animation/transition.h"

#include "animation/state.h"
#include "veskox/config/node.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"
#include "veskox/utility/random.h"

#include <algorithm>
#include <ostream>

namespace animation {

namespace {

// Reported numbers, not positions in this source, so they must stay as they are when code here
// moves.
constexpr int BEAT_REDIRECT_LINE = 126;
constexpr int TEMPLATE_LINE = 150;
constexpr int BEAT_SYNC_TYPE_LINE = 218;
constexpr int NO_BEAT_REDIRECTS_LINE = 234;

const vko::idstring ON = vko::idstring::keep("on");
const vko::idstring REDIRECT = vko::idstring::keep("redirect");
const vko::idstring NAME = vko::idstring::keep("name");

// A redirect that is present but empty refuses the request.
vko::idstring redirect_target(const vko::Node &node)
{
    // Both callers test for the attribute first, so an empty text here was written as empty, not
    // left out.
    const vko::idstring target = node.parameter_idstring(REDIRECT);
    return target.s().empty() ? RedirectData::refused.target : target;
}

// Words are matched exactly, and a missing attribute counts as "ignore".
int32_t sync_type_of(const vko::Node &node)
{
    if (!node.has_parameter(vko::idstring("beat")))
        return RedirectData::SYNC_IGNORE_BEAT;
    const std::string &word = node.parameter_ref(vko::idstring("beat"));
    if (word == "wait")
        return RedirectData::SYNC_WAIT_BEAT;
    if (word == "sync")
        return RedirectData::SYNC_SYNC_TARGET;
    if (word == "ignore")
        return RedirectData::SYNC_IGNORE_BEAT;
    vko::ERR << "Unknown beat sync type " << word << " in " << node.to_xml() << std::endl;
    // No value is returned after this, so the call must not come back.
    vko::raise_assertion(STATE_MACHINE_SOURCE, BEAT_SYNC_TYPE_LINE, "false", "Unknown beat sync type");
}

void read_beat_redirects(const vko::Node &node, RedirectData &redirect)
{
    // Children with other names are skipped. read_to comes here only for "wait" and "sync", so
    // under "ignore" beat_redirect children are not read at all.
    for (const vko::Node &child : node.children())
        RedirectData::read_beat_redirect(redirect, child);
    VKO_ASSERT_AT(STATE_MACHINE_SOURCE, NO_BEAT_REDIRECTS_LINE, !redirect.beat_redirects.empty(),
                  "[AnimationStateMachine] Beat syncronization selected but no beat_redirect sub nodes "
                  "were specified.");
}

// "trigger" takes the key named by the trigger attribute; else a time value.
void read_triggered(const vko::Node &node, const char *attribute, const char *trigger_attribute,
                    const StateLoadContext &context, float &time, vko::idstring &trigger)
{
    if (node.parameter_ref(vko::idstring(attribute)) == "trigger") {
        time = 0;
        trigger = node.parameter_idstring(vko::idstring(trigger_attribute));
    } else {
        context.read_time(node, attribute, time);
    }
}

template <class Entry>
Entry *find_entry(std::vector<std::pair<vko::idstring, Entry>> &entries, vko::idstring name)
{
    // A linear search that keeps the order of first mention. The pointer it gives is into the
    // vector and dies when an entry is added.
    for (auto &entry : entries)
        if (entry.first == name)
            return &entry.second;
    return nullptr;
}

void resolve(RedirectData &redirect, const Substitutions &variables)
{
    redirect.target = resolve_variables(redirect.target, variables);
    for (auto &[on, target] : redirect.beat_redirects) {
        on = resolve_variables(on, variables);
        target = resolve_variables(target, variables);
    }
}

void resolve(Transition &transition, const Substitutions &variables)
{
    for (RedirectData &redirect : transition.redirects)
        resolve(redirect, variables);
}

template <class Entry>
void set_entry(std::vector<std::pair<vko::idstring, Entry>> &entries, vko::idstring name, const Entry &value)
{
    // A later value replaces an earlier one but keeps its place in the list; substitute relies on
    // this to let nearer tables win.
    if (Entry *found = find_entry(entries, name))
        *found = value;
    else
        entries.emplace_back(name, value);
}

} // namespace

const RedirectData RedirectData::none;
const RedirectData RedirectData::refused(vko::idstring::keep("(empty)"));

bool RedirectData::read_beat_redirect(RedirectData &redirect, const vko::Node &child)
{
    if (child.name() != vko::idstring("beat_redirect"))
        return false;
    if (!child.has_parameter(ON) || !child.has_parameter(REDIRECT))
        vko::raise_assertion(STATE_MACHINE_SOURCE, BEAT_REDIRECT_LINE,
                             "node.has_parameter(ID(on)) && node.has_parameter(ID(redirect))",
                             "[AnimationStateMachine] A beat redirect node must have both 'on' and 'redirect' "
                             "parameters.");
    // The attribute must be there but may be empty: on="step" with redirect="" adds the pair
    // (step, (empty)).
    redirect.beat_redirects.emplace_back(child.parameter_idstring(ON), redirect_target(child));
    return true;
}
const Transition Transition::none;

const Transition *TransitionTable::transition(vko::idstring name) const
{
    // The own table is searched before its template, so the nearest entry hides those of the same
    // name further up.
    for (const TransitionTable *table = this; table; table = table->_template)
        for (const auto &[target, transition] : table->targets)
            if (target == name)
                return &transition;
    return nullptr;
}

const Transition &TransitionTable::transition_to(const State *next) const
{
    if (next == nullptr)
        return default_transition;
    // A name beats a group even when the name stands only in a template and the group in this
    // table.
    if (const Transition *found = transition(next->name))
        return *found;
    return to_groups.find(next->_group);
}

const float *TransitionTable::from_blend(vko::idstring name) const
{
    for (const TransitionTable *table = this; table; table = table->_template)
        for (const auto &[from, blend] : table->from_blends)
            if (from == name)
                return &blend;
    return nullptr;
}

float TransitionTable::blend_from(const State &previous) const
{
    // The pointer tells a blend of 0 that was set from a name that is absent; testing the value
    // would send the former to the group tree.
    const float *blend = from_blend(previous.name);
    return blend ? *blend : from_groups.find(previous._group);
}

const RedirectData &TransitionTable::pick_redirect(vko::idstring name) const
{
    // Only named transitions are asked, so redirects stored on a group are not picked here.
    const Transition *found = transition(name);
    if (found == nullptr || found->redirects.empty())
        return RedirectData::none;
    // A single redirect needs no draw, which leaves the shared random sequence untouched.
    if (found->redirects.size() == 1)
        return found->redirects.front();
    // The new state scaled by 2^-32 to the count in whole numbers: through a
    // float, states just below a boundary would round over it.
    const uint64_t count = found->redirects.size();
    // With 3 redirects, state 2^31 gives 3 * 2^31 >> 32 = 1, and the highest state, 2^32 - 1,
    // gives 2, so the index stays below the count. The product needs 64 bits, or it would wrap.
    return found->redirects[static_cast<size_t>((uint64_t{vko::random_next_state()} * count) >> 32)];
}

void TransitionTable::collect_targets(std::vector<vko::idstring> &out) const
{
    // A name held by both this table and a template is added once for each; nothing here removes
    // duplicates.
    for (const TransitionTable *table = this; table; table = table->_template)
        for (const auto &entry : table->targets)
            out.push_back(entry.first);
}

Transition &TransitionTable::local_target(vko::idstring name)
{
    if (Transition *own = find_entry(targets, name))
        return *own;
    const Transition *inherited = _template ? _template->transition(name) : nullptr;
    // Lookups stop at the first match, so a fresh entry without the inherited values would hide
    // them. A name found nowhere starts from Transition::none, not from default_transition.
    targets.emplace_back(name, inherited ? *inherited : Transition::none);
    return targets.back().second;
}

float &TransitionTable::local_from(vko::idstring name)
{
    if (float *own = find_entry(from_blends, name))
        return *own;
    const float *inherited = _template ? _template->from_blend(name) : nullptr;
    from_blends.emplace_back(name, inherited ? *inherited : 0.0f);
    return from_blends.back().second;
}

bool TransitionTable::read_child(const vko::Node &child, StateLoadContext &context)
{
    const std::string tag = child.name().s();
    if (tag == "block" || tag == "unblock") {
        // Only the flag changes: "unblock" on an inherited entry clears block and keeps its times
        // and redirects.
        local_target(vko::idstring(child.parameter_ref(NAME))).block = tag == "block";
    } else if (tag == "block_group" || tag == "unblock_group") {
        const std::vector<vko::idstring> path = split_path(child.parameter_ref(NAME));
        // A copy of what the path finds now, so a new group keeps the timing that already applied
        // to it and differs only in block. read_to instead starts a new group from
        // default_transition.
        Transition value = to_groups.find(path);
        value.block = tag == "block_group";
        to_groups.set(path, value);
    } else if (tag == "to") {
        read_to(child, context, false);
    } else if (tag == "to_group") {
        read_to(child, context, true);
    } else if (tag == "from") {
        context.read_time(child, "blend", local_from(vko::idstring(child.parameter_ref(NAME))));
    } else if (tag == "from_group") {
        const std::vector<vko::idstring> path = split_path(child.parameter_ref(NAME));
        // A new directory starts from the default blend, not its ancestor's.
        float &blend = from_groups.set(path, from_groups.has(path) ? from_groups.find(path) : default_blend);
        context.read_time(child, "blend", blend);
    } else if (tag == "default") {
        read_default(child, context);
    } else {
        return false;
    }
    return true;
}

void TransitionTable::read_to(const vko::Node &node, StateLoadContext &context, bool group)
{
    const vko::idstring name = node.parameter_idstring(NAME);
    const std::vector<vko::idstring> path = group ? split_path(name.s()) : std::vector<vko::idstring>();
    Transition *t = nullptr;
    if (group)
        t = &to_groups.set(path, to_groups.has(path) ? to_groups.find(path) : default_transition);
    else
        t = &local_target(name);
    // The sets live in the context, so they span several nodes. If the template redirects to a,
    // and two "to" nodes of one name redirect to b and c, the first drops a and adds b, the second
    // adds c, and pick_redirect draws between b and c.
    std::set<vko::idstring> &seen = group ? context.target_groups_seen : context.targets_seen;
    if (seen.insert(name).second)
        t->redirects.clear(); // the first of a name replaces the inherited redirects

    RedirectData redirect;
    redirect.sync_type = sync_type_of(node);
    if (node.has_parameter(REDIRECT))
        redirect.target = redirect_target(node);
    if (redirect.sync_type != RedirectData::SYNC_IGNORE_BEAT)
        read_beat_redirects(node, redirect);

    // M, the transition to the redirect's state, gets the same timing.
    Transition scratch;
    Transition *m = &scratch;
    if (!group && !redirect.target.s().empty() && redirect.target != RedirectData::refused.target) {
        m = &local_target(redirect.target);
        t = find_entry(targets, name); // the list may have moved
    }
    Transition &target = *t;
    // Added even without a redirect attribute. Such an entry has an empty target and takes its
    // share in the draw, so one node with a redirect and one without give even odds.
    target.redirects.push_back(std::move(redirect));

    // From here only attributes that are present are carried to m; its other values stay, and
    // block and the redirects are not copied.
    if (node.has_parameter(vko::idstring("time"))) {
        const std::string &time = node.parameter_ref(vko::idstring("time"));
        if (time == "exit") {
            target.time = m->time = 0;
            target.wait_for_end = m->wait_for_end = 1;
        } else if (time == "trigger") {
            target.time = m->time = 0;
            target.time_trigger = m->time_trigger = node.parameter_idstring(vko::idstring("time_trigger"));
        } else {
            context.read_time(node, "time", target.time);
            m->time = target.time;
        }
    }
    if (node.has_parameter(vko::idstring("ready"))) {
        read_triggered(node, "ready", "ready_trigger", context, target.ready, target.ready_trigger);
        m->ready = target.ready;
        m->ready_trigger = target.ready_trigger;
    }
    if (node.has_parameter(vko::idstring("ready_end"))) {
        read_triggered(node, "ready_end", "ready_end_trigger", context, target.ready_end, target.ready_end_trigger);
        m->ready_end = target.ready_end;
        m->ready_end_trigger = target.ready_end_trigger;
    }
    if (context.read_time(node, "blend_out", target.blend_out))
        m->blend_out = target.blend_out;
}

void TransitionTable::read_default(const vko::Node &node, StateLoadContext &context)
{
    Transition &d = default_transition;
    if (node.has_parameter(vko::idstring("time")))
        read_triggered(node, "time", "time_trigger", context, d.time, d.time_trigger);
    if (node.has_parameter(vko::idstring("ready")))
        read_triggered(node, "ready", "ready_trigger", context, d.ready, d.ready_trigger);
    if (node.has_parameter(vko::idstring("ready_end")))
        read_triggered(node, "ready_end", "ready_end_trigger", context, d.ready_end, d.ready_end_trigger);
    context.read_time(node, "blend_out", d.blend_out);
    context.read_time(node, "blend", default_blend);
    // The root is what paths without a group of their own fall back to. It follows the default
    // only while the tree is empty, so a "default" node read after group nodes leaves it alone.
    if (from_groups.empty())
        from_groups.root_data() = default_blend;
    if (to_groups.empty())
        to_groups.root_data() = default_transition;
}

void TransitionTable::copy_template(const TransitionTable &source)
{
    VKO_ASSERT_AT(STATE_MACHINE_SOURCE, TEMPLATE_LINE, _template == 0, "");
    // Named entries are not copied but read through this pointer, so the source must stay alive
    // and in place until substitute cuts the link.
    _template = &source;
    // These copies overwrite what the table held, so inheriting has to come before read_child.
    // Later changes to the source's groups or defaults do not arrive here.
    to_groups = source.to_groups;
    from_groups = source.from_groups;
    default_transition = source.default_transition;
    default_blend = source.default_blend;
}

void TransitionTable::substitute(const Substitutions &variables)
{
    std::vector<const TransitionTable *> chain;
    for (const TransitionTable *table = this; table; table = table->_template)
        chain.push_back(table);
    std::vector<std::pair<vko::idstring, Transition>> new_targets;
    std::vector<std::pair<vko::idstring, float>> new_from;
    for (auto table = chain.rbegin(); table != chain.rend(); ++table) { // the farthest template first
        for (const auto &[name, transition] : (*table)->targets) {
            Transition resolved = transition;
            resolve(resolved, variables);
            // Two names that differ before substitution may become one; the entry handled last
            // then wins, which is the nearer table's or, within one table, the later one.
            set_entry(new_targets, resolve_variables(name, variables), resolved);
        }
        for (const auto &[name, blend] : (*table)->from_blends)
            set_entry(new_from, resolve_variables(name, variables), blend);
    }
    // Replaced only now, because the chain includes this table and the loops above were still
    // reading its lists.
    targets = std::move(new_targets);
    from_blends = std::move(new_from);
    resolve(default_transition, variables);
    _template = nullptr;
}

} // namespace animation
