/*
 * Draws chosen units a second time by submitting copies of their models' atoms that carry other
 * materials. Adding a unit turns a configuration and the current name filter into an entry, which
 * fixes its objects and materials there and then, so later changes to either do not reach it. When
 * rendered, an entry copies a model's atoms the first time it meets that model and reuses the
 * copies afterwards. The script functions at the end read argument lists of varying length.
 */
#include "world/unithighlighter.h"

#include "render/lodrenderable.h"
#include "scene/scenemodel.h"
#include "world/unit.h"

#include "veskox/device/geometryproducer.h"
#include "veskox/device/renderdevice.h"
#include "veskox/scene/bones.h"
#include "veskox/script/garbagecollector.h"
#include "veskox/utility/error.h"
#include "veskox/utility/path.h"

#include <algorithm>
#include <set>

#include "lua.h"

namespace vko {

namespace {

// Both constants go into the error text, which begins unithighlighter:46 for an unknown
// configuration. The number belongs to that text and does not follow where the check stands here.
constexpr const char *SOURCE = "unithighlighter";
constexpr int UNKNOWN_CONFIG_LINE = 46;
// The channel whose type tells a skinned atom's material.
constexpr uint32_t BONE_WEIGHTS = 17;

// An empty pattern list matches nothing, so without a filter no plain model takes part.
bool matches_any(idstring name, const std::vector<idstring> &patterns)
{
    return std::any_of(patterns.begin(), patterns.end(),
                       [&](idstring pattern) { return wildcard_match(name.s(), pattern.s()); });
}

} // namespace

UnitHighlighter::UnitHighlighter(CullingManager &culling_manager) : _culling_manager(culling_manager) {}

UnitHighlighter::~UnitHighlighter()
{
    for (Unit *entry : _entries)
        delete entry;
}

// The configuration is looked up before the unit is checked, so an unknown name raises even for a
// null unit. The code below counts on the raise not returning, since it dereferences config.
void UnitHighlighter::add_unit(vko::Unit *unit, idstring config_name)
{
    auto config = std::find_if(_configs.begin(), _configs.end(), [&](const Config &c) { return c.name == config_name; });
    if (config == _configs.end())
        raise_argument_error(SOURCE, UNKNOWN_CONFIG_LINE, "it != end",
                             "[UnitHighlighter] Could not find config named: " + std::string(config_name.c_str()));
    if (unit == nullptr)
        raise_argument_error(SOURCE, 0, "unit", "[UnitHighlighter] No unit given");
    if (std::any_of(_entries.begin(), _entries.end(), [&](const Unit *e) { return &e->unit() == unit; })) // the first config holds
        return;
    _entries.push_back(new Unit(*unit, *config, _name_filter, _culling_manager));
}

void UnitHighlighter::remove_unit(vko::Unit *unit)
{
    auto found = std::find_if(_entries.begin(), _entries.end(), [&](const Unit *e) { return &e->unit() == unit; });
    if (found == _entries.end())
        return;
    GarbageCollector::collect(*found); // the renderer may still hold it this frame
    *found = _entries.back();
    // Removing a from a, b, c leaves c, b. If the removed entry is itself the last, the line above
    // assigns it to itself and this drops it.
    _entries.pop_back();
}

UnitHighlighter::Unit::Unit(vko::Unit &unit, const Config &config, const std::vector<idstring> &name_filter,
                            CullingManager &culling_manager)
    : _unit(unit), _culling_group(culling_manager.create_group(nullptr, 1, true, nullptr, nullptr))
{
    // Joined before the model is checked: a unit without a scene model still has an entry, with no
    // objects to draw.
    _culling_group->add(this);
    ps3_name_collision::SceneModel *scene_model = unit.scene_model();
    if (scene_model == nullptr)
        return;
    // The steps are gathered in a pass of their own because a step's model may stand before its
    // level-of-detail object in the scene model.
    std::set<const Renderable *> detail_levels;
    for (size_t i = 0; i < scene_model->object_count(); ++i)
        if (auto *lod = dynamic_cast<LodRenderable *>(scene_model->object_at(i)))
            for (const LodRenderable::Step &step : lod->steps())
                detail_levels.insert(step.object);
    for (size_t i = 0; i < scene_model->object_count(); ++i) {
        Object3D *object = scene_model->object_at(i);
        if (auto *lod = dynamic_cast<LodRenderable *>(object)) {
            _objects.push_back(lod); // whatever its name
        } else if (auto *model = dynamic_cast<Model *>(object)) {
            // Steps are highlighted through their renderable, which shows only the current one.
            if (detail_levels.count(model) == 0 && matches_any(model->name(), name_filter))
                _objects.push_back(model);
        }
    }
    for (size_t i = 0; i < MATERIALS; ++i)
        if (i < 2 || !config.materials[i].s().empty()) // the first two are always asked for, named or not
            _materials[i] = scene_model->material(config.materials[i]);
}

const std::vector<RenderAtomRecord> *UnitHighlighter::Unit::highlight_atoms(const Model *model) const
{
    for (const auto &[owner, atoms] : _highlight_atoms)
        if (owner == model)
            return &atoms.atoms;
    return nullptr;
}

// Instancing decides first, then the lack of bones; a skinned atom goes by the type of its weight
// channel. The result is null when no producer has such a channel of two to four floats, or when
// the configuration left that material empty.
Material *UnitHighlighter::Unit::choose_material(Model &model, const RenderAtomRecord &atom) const
{
    if (model.is_instanced())
        return _materials[4];
    if (model.bones == nullptr)
        return _materials[0];
    Material *chosen = nullptr;
    std::vector<ChannelDescriptor> channels;
    // The loop does not stop at a match: with several fitting producers the last one decides.
    for (GeometryProducer *producer : atom.geometry_producers) {
        uint32_t vertex_count = 0;
        producer->declaration(channels, vertex_count);
        auto weights = std::find_if(channels.begin(), channels.end(),
                                    [](const ChannelDescriptor &c) { return c.semantic == BONE_WEIGHTS; });
        if (weights != channels.end() && weights->type >= CT_FLOAT2 && weights->type <= CT_FLOAT4)
            chosen = _materials[weights->type - 1]; // float2 to float4: materials 2 to 4
    }
    return chosen;
}

UnitHighlighter::Unit::HighlightAtoms UnitHighlighter::Unit::build_highlight_atoms(Model &model) const
{
    HighlightAtoms built;
    built.atoms = model.atoms();
    for (size_t i = 0; i < built.atoms.size(); ++i) {
        RenderAtomRecord &atom = built.atoms[i];
        Material *material = choose_material(model, atom);
        auto parameters = i < model.shader_parameters().size()
                              ? std::make_unique<Model::ShaderParameters>(model.shader_parameters()[i])
                              : std::make_unique<Model::ShaderParameters>(&model);
        parameters->set_material(material);
        // The atom holds a bare pointer into built.parameters. The parameters live on the heap, so
        // moving the vector or the whole result leaves the pointer good, but both must be kept
        // together.
        atom.shader_parameters = parameters.get();
        atom.render_template = material != nullptr ? material->render_template() : nullptr;
        atom.name = idstring("Highlight::" + atom.name.s());
        built.parameters.push_back(std::move(parameters));
    }
    return built;
}

void UnitHighlighter::Unit::render(RenderDevice *device)
{
    for (RenderableObject3D *object : _objects) {
        if (!object->visible())
            continue;
        Model *model = nullptr;
        if (auto *lod = dynamic_cast<LodRenderable *>(object))
            model = lod->current_step() != nullptr ? dynamic_cast<Model *>(lod->current_step()->object) : nullptr;
        else
            model = static_cast<Model *>(object);
        if (model == nullptr)
            continue;
        if (model->bones != nullptr) // the copy atoms draw the skin as it stands now
            model->bones->update_skin_matrices();
        const std::vector<RenderAtomRecord> *atoms = highlight_atoms(model);
        // The cache goes by model, so a level-of-detail object gets a set for each step it has
        // shown. The pointer is taken after the insertion, which may move the earlier sets.
        if (atoms == nullptr) {
            _highlight_atoms.emplace_back(model, build_highlight_atoms(*model));
            atoms = &_highlight_atoms.back().second.atoms;
        }
        for (const RenderAtomRecord &atom : *atoms)
            device->render_atom(atom);
    }
}

namespace {

// Anything but a string is the empty name.
idstring name_at(lua_State *L, int index) { return script::Arg<idstring>::read(L, index); }

// add_config(name, material1, material2[, material3[, material4[, material5]]])
int script_add_config(lua_State *L, UnitHighlighter &highlighter)
{
    // The object itself is argument 1 and is not counted. For ('a', 'm1', 'm2', nil, 'm4') given
    // is 5: material 3 is read as the empty name, material 4 from index 6, and material 5, which
    // needs 6, is not read.
    const int given = lua_gettop(L) - 1;
    UnitHighlighter::Config config;
    config.name = name_at(L, 2);
    for (int i = 0; i < int(UnitHighlighter::MATERIALS); ++i)
        if (i < 2 || given >= i + 2) // material n is read only when n + 1 arguments are given
            config.materials[size_t(i)] = name_at(L, 3 + i);
    highlighter.add_config(config);
    return 0;
}

// set_name_filter(pattern, ...)
int script_set_name_filter(lua_State *L, UnitHighlighter &highlighter)
{
    // The new list replaces the old one whole; a call without patterns empties the filter.
    std::vector<idstring> patterns;
    for (int i = 2; i <= lua_gettop(L); ++i)
        patterns.push_back(name_at(L, i));
    highlighter.set_name_filter(std::move(patterns));
    return 0;
}

} // namespace

void ScriptBinding<UnitHighlighter>::methods(ScriptMethods<UnitHighlighter> &m)
{
    // add_config(name, material1, material2[, material3[, material4[, material5]]])
    m.custom<&script_add_config>("add_config");
    // add_unit(unit, config name)
    m.method<&UnitHighlighter::add_unit>("add_unit");
    // remove_unit(unit)
    m.method<&UnitHighlighter::remove_unit>("remove_unit");
    // set_name_filter(pattern, ...)
    m.custom<&script_set_name_filter>("set_name_filter");
}

} // namespace vko
