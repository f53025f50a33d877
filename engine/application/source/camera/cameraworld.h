#pragma once

// What camera controllers ask of the World their targets stand in: the
// World publishes itself as this side, so that camera code never includes
// the world above it. The kinds that follow units or cast rays against the
// level reach the World through here.

#include "veskox/utility/singleton.h"

namespace target_camera {

class CameraWorld : public vko::Singleton<CameraWorld> {};

} // namespace target_camera
