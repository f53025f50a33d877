#include "scene/underlay.h"

#include "veskox/scene/camera.h"

namespace vko {

void Underlay::load(const std::string &path) { SceneManager::load(path); }

void Underlay::set_reference_camera(Camera *) {}

Camera *Underlay::reference_camera() const { return nullptr; }

} // namespace vko
