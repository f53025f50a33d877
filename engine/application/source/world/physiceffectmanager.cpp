/*
 * Reads effect definitions from XML into name tables and turns each play into an instance stepped
 * once per frame. On load, the children of a file's root are routed by tag to a reader, and State
 * stores what it makes. A play copies the effect's default parameters and queues its actions;
 * later frames start them when due, update them and drop them when finished. The instances share
 * one evaluator, so each writes its variables just before its actions work. Definitions are
 * reached through raw pointers, so teardown runs from instances to effects, then shapes and
 * actions.
 */
#include "world/physiceffectmanager.h"

#include "physics/body.h"
#include "settings/datapath.h"
#include "world/physiceffectshapes.h"
#include "world/physiceffectwater.h"
#include "world/unit.h"

#include "veskox/files/compiledpath.h"
#include "veskox/files/virtualfilesystem.h"
#include "veskox/scene/object3d.h"
#include "veskox/script/scriptreference.h"
#include "veskox/script/scriptvector3.h"
#include "veskox/time/timermanager.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"
#include "veskox/xml/expression.h"
#include "veskox/xml/xmldocument.h"

#include "lua.h"

#include "platform/files.h"

#include <algorithm>
#include <array>
#include <exception>
#include <map>
#include <ostream>

namespace vko {

std::unique_ptr<PhysicEffectManagerInterface> make_physic_effect_manager(World *world)
{
    return std::make_unique<PhysicsEffects::EffectManager>(world);
}

namespace PhysicsEffects {

namespace {

// The variables' names, in the order their numbers give.
const char *const VARIABLE_NAMES[EffectManager::NUM_VARIABLES] = {
    "unit",   "unit_up",   "unit_forward",   "unit_right",   "source", "source_up", "source_forward", "source_right",
    "target", "target_up", "target_forward", "target_right", "param1", "param2",    "param3",         "param4",
    "param5", "t",         "velocity",       "mass",         "volume", "area",
};

// One reader for the whole process, shared by the managers of different Worlds. It is returned by
// reference so the setter can assign it, and it stays empty until then, which point_of_culling()
// checks before calling it.
std::function<Vector3()> &camera_position_reader()
{
    static std::function<Vector3()> reader;
    return reader;
}

// Null when read() refuses the node; the half-read definition is destroyed here and the register
// functions take null as nothing to add.
template <class Definition> std::unique_ptr<Definition> read_definition(const XMLNode &node, EffectManager &manager)
{
    auto made = std::make_unique<Definition>();
    return made->read(node, manager) ? std::move(made) : nullptr;
}

} // namespace

// Works on the index counted from 0 but reports the script's number: index 5 is refused as "number
// 6", index -1 as "number 0". The 64-bit type lets a wide number be tested before it is narrowed.
bool accepts_parameter_index(int64_t index)
{
    if (index >= 0 && index < static_cast<int64_t>(EffectManager::MAX_PARAMETERS))
        return true;
    ERR << "[PhysicEffectManager] Parameter number " << index + 1 << " is outside 1 to 5" << std::endl;
    return false;
}

float game_time() { return static_cast<float>(TimerManager::instance()->game().time()); }

// ---- the playing instance --------------------------------------------------

EffectInstance::EffectInstance(Effect &played, const EffectTarget &on, ScriptRef function, float now)
    : effect(&played), target(on), callback(std::move(function)), start_time(now),
      parameters(played.default_parameters)
{
    // pending borrows from the effect's own list, so the definition must outlive the instance. The
    // parameters are this instance's copy, so changing them leaves the effect's defaults alone.
    for (const std::unique_ptr<AppliedAction> &applied : played.applied_actions)
        pending.push_back(applied.get());
}

EffectInstance::~EffectInstance() = default;

// The comparison is strict: with a duration of 2 and a start at 10 the effect still plays at 12
// and ends in the first frame after that. An effect without applied actions is finished at once,
// as both lists are empty.
bool EffectInstance::is_finished(EffectManager &manager, float now) const
{
    const float duration = manager.evaluator().evaluate_float(effect->duration);
    // Without a positive duration an effect lasts as long as its actions do.
    return (duration > 0.0f && now - start_time > duration) || (pending.empty() && running.empty());
}

// The erase predicate does the starting: answering true moves an action out of pending, so each is
// started at most once. An "at" of 0 is due in the first frame, since 0 > 0 is false.
void EffectInstance::start_due_actions(EffectManager &manager, float now)
{
    const float elapsed = now - start_time;
    std::erase_if(pending, [&](AppliedAction *applied) {
        if (manager.evaluator().evaluate_float(applied->at) > elapsed) // its time may be an expression: asked each frame
            return false;
        // An action that makes no instance still leaves pending and is not tried again; otherwise
        // it would keep the effect from finishing.
        if (std::unique_ptr<AppliedActionInstance> started = applied->make_instance(target, callback))
            running.push_back(std::move(started));
        return true;
    });
}

// Erasing destroys the instance, and its destructor releases what it holds, as the force field's
// does.
void EffectInstance::remove_finished_actions(EffectManager &manager)
{
    std::erase_if(running, [&](const std::unique_ptr<AppliedActionInstance> &applied) {
        return applied->is_finished(manager);
    });
}

void EffectInstance::update(EffectManager &manager)
{
    if (running.empty()) // between its actions: no variables to set
        return;
    set_unit_variables(manager);
    set_parameter_variables(manager);
    // The shared variables must keep this instance's values until the loop ends. An update must
    // not add to or erase from running, which would invalidate the iteration.
    for (const std::unique_ptr<AppliedActionInstance> &applied : running)
        applied->update(manager);
}

void EffectInstance::set_parameter(size_t index, const EffectParameter &value)
{
    set_parameter_in(parameters, index, value);
}

void EffectInstance::set_unit_variables(EffectManager &manager) const
{
    const Unit *unit = target.unit.get();
    if (unit == nullptr)
        return;
    const Matrix4 pose = unit_pose(*unit);
    // The pose's rows: right, forward and up, as the effect files name them.
    manager.set_variable(EffectManager::UNIT, unit->local_position());
    manager.set_variable(EffectManager::UNIT_UP, pose.row(2));
    manager.set_variable(EffectManager::UNIT_FORWARD, pose.row(1));
    manager.set_variable(EffectManager::UNIT_RIGHT, pose.row(0));
}

void EffectInstance::set_parameter_variables(EffectManager &manager) const
{
    // The cap protects the variables behind the parameters: PARAM1 is number 12 and PARAM5 is 16,
    // so a sixth value would land on 17, which is T.
    const size_t count = std::min(parameters.size(), EffectManager::MAX_PARAMETERS);
    // Relies on PARAM1 to PARAM5 being consecutive in the enum: three parameters write numbers 12,
    // 13 and 14. Each is evaluated anew on every call, not once at the play.
    for (size_t i = 0; i < count; ++i)
        manager.set_variable(EffectManager::PARAM1 + static_cast<int32_t>(i), parameters[i].evaluate());
}

bool EffectInstance::contains_point(EffectManager &manager, const Vector3 &point)
{
    // Asked between frames too: the shapes' expressions read this instance's variables.
    set_unit_variables(manager);
    set_parameter_variables(manager);
    // Actions still pending are not asked, so an effect whose first action has yet to start
    // contains no point.
    for (const std::unique_ptr<AppliedActionInstance> &applied : running)
        if (applied->contains_point(manager, point))
            return true;
    return false;
}

int EffectInstance::run_command(EffectManager &manager, idstring command, lua_State *L, int first, int last)
{
    set_unit_variables(manager);
    set_parameter_variables(manager);
    // The first running action that handles the command takes it alone, in start order. The 0
    // below tells the script that no results were pushed.
    for (const std::unique_ptr<AppliedActionInstance> &applied : running)
        if (applied->handles_command(command))
            return applied->run_command(manager, command, L, first, last);
    return 0;
}

// ---- the manager -----------------------------------------------------------

struct EffectManager::State {
    World *world = nullptr;
    // The last id given out. clear() leaves it as it is, so an id kept from before a clear cannot
    // name a later instance.
    int32_t next_id = 0;
    // In play order, so the ids ascend and the first match in a search is the oldest instance.
    std::vector<PlayingEffect> playing;
    Expression evaluator;
    // The maps own nothing; they point into the vectors below and hold the latest definition of
    // each name.
    std::map<idstring, Action *> actions_by_name;
    std::map<idstring, Shape *> shapes_by_name;
    std::map<idstring, Effect *> effects_by_name;
    // The owners, duplicates included. Each definition has its own allocation, so raw pointers to
    // it stay good while the vectors grow.
    std::vector<std::unique_ptr<Action>> actions;
    std::vector<std::unique_ptr<Shape>> shapes;
    std::vector<std::unique_ptr<Effect>> effects;
    // The evaluator's own number for each Variable, so the enum does not depend on how the
    // evaluator counts.
    std::array<int32_t, NUM_VARIABLES> variables{};
    std::map<idstring, int32_t> effect_index_by_name;
    idstring current_effect_name;
    bool culling_point_set = false;
    Vector3 culling_point;
    float step = 0.0f;
    // Made by the first water or frame; its samples point at the actions, so it goes first.
    std::unique_ptr<WaterTracker> water_tracker;

