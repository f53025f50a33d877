#pragma once

// The scene table: every scene the Application updates and draws, by name.
// "World" is the World's own scene; the scene configuration file adds
// stand-alone scenes and underlays, which the table owns. The loading
// environment and the script viewports find their scenes here.

#include "veskox/collections/symboltable.h"
#include "veskox/utility/singleton.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace ps3_name_collision {
class SceneManager;
}

namespace vko {

class XMLNode;

class SceneTable : public Singleton<SceneTable> {
public:
    // One entry of the table.
    struct Scene {
        int32_t pre_clear_flags = 0;
        int32_t post_clear_flags = 0;
        ps3_name_collision::SceneManager *scene_manager = nullptr;
        idstring layer_setup;
        bool loading_scene = false;

        // Fills the entry from a "world" or "scene" element; values the
        // element does not give stay. "layer_setup" is required.
        void load(const XMLNode &node);
    };
    using Scenes = std::map<idstring, Scene>;

    SceneTable();
    ~SceneTable() override;

    // Reads the scene configuration file (a path of the virtual file
    // system): "World" is `world`, each further scene gets its textures
    // under `textures_path` and its name.
    void setup(const std::string &file, ps3_name_collision::SceneManager *world, const std::string &textures_path);
    // Changes the layer setup of an entry; an unknown scene is reported and
    // changes nothing.
    void set_layer_setup(idstring scene, idstring layer_setup);
    // Forgets the entries and destroys the scenes the table made.
    void clear();

    Scenes &scenes() { return _scenes; }
    const Scenes &scenes() const { return _scenes; }

private:
    Scenes _scenes;
    std::vector<std::unique_ptr<ps3_name_collision::SceneManager>> _objects;
};

} // namespace vko
