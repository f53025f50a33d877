/*
 * Keeps the named animatable sets, animation sets, modifiers and state machines, and reads their
 * definitions from configuration. Start-up loading goes through load_path and hands each parsed
 * root to apply_definitions or apply_state_machines, which fill the shared State. Lookups of sets
 * and machines try that memory first, then read a file or database entry on demand through the
 * same apply functions, so applying one definition can trigger another lookup. A replaced
 * definition is moved to a retired list instead of being deleted, which keeps pointers handed out
 * earlier valid until the manager is destroyed.
 */
#include "animation/animationmanager.h"

#include "animation/scripthelpers.h"
#include "animation/statemachine.h"
#include "settings/context.h"
#include "settings/datapath.h"
#include "utility/databound.h"
#include "veskox/config/database.h"
#include "veskox/config/node.h"
#include "veskox/files/compiledpath.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/path.h"
#include "veskox/xml/xmldocument.h"

#include <map>
#include <ostream>
#include <set>
#include <utility>


namespace animation {

namespace {

// What tells the two kinds of file apart.
struct FileKind {
    // Compared only on the path without the new parser.
    const char *root;        // the root element a start-up file must have
    const char *unspecified; // the line an empty path logs
    const char *unknown_tag; // how an unknown child is reported
};

const FileKind DEFINITIONS = {"anim_def", "[AnimationManager] Animation def file not specified.", " in def file."};
const FileKind STATE_MACHINES = {"state_machines", "[AnimationManager] Animation state_machine file not specified.",
                                 " in state machine file."};

// Start-up reads log their parse problems: the process-wide switch is
// cleared for the read and then put back as it was.
class QuietXML {
public:
    // The switch is global, so the old value is remembered rather than assumed; nested scopes then
    // unwind correctly.
    QuietXML() : _saved(vko::XMLDocument::throw_errors()) { vko::XMLDocument::set_throw_errors(false); }
    ~QuietXML() { vko::XMLDocument::set_throw_errors(_saved); }
    QuietXML(const QuietXML &) = delete;
    QuietXML &operator=(const QuietXML &) = delete;

private:
    bool _saved;
};

// Reports the child and lets the caller go on with its siblings.
void unknown_tag(const vko::Node &child, const FileKind &kind)
{
    vko::ERR << "[AnimationManager] Unknown tag " << child.name().s() << kind.unknown_tag << std::endl;
}

} // namespace

// Everything the manager owns. The maps hold the current definitions and the retired lists the
// replaced ones; lookups search only the maps.
struct AnimationManager::State {
    using ModifierKey = std::pair<const AnimatableSet *, vko::idstring>;

    bool use_new_parser = false;
    std::map<vko::idstring, std::unique_ptr<AnimatableSet>> animatable_sets;
    std::map<vko::idstring, std::unique_ptr<AnimationSet>> animation_sets;
    // Keyed by the address of the set, not its name: a new set under an old name starts with no
    // modifiers of its predecessor.
    std::map<ModifierKey, std::unique_ptr<Modifier>> modifiers;
    std::map<vko::idstring, std::unique_ptr<StateMachine>> state_machines;
    // Character name to file path, filled by `character` entries and consulted only when a lookup
    // misses in memory. A later entry for the same name overwrites the earlier path.
    std::map<vko::idstring, std::string> state_machine_files;
    // Serves animatable sets and animation sets alike, as both kinds live in the same files.
    std::map<vko::idstring, std::string> definition_files;
    // Replaced definitions, kept for whoever still points at them.
    std::vector<std::unique_ptr<AnimatableSet>> retired_animatable_sets;
    std::vector<std::unique_ptr<AnimationSet>> retired_animation_sets;
    std::vector<std::unique_ptr<Modifier>> retired_modifiers;
    std::vector<std::unique_ptr<StateMachine>> retired_state_machines;
    // Files and database entries being applied: a definition that leads
    // back to its own file is not read again inside itself.
    std::set<std::string> reading;

    // Puts an object under its name. If "walk" is stored twice, the first object moves to the
    // retired list with its address unchanged and the second takes the slot; a new name starts as
    // a null slot and retires nothing.
    template <class T> static void store(std::map<vko::idstring, std::unique_ptr<T>> &map,
                                         std::vector<std::unique_ptr<T>> &retired, std::unique_ptr<T> object,
                                         vko::idstring name)
    {
        std::unique_ptr<T> &slot = map[name];
        if (slot)
            retired.push_back(std::move(slot));
        slot = std::move(object);
    }

