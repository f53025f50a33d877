#pragma once

// A scene: a set of objects drawn and updated together, with its textures
// under a directory of its own. The World is one; the Application makes
// further ones (stand-alone scenes, underlays) from the scene configuration.

#include <string>

namespace ps3_name_collision {

class SceneManager {
public:
    explicit SceneManager(const std::string &texture_directory) : _texture_directory(texture_directory) {}
    virtual ~SceneManager() = default;
    SceneManager(const SceneManager &) = delete;
    SceneManager &operator=(const SceneManager &) = delete;

    const std::string &texture_directory() const { return _texture_directory; }

    // Called once, after the Application has made every service.
    virtual void post_init() {}
    virtual void update(float) {}
    // Empties the scene when a program starts.
    virtual void clear() {}

private:
    std::string _texture_directory;
};

} // namespace ps3_name_collision
