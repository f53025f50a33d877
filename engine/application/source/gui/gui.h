#pragma once

// A scene's script GUI: the workspaces that scripts draw into, updated and
// drawn with their scene.

namespace ps3_name_collision {
class SceneManager;
}

namespace gui {

class Gui {
public:
    explicit Gui(ps3_name_collision::SceneManager &owner) : _owner(owner) {}
    Gui(const Gui &) = delete;
    Gui &operator=(const Gui &) = delete;

    ps3_name_collision::SceneManager &owner() const { return _owner; }
    void update() {}
    void render() {}
    // Removes every workspace.
    void clear() {}

private:
    ps3_name_collision::SceneManager &_owner;
};

} // namespace gui
