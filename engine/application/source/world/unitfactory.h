#pragma once

// Makes the units of the types the unit database knows, and keeps what a
// type needs loaded before its first spawn. The unit manager owns it.

#include "veskox/collections/symboltable.h"
#include "veskox/math/quaternion.h"
#include "veskox/math/vector3.h"
#include "world/scenemodelloader.h"

#include <map>
#include <memory>
#include <set>
#include <string>

namespace ps3_name_collision {
class SceneModel;
}
namespace unit_database {
class UnitData;
}

namespace vko {

class Unit;

class UnitFactory {
public:
    UnitFactory();
    ~UnitFactory();
    UnitFactory(const UnitFactory &) = delete;
    UnitFactory &operator=(const UnitFactory &) = delete;

    // Reads the type's object file, with the type as its owner and its
    // textures prepared; an object file taken in already, or a type the
    // database does not know, changes nothing. A file that fails its checks
    // (the unit file's model name, the object file) raises a DataError
    // naming it.
    void preload(idstring type);
    // The type whose object file is loaded under that name, or the empty
    // name when it is not loaded.
    idstring object_file_owner(const std::string &object_file) const;
    // Lets go of the type's object file; nothing when it was not loaded,
    // and the loader keeps it while scene models use it.
    void release(idstring type);
    // What the World's unload runs once its units are deleted and deferred
    // deletions flushed: the loader keeps the preloaded object files, those
    // of models still waiting for deletion and what they need, and the atom
    // batchers keep only those of the model files left.
    void purge_unloaded();

    // The effects that the spawners of the loaded object files name.
    std::set<idstring> collect_spawner_effects() const;

    SceneModelLoader &loader() { return _loader; }
    const SceneModelLoader &loader() const { return _loader; }

    // A new unit of the type at the pose with the scene model of its object
    // file (an empty one for a type naming none), not yet in any manager.
    // Null for a type the database does not know, and for one whose model
    // cannot be built (logged by the loader). A DataError of its files
    // (object file, model, animations its machine plays first) leaves the
    // call with nothing of the unit left.
    std::unique_ptr<Unit> spawn(idstring type, const Vector3 &position, const GQuat &rotation);

    // The database's type of the name, or null.
    static const unit_database::UnitData *data(idstring type);

private:
    // Null when the loader cannot build it.
    std::unique_ptr<ps3_name_collision::SceneModel> make_model(idstring type, const unit_database::UnitData &data,
                                                               const Vector3 &position, const GQuat &rotation);

    // Object file to the type it was loaded for.
    std::map<std::string, idstring> _object_files;
    SceneModelLoader _loader;
};

} // namespace vko
