#pragma once

// The vehicle part of a scene model's build: made after the bodies from the
// object data's description, owned by the model and updated in its list.

#include <string>

namespace ps3_name_collision {
class SceneModel;
}

namespace vko {

class VehicleInfo;

// False, with an ERR line naming the object file and the reason, when the
// description cannot make a vehicle (the model must not be used then);
// true when it made one or there is no description.
bool add_vehicle(ps3_name_collision::SceneModel &model, const VehicleInfo *info, const std::string &object_file);

} // namespace vko
