#pragma once

// A scene's script GUI: the workspaces that scripts draw into, updated and
// drawn with their scene. Scripts see it as "Gui"; the scene owns it.

#include "veskox/script/scriptclass.h"

#include <cstdint>

namespace ps3_name_collision {
class SceneManager;
}

namespace gui {
class Gui;
}

namespace vko {
VKO_SCRIPT_CLASS(gui::Gui, "Gui", NoScriptBase);
}

namespace gui {

class Gui : public vko::ScriptReferenceBase, public vko::ScriptReference<Gui> {
public:
    static constexpr uint32_t TYPE_ID = 0x20BF0878;
    VKO_SCRIPT_OBJECT(Gui, push_cached_handle)

    explicit Gui(ps3_name_collision::SceneManager &owner) : _owner(owner) {}
    Gui(const Gui &) = delete;
    Gui &operator=(const Gui &) = delete;

    ps3_name_collision::SceneManager &owner() const { return _owner; }
    // The workspaces come with the GUI's own step; until then there is
    // nothing to update, draw or remove.
    void update() {}
    void render() {}
    // Removes every workspace.
    void clear() {}

private:
    ps3_name_collision::SceneManager &_owner;
};

} // namespace gui