    // With message: "[PhysicEffectManager] Cannot find effect " on ERR.
    Effect *find_told(idstring name) const
    {
        auto found = effects_by_name.find(name);
        if (found != effects_by_name.end())
            return found->second;
        ERR << "[PhysicEffectManager] Cannot find effect " << name.s() << std::endl;
        return nullptr;
    }
    std::vector<PlayingEffect>::iterator find_id(int32_t id)
    {
        return std::find_if(playing.begin(), playing.end(), [id](const PlayingEffect &p) { return p.id == id; });
    }
    // The pointer goes into the playing vector and holds only until an instance is added or
    // removed.
    PlayingEffect *first_with(int32_t id)
    {
        auto found = find_id(id);
        return found != playing.end() ? &*found : nullptr;
    }
    // Null finds nothing, so callers can pass the answer of find_effect() without checking it
    // first.
    PlayingEffect *first_of(const Effect *effect)
    {
        auto found = std::find_if(playing.begin(), playing.end(),
                                  [effect](const PlayingEffect &p) { return effect != nullptr && p.effect == effect; });
        return found != playing.end() ? &*found : nullptr;
    }
    // Deletes the matching instances, the others keeping their order.
    template <class Match> void stop_where(Match match) { std::erase_if(playing, match); }
    template <class Match> bool any(Match match) const { return std::any_of(playing.begin(), playing.end(), match); }

