#pragma once

// Where units get what their scene models are made of: the object files of
// unit types (read once into shared, read-only object data) and the model
// files they name (loaded once per file and material configuration). The
// unit factory owns one loader; everything runs on the main thread. Scene
// models see the loader and its object data as their SceneModelSource.
//
// A model file stays while any cached object data names it (a count per
// naming data), so releasing one object file never pulls the objects from
// under another that shares its model file.

#include "scene/scenemodelsource.h"
#include "veskox/math/matrix4.h"
#include "veskox/collections/symboltable.h"
#include "veskox/persistent/clonemanager.h"

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace ps3_name_collision {
class SceneModel;
}

namespace vko {

class GQuat;
class MaterialManager;
class Node;
class Object3D;
class ObjectDatabase;
class PersistentObject;
class PhysicsScene;
class Texture;
struct Vector3;

class SceneModelLoader : public SceneModelSource {
public:
    // Holders of a cached entry: live scene models for object data, naming
    // object data for a model file.
    struct RefCnt {
        int32_t reference_count = 0;
    };
    struct DynamicObjectData;
    struct VkoDatabase;
    using ObjectMap = std::map<idstring, PersistentObject *>;

    SceneModelLoader();
    // Clears the clones, then a forced purge of everything.
    ~SceneModelLoader() override;
    SceneModelLoader(const SceneModelLoader &) = delete;
    SceneModelLoader &operator=(const SceneModelLoader &) = delete;

    // Reads the object file into the cache (an entry of the name is
    // replaced); null, with nothing cached, when it cannot be read. A file
    // that fails a check raises a DataError naming it, caching nothing.
    DynamicObjectData *read_object_file(const std::string &name, bool prepare, idstring owner);
    // The cached or newly loaded model file of the data's file and
    // configuration; null (WRN) when it cannot be opened.
    VkoDatabase *open_model_file(const DynamicObjectData &data, bool prepare, idstring owner);

    // A scene model of the object file at the placement, its bodies in the
    // scene, named for its owner (the unit type) in messages; the owner
    // idstring goes to a first read of the file. Raises an ArgumentError
    // "Invalid placement" for a position or rotation that is not finite or
    // "Physics scene is null" for bodies without a scene, a DataError naming
    // the object file for what the data lacks (an effect spawner's object),
    // each after giving back what it made; null, logged, when a file cannot
    // be read.
    std::unique_ptr<ps3_name_collision::SceneModel> get_model(PhysicsScene *scene, const std::string &object_file,
                                                              const Vector3 &position, const GQuat &rotation,
                                                              idstring name, idstring owner);

    // Reads the object file unless it is cached, and loads the animation
    // set it names; a file that cannot be read is logged, one that fails
    // its checks raises a DataError.
    void preload(const std::string &name, bool prepare, idstring owner);
    // Applies a further configuration to the object file's model file once.
    void preload_material_config(const std::string &name, idstring configuration);
    // The elements the reader kept; reads the file first when needed. Null
    // when it cannot be read.
    const Node *object_node(const std::string &name);
    // Raises for a file that is not cached.
    idstring animation_set_name(const std::string &name) const;
    // Empty for a file that is not cached.
    idstring material_config(const std::string &name) const;
    // Where a cached object file lies in the data tree, as its errors name
    // it; the name itself for one that is not cached.
    std::string data_tree_path(const std::string &name) const;
    std::set<idstring> collect_spawner_effects(const std::string &name) const;
    // The object databases of the cached model files of those object files.
    std::set<ObjectDatabase *> collect_model_databases(const std::set<std::string> &names) const;

    // Drops an unused object file, and its model file when nothing else
    // names it; anything else is left as it is.
    void release(const std::string &name);
    // Drops every object file not kept (in the set, or in use unless
    // forced) and every model file no kept object file names.
    void purge(const std::set<std::string> &keep, bool force);
    // Clears the clones, then a forced purge.
    void purge_all(const std::set<std::string> &keep);
    // What the World's unload runs: an unforced purge, which leaves a model
    // still waiting for deferred deletion its data and its model file; the
    // clone ids start again only when no model holds clones.
    void purge_unused(const std::set<std::string> &keep);
    // The object files that live scene models were built from.
    std::set<std::string> in_use() const;
    void release_model(ps3_name_collision::SceneModel *model) override;

    // A light's projection texture by name: the loader's table first, else
    // the texture cache's (preparation and type passed on), kept on success
    // and given back when the loader goes.
    Texture *projection_texture(idstring name, bool prepare, int32_t type);

    CloneManager &clone_manager() { return _clone_manager; }
    const std::map<std::string, std::unique_ptr<DynamicObjectData>> &object_cache() const { return _object_cache; }
    const std::map<std::string, std::unique_ptr<VkoDatabase>> &vesko_cache() const { return _vesko_cache; }

    // Where the model file of a file and configuration is cached.
    static std::string model_file_key(const std::string &file, idstring materials);

    // Registers the orientation object with the model file; raises when an
    // object registered before has vanished from it.
    static void register_orientation(VkoDatabase &model_file, idstring orientation, const std::string &object_file);

private:
    friend class ObjectFileReader;
    struct Build;

    // The object data, its count raised, and its model file, with the
    // file's author values copied; null, logged, when either cannot be had
    // (the count as it was).
    DynamicObjectData *hold_object_data(const std::string &object_file, idstring owner, VkoDatabase *&file);
    // The bodies of the data's database in the scene at the matrix, each
    // following its root object's clone, then the physics separator.
    static void create_physics(PhysicsScene *scene, ps3_name_collision::SceneModel &model, const Matrix4 &m);

    DynamicObjectData *cached(const std::string &name) const;
    // The object data goes; its model file loses one naming data.
    void erase_object_data(std::map<std::string, std::unique_ptr<DynamicObjectData>>::iterator it);
    void erase_model_file(std::map<std::string, std::unique_ptr<VkoDatabase>>::iterator it);

    std::map<std::string, std::unique_ptr<DynamicObjectData>> _object_cache;
    CloneManager _clone_manager;
    std::map<std::string, std::unique_ptr<VkoDatabase>> _vesko_cache;
    const ObjectMap *_current_object_map = nullptr; // only during a read
    std::map<idstring, Texture *> _projection_textures;
};

} // namespace vko
