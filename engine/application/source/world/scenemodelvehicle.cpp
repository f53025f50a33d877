/*
 * Builds a model's vehicle from its description and hands it to the model. A small adapter answers
 * the vehicle's lookups by name from the model's own bodies and objects. A description that is
 * refused up front, or that throws ErrorWithCStack during the build, ends in one error line and
 * false.
 */
#include "world/scenemodelvehicle.h"

#include "physics/vehicle.h"
#include "scene/scenemodel.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"

#include "platform/files.h"

namespace vko {

namespace {

// The model as its vehicle sees it.
class ModelParts final : public VehicleModel {
public:
    explicit ModelParts(const ps3_name_collision::SceneModel &model) : _model(model) {}
    ps3_name_collision::Body *body(idstring name) const override { return _model.body(name); }
    // The cast makes a negative index reach object_at as a huge value.
    Object3D *object(idstring name) const override { return _model.object_at(size_t(_model.object_index(name))); }

private:
    const ps3_name_collision::SceneModel &_model;
};

void refuse(const std::string &object_file, const std::string &reason)
{
    ERR << "[SceneModelLoader] No vehicle for " << platform::shown_path(object_file) << ": " << reason << std::endl;
}

} // namespace

bool add_vehicle(ps3_name_collision::SceneModel &model, const VehicleInfo *info, const std::string &object_file)
{
    if (info == nullptr) // no vehicle asked for is no failure
        return true;
    if (const std::string refusal = info->refusal(); !refusal.empty()) {
        refuse(object_file, refusal);
        return false;
    }
    try {
        // The adapter is a temporary that dies with this statement, so the vehicle must not keep a
        // reference to it.
        std::unique_ptr<Vehicle> vehicle = Vehicle::create(*info, ModelParts(model));
        // Must come before the move, which leaves this pointer null; the move changes the owner,
        // not the vehicle's address.
        model.add_to_update_list(*vehicle);
        model.set_vehicle(std::move(vehicle));
    } catch (const ErrorWithCStack &error) { // bad vehicle data fails this model, not the server
        refuse(object_file, error.what());
        return false;
    }
    return true;
}

} // namespace vko