    void register_action(std::unique_ptr<Action> action, const std::string &file);
    void register_shape(std::unique_ptr<Shape> shape, const std::string &file);
    void register_effect(std::unique_ptr<Effect> effect);
    void read_element(const XMLNode &node, const std::string &file, EffectManager &manager);
};

void EffectManager::State::register_action(std::unique_ptr<Action> action, const std::string &file)
{
    if (action == nullptr)
        return;
    if (actions_by_name.count(action->name) != 0)
        WRN << "[PhysicEffect] Duplicate action name in " << platform::shown_path(file) << ": " << action->name.s() << std::endl;
    actions_by_name[action->name] = action.get(); // the earlier one stays owned until the manager is cleared
    // The move comes last: it empties action, whose name and address the lines above still need.
    actions.push_back(std::move(action));
}

void EffectManager::State::register_shape(std::unique_ptr<Shape> shape, const std::string &file)
{
    if (shape == nullptr)
        return;
    if (shapes_by_name.count(shape->name) != 0)
        WRN << "[PhysicEffect] Duplicate shape name in " << platform::shown_path(file) << ": " << shape->name.s() << std::endl;
    shapes_by_name[shape->name] = shape.get(); // the later one wins; effects read afterwards use it
    shapes.push_back(std::move(shape));
}

void EffectManager::State::register_effect(std::unique_ptr<Effect> effect)
{
    if (effect == nullptr)
        return;
    if (effects_by_name.count(effect->name) != 0)
        ERR << "[PhysicEffect] Duplicate effect name " << effect->name.s() << std::endl;
    effects_by_name[effect->name] = effect.get();
    // Taken before the push, so it is the position the effect is about to get: with two effects
    // loaded the third gets 2. A duplicate gets a new index as well, and the name then leads to
    // that one.
    effect_index_by_name[effect->name] = static_cast<int32_t>(effects.size());
    effects.push_back(std::move(effect));
}

namespace {

using Reader = void (*)(EffectManager::State &, const XMLNode &, const std::string &, EffectManager &);

// Each instantiation is a plain function of the Reader type, so one table can hold readers for
// unrelated definition classes.
template <class Kind>
void read_action(EffectManager::State &d, const XMLNode &node, const std::string &file, EffectManager &m)
{
    d.register_action(read_definition<Kind>(node, m), file);
}

template <class Kind>
void read_shape(EffectManager::State &d, const XMLNode &node, const std::string &file, EffectManager &m)
{
    d.register_shape(read_definition<Kind>(node, m), file);
}

void read_effect(EffectManager::State &d, const XMLNode &node, const std::string &, EffectManager &m)
{
    d.register_effect(read_definition<Effect>(node, m));
}

// Routed to the shapes, of which none has this name.
void read_water_shape(EffectManager::State &, const XMLNode &node, const std::string &, EffectManager &)
{
    ERR << "[PhysicEffect] Unknown shape: " << node.name().s() << std::endl;
}

// Tags must match exactly. A new kind of definition needs an entry here and a class whose read()
// takes the node and the manager.
const std::map<std::string, Reader> &readers()
{
    static const std::map<std::string, Reader> by_tag = {
        {"force", &read_action<ForceAction>},
        {"push", &read_action<PushAction>},
        {"accelerate", &read_action<AccelerationAction>},
        {"rot_accelerate", &read_action<RotAccelerationAction>},
        {"water", &read_action<WaterAction>},
        {"damp", &read_action<DampAction>},
        {"sphere", &read_shape<SphereShape>},
        {"cone", &read_shape<ConeShape>},
        {"cylinder", &read_shape<CylinderShape>},
        {"bounding_volume", &read_shape<BoundingVolumeShape>},
        {"water_shape", &read_water_shape},
        {"effect", &read_effect},
    };
    return by_tag;
}

} // namespace

void EffectManager::State::read_element(const XMLNode &node, const std::string &file, EffectManager &manager)
{
    auto found = readers().find(node.name().s());
    if (found == readers().end()) {
        ERR << "[PhysicEffectManager] Unknown tag " << node.name().s() << std::endl;
        return;
    }
    // A value the engine refuses (a slot past 63) drops its element; the rest of the file still loads.
    try {
        // Reading finishes before anything is registered, so an element whose read() throws leaves
        // the tables untouched. Exceptions of types not caught below go on to the caller of
        // load_document().
        found->second(*this, node, file, manager);
    } catch (const OOMException &) { // out of memory is no broken element: the load ends
        throw;
    } catch (const ErrorWithCStack &error) {
        ERR << "[PhysicEffectManager] Skipped " << node.name().s() << " in " << platform::shown_path(file) << ": " << error.what()
            << std::endl;
    }
}

EffectManager::EffectManager(World *world) : _d(std::make_unique<State>())
{
    _d->world = world;
    // VARIABLE_NAMES must keep the enum's order, because the same i picks the name and the slot.
    // Each variable starts as the zero vector.
    for (int32_t i = 0; i < NUM_VARIABLES; ++i)
        _d->variables[static_cast<size_t>(i)] = _d->evaluator.add_variable(VARIABLE_NAMES[i], Vector3());
}

EffectManager::~EffectManager()
{
    // With the tracker already gone, clear() finds null and skips leave_all().
    _d->water_tracker.reset(); // the World's units are gone: no one is told of leaving the water
    clear();
}

void EffectManager::set_camera_position_reader(std::function<Vector3()> reader)
{
    camera_position_reader() = std::move(reader);
}

void EffectManager::load_directory(const std::string &path)
{
    VirtualFileSystem *files = VirtualFileSystem::instance();
    if (files == nullptr)
        return;
    // The empty name stands for the directory itself, which the loop below turns into the plain
    // path.
    std::vector<std::string> subdirectories{std::string()};
    files->list(subdirectories, data_path(path), true);
    for (const std::string &subdirectory : subdirectories) {
        // The pieces are joined as they are, so path must end with its separator: "fx\" and "fire"
        // give "fx\fire\".
        const std::string directory = subdirectory.empty() ? path : path + subdirectory + "\\";
        std::vector<std::string> names;
        list_config_files(names, data_path(directory));
        // The test is case-sensitive and copes with short names: compare() takes at most the two
        // characters there are, so "p" simply does not match.
        for (const std::string &name : names)
            if (name.compare(0, 2, "p_") == 0) // other files of the directories are not effect files
                load_file(directory + name);
    }
}

void EffectManager::load_file(const std::string &path)
{
    XMLDocument document;
    try {
        if (!document.parse_from_file(data_path(path), 0)) {
            ERR << "[PhysicEffectManager] Skipped " << platform::shown_path(path) << ": it cannot be read" << std::endl;
            return;
        }
    } catch (const std::exception &error) {
        ERR << "[PhysicEffectManager] Skipped " << platform::shown_path(path) << ": " << error.what() << std::endl;
        return;
    }
    // Kept outside the try, so running out of memory while reading elements reaches the caller
    // instead of being reported as a skipped file.
    load_document(document, path);
}

// The root's own tag is not checked. Elements are read in document order, and each can look up
// what was registered before it.
void EffectManager::load_document(const XMLNode &root, const std::string &file)
{
    for (XMLNode *node : root.children(XMLNode::ELEMENT))
        _d->read_element(*node, file, *this);
}

Action *EffectManager::find_action(idstring name) const
{
    auto found = _d->actions_by_name.find(name);
    return found != _d->actions_by_name.end() ? found->second : nullptr;
}

Shape *EffectManager::find_shape(idstring name, bool warn) const
{
    auto found = _d->shapes_by_name.find(name);
    if (found != _d->shapes_by_name.end())
        return found->second;
    if (warn)
        ERR << "[PhysicEffectManager] Cannot find shape " << name.s() << std::endl;
    return nullptr;
}

// The quiet counterpart of find_told(), for questions and stops where an unknown name just means
// that nothing plays.
Effect *EffectManager::find_effect(idstring name) const
{
    auto found = _d->effects_by_name.find(name);
    return found != _d->effects_by_name.end() ? found->second : nullptr;
}

namespace {

// The first play argument: a unit, Object3D or body handle, or a Vector3.
bool read_target(lua_State *L, int index, EffectTarget &target)
{
    if (script::is_vector3(L, index)) {
        target.position = script::vector3_at(L, index);
        target.has_position = true;
        return true;
    }
    if (!script::is_script_reference(L, index, CanHaveWeakPointer::TYPE_ID))
        return false;
    // Should this give null, each cast below gives null too and the target is refused.
    CanHaveWeakPointer *object = script::resolve_handle(L, index, CanHaveWeakPointer::TYPE_ID);
    if (auto *unit = dynamic_cast<Unit *>(object))
        target.unit.assign(unit);
    else if (auto *object3d = dynamic_cast<Object3D *>(object))
        target.object.assign(object3d);
    else if (auto *body = dynamic_cast<ps3_name_collision::Body *>(object))
        target.body.assign(body);
    else
        return false;
    return true;
}

} // namespace

int32_t EffectManager::play(idstring name, lua_State *L, int first, int last)
{
    // Checked before the arguments are read, so an unknown name gets one message and the callback
    // is not taken from the stack.
    if (_d->find_told(name) == nullptr)
        return -1;
    EffectTarget target;
    // The range test comes first so that read_target() is not asked about an argument that was not
    // passed.
    if (first > last || !read_target(L, first, target)) {
        ERR << "[PhysicEffectManager] No target for effect " << name.s() << std::endl;
        return -1;
    }
    int next = first + 1;
    ScriptRef callback;
    // The callback is optional: anything after the target that is not one is a parameter.
    if (next <= last && (lua_isfunction(L, next) || lua_isthread(L, next)))
        callback.set(L, next++);
    std::vector<EffectParameter> parameters;
    // With arguments 2 to 5 and a function at 3, the target is 2 and the parameters are 4 and 5.
    // Without the function, 3 to 5 are all parameters.
    for (; next <= last; ++next)
        parameters.push_back(EffectParameter::from_script(L, next));
    return play(name, target, std::move(callback), parameters);
}

// Only records the instance; its actions start in the next run_frame() that finds them due.
int32_t EffectManager::play(idstring name, const EffectTarget &target, ScriptRef callback,
                            const std::vector<EffectParameter> &parameters)
{
    Effect *effect = _d->find_told(name);
    if (effect == nullptr)
        return -1;
    size_t count = parameters.size();
    if (count > MAX_PARAMETERS) {
        WRN << "[PhysicEffectManager] Effect " << name.s() << " played with " << count
            << " parameters keeps the first " << MAX_PARAMETERS << std::endl;
        count = MAX_PARAMETERS;
    }
    const int32_t id = ++_d->next_id; // from 1: -1 is the refused play's answer
    auto instance = std::make_unique<EffectInstance>(*effect, target, std::move(callback), game_time());
    // Written over the copy of the effect's defaults, so a parameter that was not passed keeps its
    // default.
    for (size_t i = 0; i < count; ++i)
        instance->set_parameter(i, parameters[i]);
    // The push may move the records, so pointers and iterators into playing do not outlast a play.
    // The instances stay where they are behind their unique_ptr.
    _d->playing.push_back(PlayingEffect{id, effect, std::move(instance)});
    return id;
}

void EffectManager::set_effect_body_parameter(idstring name, int32_t index, Body *body, bool centre_of_mass,
                                              const Vector3 &offset)
{
    set_effect_parameter(name, index, EffectParameter::of_body(body, centre_of_mass, offset));
}

void EffectManager::set_instance_body_parameter(int32_t id, int32_t index, Body *body, bool centre_of_mass,
                                                const Vector3 &offset)
{
    set_instance_parameter(id, index, EffectParameter::of_body(body, centre_of_mass, offset));
}

void EffectManager::set_effect_parameter(idstring name, int32_t index, lua_State *L, int value)
{
    set_effect_parameter(name, index, EffectParameter::from_script(L, value));
}

void EffectManager::set_instance_parameter(int32_t id, int32_t index, lua_State *L, int value)
{
    set_instance_parameter(id, index, EffectParameter::from_script(L, value));
}

void EffectManager::set_effect_parameter(idstring name, int32_t index, const EffectParameter &value)
{
    Effect *effect = _d->find_told(name);
    if (effect == nullptr || !accepts_parameter_index(index))
        return;
    const size_t at = static_cast<size_t>(index);
    effect->set_parameter(at, value); // for the instances played from now on
    // Also replaces values that set_instance_parameter() gave to single instances of this effect.
    for (PlayingEffect &playing : _d->playing)
        if (playing.effect == effect)
            playing.instance->set_parameter(at, value);
}

void EffectManager::set_instance_parameter(int32_t id, int32_t index, const EffectParameter &value)
{
    if (!accepts_parameter_index(index))
        return;
    // An id that no longer plays is ignored without a message, unlike an unknown effect name.
    if (PlayingEffect *playing = _d->first_with(id))
        playing->instance->set_parameter(static_cast<size_t>(index), value);
}

bool EffectManager::is_playing_on_unit(Unit *unit, idstring name)
{
    const Effect *effect = find_effect(name);
    return unit != nullptr && effect != nullptr && _d->any([unit, effect](const PlayingEffect &p) {
               return p.effect == effect && p.instance->target.is_on_unit(*unit);
           });
}

bool EffectManager::is_playing_on_unit(Unit *unit)
{
    return unit != nullptr &&
           _d->any([unit](const PlayingEffect &p) { return p.instance->target.is_on_unit(*unit); });
}

bool EffectManager::is_playing(idstring name) { return _d->first_of(find_effect(name)) != nullptr; }

bool EffectManager::is_playing(int32_t id) { return _d->first_with(id) != nullptr; }

// Ends every playing instance of the effect at once, without waiting for the next frame.
void EffectManager::stop(idstring name)
{
    const Effect *effect = find_effect(name);
    if (effect != nullptr)
        _d->stop_where([effect](const PlayingEffect &p) { return p.effect == effect; });
}

void EffectManager::stop(int32_t id)
{
    auto found = _d->find_id(id);
    if (found != _d->playing.end())
        _d->playing.erase(found);
}

void EffectManager::stop_on_unit(Unit *unit)
{
    if (unit != nullptr)
        _d->stop_where([unit](const PlayingEffect &p) { return p.instance->target.is_on_unit(*unit); });
}

void EffectManager::stop_all() { _d->playing.clear(); }

void EffectManager::update(float dt)
{
    // Stored before the frame runs, because whatever asks step() during the frame reads it from
    // here.
    _d->step = dt;
    run_frame();
}

void EffectManager::run_frame()
{
    // Read once, so all instances of the frame are measured against the same time.
    const float now = game_time();
    // Finished instances go before the rest step: none runs a frame past its end.
    _d->stop_where([this, now](const PlayingEffect &p) { return p.instance->is_finished(*this, now); });
    for (PlayingEffect &playing : _d->playing) {
        _d->current_effect_name = playing.effect->name; // the actions' messages name it
        // The order matters: an action started now gets its first update in this same frame, and
        // one that has finished is gone before the update. If the last one goes here, the instance
        // itself stays listed until the next frame's finish check.
        playing.instance->start_due_actions(*this, now);
        playing.instance->remove_finished_actions(*this);
        playing.instance->update(*this);
    }
    // Runs even when nothing plays, and makes the tracker if there is none yet.
    water_tracker().update(*this, _d->step); // the frame's last turn
}

// The manager can be loaded again afterwards: the evaluator's variables, the id counter and the
// culling point are kept.
void EffectManager::clear()
{
    stop_all();
    if (_d->water_tracker != nullptr) // the samples name the water actions that go below
        _d->water_tracker->leave_all();
    _d->water_tracker.reset();
    _d->actions_by_name.clear();
    _d->shapes_by_name.clear();
    _d->effects_by_name.clear();
    _d->effect_index_by_name.clear();
    _d->effects.clear(); // they point at the actions and shapes
    _d->shapes.clear();
    _d->actions.clear();
}

int32_t EffectManager::effect_index(idstring name)
{
    auto found = _d->effect_index_by_name.find(name);
    return found != _d->effect_index_by_name.end() ? found->second : -1;
}

idstring EffectManager::effect_name(int32_t index)
{
    if (index < 0 || static_cast<size_t>(index) >= _d->effects.size())
        return idstring();
    return _d->effects[static_cast<size_t>(index)]->name;
}

// Asks each playing instance of the effect until one contains the point. Each call rewrites the
// shared variables, so they are left holding the last asked instance's values.
bool EffectManager::in_effect(idstring name, const Vector3 &point)
{
    const Effect *effect = find_effect(name);
    for (PlayingEffect &playing : _d->playing)
        if (effect != nullptr && playing.effect == effect && playing.instance->contains_point(*this, point))
            return true;
    return false;
}

bool EffectManager::in_effect(int32_t id, const Vector3 &point)
{
    for (PlayingEffect &playing : _d->playing)
        if (playing.id == id && playing.instance->contains_point(*this, point))
            return true;
    return false;
}

// Goes to the oldest playing instance of the effect alone, where in_effect() asks them all. The
// answer is 0 results when none plays.
int EffectManager::command(idstring name, idstring command, lua_State *L, int first, int last)
{
    PlayingEffect *playing = _d->first_of(find_effect(name));
    return playing != nullptr ? playing->instance->run_command(*this, command, L, first, last) : 0;
}

int EffectManager::command(int32_t id, idstring command, lua_State *L, int first, int last)
{
    PlayingEffect *playing = _d->first_with(id);
    return playing != nullptr ? playing->instance->run_command(*this, command, L, first, last) : 0;
}

void EffectManager::set_point_of_culling(const Vector3 &point)
{
    _d->culling_point = point;
    // A separate flag marks the point as set, so (0, 0, 0) is a usable point and unsetting needs
    // no special value.
    _d->culling_point_set = true;
}

bool EffectManager::point_of_culling_set() const { return _d->culling_point_set; }

void EffectManager::unset_point_of_culling() { _d->culling_point_set = false; }

Vector3 EffectManager::point_of_culling()
{
    if (_d->culling_point_set)
        return _d->culling_point;
    const std::function<Vector3()> &reader = camera_position_reader();
    return reader ? reader() : Vector3();
}

// The one place that writes to the evaluator's variables after construction. The number indexes
// the array directly, so it must be 0 to 21.
void EffectManager::set_variable(int32_t number, const Vector3 &value)
{
    VKO_ASSERT(number >= 0 && number < NUM_VARIABLES, "[PhysicEffectManager] no variable " << number);
    _d->evaluator.value(_d->variables[static_cast<size_t>(number)]) = value;
}

// The value fills all three components, so an expression reads the same number whichever one it
// takes: 80 becomes (80, 80, 80).
void EffectManager::set_variable_scalar(int32_t number, float value)
{
    set_variable(number, Vector3(value, value, value));
}

Expression &EffectManager::evaluator() { return _d->evaluator; }

// Compiled by the evaluator that holds the variables, the same one that evaluator() hands out to
// run the program.
void EffectManager::compile(const std::string &text, ExpressionProgram &program)
{
    _d->evaluator.compile(text, program);
}

World *EffectManager::world() const { return _d->world; }

const std::vector<PlayingEffect> &EffectManager::playing() const { return _d->playing; }

// The manager keeps ownership; the pointer is good until the instance is stopped, finishes or is
// cleared.
EffectInstance *EffectManager::instance(int32_t id) const
{
    PlayingEffect *playing = _d->first_with(id);
    return playing != nullptr ? playing->instance.get() : nullptr;
}

// Keeps the name of the last instance stepped after the frame ends, and is not reset by clear().
idstring EffectManager::current_effect_name() const { return _d->current_effect_name; }

// The reference holds until clear() drops the tracker; the next call then makes a new one.
WaterTracker &EffectManager::water_tracker()
{
    if (_d->water_tracker == nullptr)
        _d->water_tracker = std::make_unique<WaterTracker>();
    return *_d->water_tracker;
}

float EffectManager::step() const { return _d->step; }

} // namespace PhysicsEffects
} // namespace vko
