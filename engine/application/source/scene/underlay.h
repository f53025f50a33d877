#pragma once

// A background scene drawn behind the World, seen through a reference
// camera of its own that follows the main camera's turn, lens and height
// and keeps its own x and y.

#include "scene/scenemanager.h"

namespace vko {

class Camera;
class Underlay;
VKO_SCRIPT_CLASS(Underlay, "Underlay", ps3_name_collision::SceneManager);

class Underlay : public ps3_name_collision::SceneManager, public ScriptReference<Underlay> {
public:
    static constexpr uint32_t TYPE_ID = 0xA086C083;
    VKO_SCRIPT_OBJECT(Underlay, push_cached_handle)

    // Owns its drawers.
    explicit Underlay(const std::string &name) : SceneManager(name, false) {}

    // The scene's load; the last camera among the animatables becomes the
    // reference camera.
    void load(const std::string &path) override;
    void set_reference_camera(Camera *camera);
    Camera *reference_camera() const;
};

} // namespace vko
