#pragma once

// Where a scene model comes from, as the model sees it: the object data it
// is made of and the loader that made it, which it tells when it goes. The
// world's SceneModelLoader and its DynamicObjectData answer these, so that
// scene models never include the world above them.

#include "veskox/collections/symboltable.h"
#include "veskox/utility/rtti.h"

#include <cstdint>
#include <map>
#include <string>

namespace ps3_name_collision {
class SceneModel;
}

namespace vko {

class BodyDatabase;
struct ObjectSettings;

class SceneModelSource {
public:
    // The object data as the models made of it read it; the loader keeps
    // it for as long as any of them lives.
    class ObjectData : public RTTI {
    public:
        // What a model takes of the data when it is made.
        struct ModelStart {
            const std::string &object_file;
            idstring material_config;
            int32_t viewport_mask;
            const BodyDatabase *body_database;
            const std::map<idstring, ObjectSettings> &object_settings;
            const std::map<idstring, int32_t> &effect_surface_index;
            const std::map<idstring, int32_t> &effect_spawner_index;
        };
        virtual ModelStart model_start() const = 0;
    };

    virtual ~SceneModelSource() = default;
    // A model going: its object data loses a user and its clone set goes.
    // Called from the model's destructor, so a null model is logged on
    // ERR, not raised.
    virtual void release_model(ps3_name_collision::SceneModel *model) = 0;
};

} // namespace vko
