#pragma once

// What one object file says about a kind of scene model, read once and
// shared read-only by every scene model made from it: per-object settings,
// level-of-detail objects, groups, bodies, constraints and the descriptions
// of its parts, plus every element the reader did not know, for the unit
// code. Names in it are looked up in the model file when models are built;
// the models themselves read what they start from through the interface.

#include "world/scenemodelloader.h"

#include "particlesystem/effectspawnerdesc.h"
#include "physics/clothdesc.h"
#include "physics/vehicleinfo.h"
#include "render/decalmanager.h"
#include "render/morphtarget.h"
#include "scene/objectsettings.h"
#include "scene/ropedescription.h"
#include "scene/texturecache.h"
#include "veskox/scene/effectsurfaceparameters.h"
#include "veskox/config/node.h"
#include "veskox/math/vector3.h"
#include "veskox/scene/boundingvolume.h"
#include "veskox/utility/rtti.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vko {

class BodyDatabase;
class ConstraintsInit;
class Object3D;
class WaterSamplerDesc;

struct LodObjectDesc {
    idstring orientation_object;
    std::vector<idstring> steps; // the good ones, in document order
};

struct GraphicGroupDesc {
    idstring name;
    std::vector<idstring> members; // no duplicates
    bool start_active = true;
    idstring culling_object;
};

struct AnimationGroupDesc {
    idstring name;
    bool playing = true;
    float start_time = 0.0f;
    bool random_start = false;
};

struct SearchMapDesc {
    idstring name;
    std::vector<idstring> objects;
};

struct AmbientSoundDesc {
    idstring source, cue, bank;
};

struct CustomGeometryDesc {
    idstring name, material;
};

struct EffectSurfaceEntry {
    idstring name; // left empty: the index knows the name
    EffectSurfaceParameters parameters;
};

struct SweeperDesc {
    Vector3 from_local, to_local;
    float life = 0.0f;
    float aspect_per_length = 0.0f;
    uint32_t color = 0xFFFFFFFF; // alpha in the high byte
    idstring texture;
    std::unique_ptr<TextureCache::Entry> image; // the texture's own, made with the read; null without one
    bool follow = false;
    idstring object, group, render_template;
};

struct SceneModelLoader::DynamicObjectData : SceneModelSource::ObjectData, SceneModelLoader::RefCnt {
    static constexpr uint32_t TYPE_ID = 0xD5DE24A6;

    DynamicObjectData();
    ~DynamicObjectData() override;
    DynamicObjectData(const DynamicObjectData &) = delete;
    DynamicObjectData &operator=(const DynamicObjectData &) = delete;

    bool is_kind_of(uint32_t type_id) const override { return type_id == TYPE_ID; }
    uint32_t type_id() const override { return TYPE_ID; }

    // Where its model file is cached.
    std::string model_file_key() const { return SceneModelLoader::model_file_key(model_file, material_config); }
    ModelStart model_start() const override;

    std::string object_file;
    // Where the object file lies in the data tree, '/' between folders: the
    // file its data errors name.
    std::string data_tree_path;
    std::string model_file;
    idstring material_config;
    idstring author_tag;
    std::string author_text;
    int32_t memory_estimate = 0;
    int32_t viewport_mask = 1;
    bool bounding_volume_known = false;
    BoundingVolume bounding_volume;
    idstring orientation_object;
    std::map<idstring, int32_t> object_index;
    idstring animation_set;
    std::map<idstring, ObjectSettings> object_settings;
    std::map<idstring, LodObjectDesc> lod_objects;
    std::vector<GraphicGroupDesc> graphic_groups;
    std::vector<std::unique_ptr<SweeperDesc>> sweepers;
    std::vector<std::unique_ptr<EffectSurfaceEntry>> effect_surfaces;
    std::map<idstring, int32_t> effect_surface_index;
    std::vector<std::pair<idstring, std::unique_ptr<effects_tng::EffectSpawnerDesc>>> effect_spawners;
    std::map<idstring, int32_t> effect_spawner_index;
    std::vector<std::unique_ptr<ClothDesc>> cloths;
    std::vector<std::unique_ptr<WaterSamplerDesc>> water_samplers;
    std::vector<CustomGeometryDesc> custom_geometry;
    std::vector<std::unique_ptr<RopeDescription>> ropes;
    std::vector<std::unique_ptr<MorphTargetDefinition>> morph_targets;
    std::vector<idstring> occluders;
    std::unique_ptr<DecalManager::MeshTable> decal_mesh_table;
    std::unique_ptr<VehicleInfo> vehicle;
    std::shared_ptr<const ConstraintsInit> constraints;
    std::unique_ptr<BodyDatabase> body_database;
    std::map<idstring, idstring> object_animation_groups;
    std::vector<AnimationGroupDesc> animation_groups;
    std::vector<SearchMapDesc> search_maps;
    std::vector<AmbientSoundDesc> ambient_sounds;
    Node object_node{idstring("dynamic_object"), false};
};

} // namespace vko
