#include "world/unitfactory.h"

#include "scene/scenemodel.h"
#include "world/unit.h"
#include "world/unitdata.h"
#include "world/unitdatabase.h"

namespace vko {

UnitFactory::UnitFactory() = default;

UnitFactory::~UnitFactory() = default;

void UnitFactory::preload(idstring type)
{
    const UnitDatabase *database = UnitDatabase::instance();
    const unit_database::UnitData *data = database != nullptr ? database->unit_data(type) : nullptr;
    if (data != nullptr)
        _object_files.emplace(data->model(), type); // a file loaded for another type stays its
}

idstring UnitFactory::object_file_owner(const std::string &object_file) const
{
    const auto found = _object_files.find(object_file);
    return found != _object_files.end() ? found->second : idstring();
}

void UnitFactory::release(idstring type)
{
    const UnitDatabase *database = UnitDatabase::instance();
    const unit_database::UnitData *data = database != nullptr ? database->unit_data(type) : nullptr;
    if (data != nullptr)
        _object_files.erase(data->model());
}

std::unique_ptr<Unit> UnitFactory::spawn(const unit_database::UnitData &data, const Vector3 &position,
                                         const GQuat &rotation)
{
    auto unit = std::make_unique<Unit>(&data, data.name(), data.slot(), make_model(data, position, rotation));
    unit->set_local_rotation(rotation);
    unit->set_local_position(position);
    return unit;
}

// Until object files are read, every type's model is an empty one.
std::unique_ptr<ps3_name_collision::SceneModel> UnitFactory::make_model(const unit_database::UnitData &,
                                                                       const Vector3 &, const GQuat &)
{
    return std::make_unique<ps3_name_collision::SceneModel>();
}

} // namespace vko
