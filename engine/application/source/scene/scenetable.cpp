/*
 * Builds the scene table from the configuration file and keeps the scenes it makes alive. `setup`
 * first enters the world's manager, which the table does not own, then walks the file's elements.
 * For each stand-alone scene it makes a manager, stores it in `_objects`, points the entry at it
 * and lets `Scene::load` read the settings. Entries hold plain pointers into `_objects`, so the
 * two are cleared together.
 */
#include "scene/scenetable.h"

#include "scene/layermanager.h"
#include "scene/scenemanager.h"
#include "scene/underlay.h"

#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"
#include "veskox/xml/xmldocument.h"
#include "veskox/xml/xmlnode.h"

namespace vko {

namespace {

// The place the scene-element check reports, as the game's tools know it.
constexpr const char *SCENE_CHECK_SOURCE = "scene";
constexpr int SCENE_CHECK_LINE = 40;

} // namespace

// Flags are parsed only when their parameter is present, so loading over a filled entry keeps the
// earlier values.
void SceneTable::Scene::load(const XMLNode &node)
{
    const XMLText *layer = node.find_parameter(idstring("layer_setup"));
    if (layer == nullptr) {
        raise_assertion(SCENE_CHECK_SOURCE, SCENE_CHECK_LINE, "node.has_parameter(ID(layer_setup))",
                        "Scene is lacking layer setup tag. (" + node.file() + "(" + std::to_string(node.line()) +
                            "))");
    }
    layer_setup = node.parameter_idstring(idstring("layer_setup"), idstring());
    node.read_bool(loading_scene, idstring("loading_scene"));
    if (node.has_parameter(idstring("pre_clear_flags")))
        pre_clear_flags = LayerManager::parse_clear_flags(node.parameter_or(idstring("pre_clear_flags"), ""));
    if (node.has_parameter(idstring("post_clear_flags")))
        post_clear_flags = LayerManager::parse_clear_flags(node.parameter_or(idstring("post_clear_flags"), ""));
}

SceneTable::SceneTable() { publish_instance(); }

SceneTable::~SceneTable() = default;

void SceneTable::setup(const std::string &file, ps3_name_collision::SceneManager *world,
                       const std::string &textures_path)
{
    // Reset before the file is read, so that "World" has its manager and default settings even if
    // the file has no "world" element.
    Scene &world_scene = _scenes[idstring("World")];
    world_scene = Scene();
    world_scene.scene_manager = world;

    XMLDocument document;
    document.parse_from_file(file, 0);
    if (document.name() != idstring("scenes"))
        throw ErrorWithCStack("[Application::setup_scenes] Failed loading scene config file!");
    for (XMLNode *node : document.children(XMLNode::ELEMENT)) {
        if (node->name() == idstring("world")) {
            _scenes[idstring("World")].load(*node);
            continue;
        }
        // Elements of another kind, or without a name or type, are passed over silently. An
        // unknown type, in contrast, raises.
        if (node->name() != idstring("scene") || !node->has_parameter(idstring("name")) ||
            !node->has_parameter(idstring("type")))
            continue;
        const std::string name = node->parameter_or(idstring("name"), "");
        const idstring type = node->parameter_idstring(idstring("type"), idstring());
        std::unique_ptr<ps3_name_collision::SceneManager> object;
        // The name is appended directly, so `textures_path` has to end in its own separator:
        // "gui\" and "menu" give "gui\menu\".
        if (type == idstring("scene"))
            object = std::make_unique<ps3_name_collision::SceneManager>(textures_path + name + "\\", false);
        else if (type == idstring("underlay"))
            object = std::make_unique<Underlay>(textures_path + name + "\\");
        else  // every user of the table expects a scene object
            throw ErrorWithCStack("[Application::setup_scenes] Unknown scene type: " + std::string(type.c_str()));
        // A name that occurs again starts from a blank entry and takes nothing over from the
        // earlier element.
        Scene &scene = _scenes[idstring(name.c_str())];
        scene = Scene();
        scene.scene_manager = object.get();
        // Ownership passes to the table before `load`, which raises when the layer setup is
        // missing; the entry's pointer is then still good.
        _objects.push_back(std::move(object));
        scene.load(*node);
    }
}

void SceneTable::set_layer_setup(idstring scene, idstring layer_setup)
{
    auto found = _scenes.find(scene);
    if (found == _scenes.end()) {
        ERR << "[Application::set_scene_layer_config] Could not find scene: " << scene.c_str() << std::endl;
        return;
    }
    found->second.layer_setup = layer_setup;
}

void SceneTable::clear()
{
    // Entries go first, since they point at the objects destroyed next.
    _scenes.clear();
    _objects.clear();
}

} // namespace vko