    // Moves the modifiers keyed by this set out of the lookup map while keeping them alive.
    void retire_modifiers_of(const AnimatableSet *set)
    {
        for (auto it = modifiers.begin(); it != modifiers.end();) {
            if (it->first.first == set) {
                retired_modifiers.push_back(std::move(it->second));
                // Erasing invalidates the iterator, so the loop continues from the one erase
                // returns.
                it = modifiers.erase(it);
            } else {
                ++it;
            }
        }
    }

    // Uses find rather than operator[], which would leave a null entry behind for an unknown name.
    template <class T>
    static T *find(const std::map<vko::idstring, std::unique_ptr<T>> &map, vko::idstring name)
    {
        const auto it = map.find(name);
        return it == map.end() ? nullptr : it->second.get();
    }
};

// Without a context the old parser stays selected until set_use_new_parser is called.
AnimationManager::AnimationManager() : _state(std::make_unique<State>())
{
    if (const Context *context = Context::instance())
        _state->use_new_parser = context->settings().use_new_parser;
}

// Animatable sets first, then animation sets, state machines and modifiers.
AnimationManager::~AnimationManager()
{
    // Left to State's own destructor, members would go in reverse order of declaration, with the
    // animatable sets last instead of first. The modifier keys hold addresses of deleted sets by
    // the time they are cleared, but clearing the map does not follow them.
    _state->animatable_sets.clear();
    _state->retired_animatable_sets.clear();
    _state->animation_sets.clear();
    _state->retired_animation_sets.clear();
    _state->state_machines.clear();
    _state->retired_state_machines.clear();
    _state->modifiers.clear();
    _state->retired_modifiers.clear();
}

bool AnimationManager::use_new_parser() const
{
    return _state->use_new_parser;
}

// Takes effect for reads started afterwards; definitions already applied stay as they are.
void AnimationManager::set_use_new_parser(bool use)
{
    _state->use_new_parser = use;
}

namespace {

// Reads one start-up file, or each configuration file of a directory.
template <class Apply> void load_path(const std::string &path, const FileKind &kind, bool use_new_parser, Apply apply)
{
    const auto read = [&](const std::string &file) {
        if (file.empty()) {
            vko::ERR << kind.unspecified << std::endl;
            return;
        }
        // Lives to the end of this read, so it also covers apply and any lookup that apply sets
        // off.
        const QuietXML quiet;
        vko::Node root;
        // The two parsers report failure differently: the new one throws, which is logged here and
        // skips the file, while the old one returns false.
        if (use_new_parser) {
            try {
                vko::Node::parse_file(root, vko::data_path(file));
            } catch (const vko::ErrorWithCStack &error) {
                vko::ERR << "[AnimationManager] " << error.what() << std::endl;
                return;
            }
        } else if (!vko::Node::load_document(root, vko::data_path(file)) || root.name() != vko::idstring(kind.root)) {
            return;
        }
        const vko::DataFileScope reading(file);
        // Errors from apply are not caught here. They would leave the loop over a directory too,
        // so a caller that wants the remaining files read has to catch inside its own apply.
        apply(root, file);
    };
    // An empty path names no file: it must not read the whole data root.
    if (path.empty() || (path.size() >= 5 && path.ends_with(".xml"))) {
        // The length test asks for at least one character before the extension: "a.xml" is a file,
        // while ".xml" alone is taken as a directory.
        read(path);
        return;
    }
    std::vector<std::string> names;
    vko::list_config_files(names, vko::data_path(path));
    // Built from the path as given, because read adds the data root itself. Names are appended
    // directly, so this must end in a separator.
    const std::string directory = vko::to_native_path(path, true);
    for (const std::string &name : names)
        read(directory + name);
}

} // namespace

void AnimationManager::load_animation_definitions(const std::string &path)
{
    load_path(path, DEFINITIONS, _state->use_new_parser,
              [this](const vko::Node &root, const std::string &) { apply_definitions(root); });
}

void AnimationManager::load_state_machines(const std::string &path)
{
    vko::INF << "[AnimationManager] Loading state machines... " << std::endl;
    load_path(path, STATE_MACHINES, _state->use_new_parser, [this](const vko::Node &root, const std::string &file) {
        // A broken machine ends its file's reading with the error's text; start-up goes on.
        try {
            // Caught per file: machines stored before the broken one remain, and later files of a
            // directory are still read.
            apply_state_machines(root, file);
        } catch (const vko::ErrorWithCStack &error) {
            vko::ERR << "[AnimationManager] " << error.what() << std::endl;
        }
    });
}

// Reads a file for an on-demand lookup. Unlike the start-up read it does not check the root
// element, and errors of the new parser go on to the caller.
void AnimationManager::parse_file(const std::string &path, vko::Node &node) const
{
    if (_state->use_new_parser) {
        vko::Node::parse_file(node, vko::data_path(path));
        return;
    }
    vko::XMLDocument document;
    // If parsing returns false the node stays as the caller passed it.
    if (document.parse_from_file(vko::data_path(path), 0))
        node.copy_from(document);
}

// Applies the children in document order. Blend sets and modifiers attach to a set that must
// already be known or be found by lookup, so a set belongs before them in its file.
void AnimationManager::apply_definitions(const vko::Node &root)
{
    const vko::idstring character("character");
    const vko::idstring animatable("animatable_set");
    const vko::idstring animation("animation_set");
    const vko::idstring blend("blend_set");
    const vko::idstring modifier("modifier");
    for (const vko::Node &child : root.children()) {
        const vko::idstring tag = child.name();
        if (tag == character) {
            // Only the path is recorded; the file is read when a lookup first needs it.
            _state->definition_files[child.parameter_idstring(vko::idstring("name"))] =
                child.parameter_ref(vko::idstring("file"));
        } else if (tag == animatable) {
            auto set = std::make_unique<AnimatableSet>();
            set->load(child);
            // The old set has to be looked up before store, after which the name leads to the new
            // one.
            if (AnimatableSet *old = State::find(_state->animatable_sets, set->name()))
                _state->retire_modifiers_of(old);
            // Taken before the call, since std::move(set) in the same argument list could empty
            // the pointer first.
            const vko::idstring name = set->name();
            State::store(_state->animatable_sets, _state->retired_animatable_sets, std::move(set), name);
        } else if (tag == animation) {
            auto set = std::make_unique<AnimationSet>();
            set->load(child);
            const vko::idstring name = set->name();
            State::store(_state->animation_sets, _state->retired_animation_sets, std::move(set), name);
        } else if (tag == blend) {
            // The tag's id doubles as the attribute name. This lookup may read another file and so
            // re-enter apply_definitions.
            AnimatableSet *set = animatable_set(child.parameter_idstring(animatable));
            if (set == nullptr)
                continue;
            auto blend_set = std::make_unique<BlendSet>(*set);
            blend_set->load(child);
            // The blend set belongs to this set object, so it goes with it into retirement if the
            // set is replaced later.
            set->add_blend_set(std::move(blend_set));
        } else if (tag == modifier) {
            const AnimatableSet *set = animatable_set(child.parameter_idstring(animatable));
            if (set == nullptr) // as a blend set of no known set: dropped
                continue;
            // A null result means there is no modifier to add, and the child is skipped.
            if (std::unique_ptr<Modifier> definition = create_modifier(*set, child)) {
                const vko::idstring name = definition->name();
                add_modifier(set, name, std::move(definition));
            }
        } else {
            unknown_tag(child, DEFINITIONS);
        }
    }
}

// Counterpart of apply_definitions for state machines; the file is passed on because each
// machine's load takes it.
void AnimationManager::apply_state_machines(const vko::Node &root, const std::string &file)
{
    const vko::idstring character("character");
    const vko::idstring machine("state_machine");
    for (const vko::Node &child : root.children()) {
        if (child.name() == character) {
            _state->state_machine_files[child.parameter_idstring(vko::idstring("name"))] =
                child.parameter_ref(vko::idstring("file"));
        } else if (child.name() == machine) {
            auto definition = std::make_unique<StateMachine>();
            definition->load(child, file);
            const vko::idstring name = definition->name();
            State::store(_state->state_machines, _state->retired_state_machines, std::move(definition), name);
        } else {
            unknown_tag(child, STATE_MACHINES);
        }
    }
}

namespace {

// The lookup of every kind: memory, the file a `character` entry names,
// then the database entry of that type and name.
template <class Find, class Apply>
auto lookup(vko::idstring name, const std::map<vko::idstring, std::string> &files, const char *type,
            std::set<std::string> &reading, const AnimationManager &manager, Find find, Apply apply)
{
    if (auto *found = find())
        return found;
    const auto read_once = [&](const std::string &key, const std::string &shown, auto &&read) {
        // Stops recursion. If a.xml holds a blend set for "x" and "x" is itself mapped to a.xml,
        // the inner lookup finds "file:a.xml" already present, skips the read and moves on to the
        // database.
        if (!reading.insert(key).second)
            return;
        struct Done {
            std::set<std::string> &reading;
            const std::string &key;
            // Runs on exceptions as well, so a failed read does not block later attempts at the
            // same key.
            ~Done() { reading.erase(key); }
        } done{reading, key};
        vko::Node root;
        read(root);
        const vko::DataFileScope scope(shown);
        apply(root, shown);
    };
    if (const auto file = files.find(name); file != files.end()) {
        // The "file:" prefix keeps paths apart from database keys, which start with the entry
        // type.
        read_once("file:" + file->second, file->second,
                  [&](vko::Node &root) { manager.parse_file(file->second, root); });
        // The file may turn out not to define the name, in which case the database still gets its
        // turn.
        if (auto *found = find())
            return found;
    }
    const vko::MainDatabase::LookupResult entry = vko::MainDatabase::lookup_entry(vko::idstring(type), name);
    if (entry.database && entry.entry.valid())
        read_once(std::string(type) + ":" + name.s(), entry.database->file_path(entry.entry),
                  [&](vko::Node &root) { entry.database->read_node(entry.entry, root); });
    // Null if no source supplied the name. Misses are not remembered, so asking again repeats the
    // search.
    return find();
}

} // namespace

AnimatableSet *AnimationManager::animatable_set(vko::idstring name)
{
    return lookup(
        name, _state->definition_files, "animation_definition", _state->reading, *this,
        [&] { return State::find(_state->animatable_sets, name); },
        [&](const vko::Node &root, const std::string &) { apply_definitions(root); });
}

// Shares files, database type and reading keys with animatable_set, so one read can supply both
// kinds.
AnimationSet *AnimationManager::animation_set(vko::idstring name)
{
    return lookup(
        name, _state->definition_files, "animation_definition", _state->reading, *this,
        [&] { return State::find(_state->animation_sets, name); },
        [&](const vko::Node &root, const std::string &) { apply_definitions(root); });
}

StateMachine *AnimationManager::state_machine(vko::idstring name)
{
    return lookup(
        name, _state->state_machine_files, "animation_state_machine", _state->reading, *this,
        [&] { return State::find(_state->state_machines, name); },
        [&](const vko::Node &root, const std::string &file) { apply_state_machines(root, file); });
}

// Searches memory only, with no file or database fallback. The set must be the current object:
// replacing it takes its modifiers out of this map.
Modifier *AnimationManager::modifier(const AnimatableSet *set, vko::idstring name) const
{
    const auto it = _state->modifiers.find({set, name});
    if (it != _state->modifiers.end())
        return it->second.get();
    vko::ERR << "[Map] Could not find (" << (set ? set->name().s() : std::string()) << ", " << name.s()
             << ") -- no such modifier" << std::endl;
    return nullptr;
}

// Same replacement rule as State::store, for the key made of set and name.
void AnimationManager::add_modifier(const AnimatableSet *set, vko::idstring name, std::unique_ptr<Modifier> modifier)
{
    std::unique_ptr<Modifier> &slot = _state->modifiers[{set, name}];
    if (slot)
        _state->retired_modifiers.push_back(std::move(slot));
    slot = std::move(modifier);
}

std::vector<std::string> AnimationManager::animatable_set_bones(vko::idstring name, const vko::idstring *blend_set)
{
    std::vector<std::string> names;
    const AnimatableSet *set = animatable_set(name);
    if (set == nullptr)
        return names;
    // An unknown blend set name gives null just like no name at all, and then every bone is
    // listed.
    const BlendSet *weights = blend_set ? set->blend_set(*blend_set) : nullptr;
    // Weights run parallel to the bones: with weights 1, 0 and 0.5 the first and third bones are
    // returned, in the set's order.
    for (size_t bone = 0; bone < set->num_bones(); ++bone)
        if (weights == nullptr || weights->weights()[bone] > 0)
            names.push_back(set->bones()[bone].name.s());
    return names;
}

namespace {

// animation_set(name) -> AnimationSet, nil for none
int script_animation_set(lua_State *L, AnimationManager &manager)
{
    return as_script_error([&] {
        // Argument 1 is the manager itself, so the name is argument 2.
        AnimationSet *set = manager.animation_set(vko::script::Arg<vko::idstring>::read(L, 2));
        if (set)
            set->push(L);
        else
            lua_pushnil(L);
        return 1;
    });
}

// animatable_set_bones(set[, blend set]) -> {name, ...}
int script_animatable_set_bones(lua_State *L, AnimationManager &manager)
{
    return as_script_error([&] {
        // A named local because its address is passed below and must stay valid during the call.
        const vko::idstring blend = vko::script::Arg<vko::idstring>::read(L, 3);
        return push_names(L, manager.animatable_set_bones(vko::script::Arg<vko::idstring>::read(L, 2),
                                                          lua_isnoneornil(L, 3) ? nullptr : &blend));
    });
}

} // namespace

} // namespace animation

namespace vko {

void ScriptBinding<animation::AnimationManager>::methods(ScriptMethods<animation::AnimationManager> &m)
{
    m.custom<&animation::script_animation_set>("animation_set");               // animation_set(name) -> AnimationSet
    // animatable_set_bones(set[, blend set]) -> {name, ...}
    m.custom<&animation::script_animatable_set_bones>("animatable_set_bones");
}

} // namespace vko
