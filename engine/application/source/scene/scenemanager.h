#pragma once

// A scene: a set of objects drawn and updated together, with its textures
// under a directory of its own. The World is one; the Application makes
// further ones (stand-alone scenes, underlays) from the scene configuration
// and publishes each to scripts under its scene name.

#include "veskox/script/scriptclass.h"

#include <cstdint>
#include <string>

namespace vko {
class Object3D;
}

namespace ps3_name_collision {
class SceneManager;
}

namespace vko {
VKO_SCRIPT_CLASS(ps3_name_collision::SceneManager, "SceneManager", NoScriptBase);
}

namespace ps3_name_collision {

class SceneManager : public vko::ScriptReferenceBase, public vko::ScriptReference<SceneManager> {
public:
    static constexpr uint32_t TYPE_ID = 0x944A990D;
    VKO_SCRIPT_OBJECT(SceneManager, push_cached_handle)

    explicit SceneManager(const std::string &texture_directory) : _texture_directory(texture_directory) {}
    SceneManager(const SceneManager &) = delete;
    SceneManager &operator=(const SceneManager &) = delete;

    const std::string &texture_directory() const { return _texture_directory; }

    // Called once, after the Application has made every service.
    virtual void post_init() {}
    virtual void update(float) {}
    // Empties the scene when a program starts.
    virtual void clear() {}
    // The scene object of that name; null when there is none.
    virtual vko::Object3D *get_object(vko::idstring name) const { (void)name; return nullptr; }

private:
    std::string _texture_directory;
};

} // namespace ps3_name_collision
