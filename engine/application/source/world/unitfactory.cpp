#include "world/unitfactory.h"

#include "particlesystem/effectmanager.h"
#include "particlesystem/effectworld.h"
#include "physics/vehicleinterface.h"
#include "scene/scenemodel.h"
#include "veskox/render/atombatchermanager.h"
#include "world/unit.h"
#include "world/unitdata.h"
#include "world/unitdatabase.h"
#include "world/unitmanager.h"
#include "world/world.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"

namespace vko {

namespace {

// Its bodies have actors once the unit holds the model. A chassis without
// one leaves the vehicle off: the unit spawns, the line says why.
void activate_vehicle(ps3_name_collision::SceneModel &model)
{
    if (VehicleInterface *vehicle = model.vehicle()) {
        try {
            vehicle->activate();
        } catch (const ErrorWithCStack &error) {
            ERR << error.what() << std::endl;
        }
    }
}

} // namespace

UnitFactory::UnitFactory() = default;

UnitFactory::~UnitFactory() = default;

const unit_database::UnitData *UnitFactory::data(idstring type)
{
    const UnitDatabase *database = UnitDatabase::instance();
    return database != nullptr ? database->unit_data(type) : nullptr;
}

void UnitFactory::preload(idstring type)
{
    const unit_database::UnitData *found = data(type);
    if (found == nullptr || found->model().empty()) // a type without an object file has nothing to read
        return;
    // Object files are looked up by name: one the symbol table cannot hold is the unit file's error.
    if (found->model().size() >= SymbolTable::BUFFER_SIZE)
        throw data_error_of(UnitDatabase::instance()->file_of(type),
                            "its model attribute of " + std::to_string(found->model().size()) +
                                " bytes is longer than a name can be (" +
                                std::to_string(SymbolTable::BUFFER_SIZE - 1) + ")");
    _object_files.emplace(found->model(), type); // a file loaded for another type stays its
    _loader.preload(found->model(), true, type);
    // The object file's spawners name their effects; a file read before loaded them then, unless they were
    // unloaded since.
    if (effects_tng::EffectWorld *world = effects_tng::EffectWorld::instance()) {
        for (idstring effect : _loader.collect_spawner_effects(found->model()))
            world->effect_manager().load(effect, false);
    }
}

idstring UnitFactory::object_file_owner(const std::string &object_file) const
{
    const auto found = _object_files.find(object_file);
    return found != _object_files.end() ? found->second : idstring();
}

void UnitFactory::release(idstring type)
{
    if (const unit_database::UnitData *found = data(type)) {
        _object_files.erase(found->model());
        _loader.release(found->model());
    }
}

void UnitFactory::purge_unloaded()
{
    std::set<std::string> kept = _loader.in_use(); // a model waiting for deferred deletion still draws from them
    for (const auto &[object_file, type] : _object_files)
        kept.insert(object_file);
    // The batchers go first: theirs are the model files' meshes.
    if (atombatcher::AtomBatcherManager *batchers = atombatcher::AtomBatcherManager::instance())
        batchers->purge(_loader.collect_model_databases(kept));
    _loader.purge_unused(kept);
}

std::set<idstring> UnitFactory::collect_spawner_effects() const
{
    std::set<idstring> effects;
    for (const auto &[object_file, type] : _object_files) {
        const std::set<idstring> named = _loader.collect_spawner_effects(object_file);
        effects.insert(named.begin(), named.end());
    }
    return effects;
}

std::unique_ptr<Unit> UnitFactory::spawn(idstring type, const Vector3 &position, const GQuat &rotation)
{
    const unit_database::UnitData *found = data(type);
    if (found == nullptr)
        return nullptr;
    preload(type);
    std::unique_ptr<ps3_name_collision::SceneModel> model = make_model(type, *found, position, rotation);
    if (model == nullptr)
        return nullptr;
    auto unit = std::make_unique<Unit>(found, type, found->slot(), nullptr);
    try {
        // Its bodies get their actors as it adopts them: what they cannot be made of is the object file's error.
        read_data_file(_loader.data_tree_path(found->model()), [&] { unit->set_scene_model(std::move(model)); });
        unit->scene_model()->set_search_unit(unit.get());
        unit->set_local_rotation(rotation);
        unit->set_local_position(position);
        unit->create_movers();
        unit->simulate_cloths();
        activate_vehicle(*unit->scene_model());
        unit->create_state_machine(); // its first state plays at once: a damaged animation raises here
    } catch (...) {
        UnitManager::discard(std::move(unit)); // a failed spawn leaves nothing made
        throw;
    }
    return unit;
}

std::unique_ptr<ps3_name_collision::SceneModel> UnitFactory::make_model(idstring type,
                                                                       const unit_database::UnitData &data,
                                                                       const Vector3 &position, const GQuat &rotation)
{
    if (data.model().empty()) // a type without an object file has nothing to build
        return std::make_unique<ps3_name_collision::SceneModel>();
    World *world = World::instance();
    return _loader.get_model(world != nullptr ? world->physics_scene() : nullptr, data.model(), position, rotation,
                             type, type);
}

} // namespace vko
