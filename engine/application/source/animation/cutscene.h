#pragma once

// A cut scene: animation chunks played back to back on one time line,
// driving the bones of the units bound to it. While it plays on a unit's
// blender it writes that blender's whole pose in place of its layers. Every
// live cut scene is in one program-wide list, which the frame steps once
// before the World update.

#include "animation/animationblender.h"
#include "veskox/collections/inplaceblob.h"
#include "veskox/collections/instancelist.h"
#include "veskox/math/quaternion.h"
#include "veskox/math/vector3.h"
#include "veskox/script/scriptclass.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vko {

class CutScene;

// A chunk file's bytes as a relocated blob: plain when its header names an
// animation blob whose size word is the file's size, else the stored form.
// A damaged chunk is refused with the blob checks' reason.
InplaceBlob read_chunk_bytes(std::unique_ptr<char[]> bytes, size_t size, const std::string &name);

VKO_SCRIPT_CLASS(CutScene, "CutScene", NoScriptBase);

class CutScene : public ScriptReferenceBase,
                 public ScriptReference<CutScene>,
                 public InstanceList<CutScene>,
                 public animation::CutScenePose {
public:
    static constexpr uint32_t TYPE_ID = 0x724764AD;
    VKO_SCRIPT_OBJECT(CutScene, push_new_handle)

    struct Located {
        size_t chunk;
        float time; // since the chunk's start
    };

    // Loads the chunks in order, each starting where the earlier ones end.
    // Raises for no chunk, a name that is neither a file nor a database
    // entry, and a damaged chunk.
    explicit CutScene(const std::vector<std::string> &chunks);
    // Stops first: no blender keeps writing from a dead cut scene.
    ~CutScene() override;

    // The frame step of every live cut scene, on the game_animation clock.
    static void update_all();
    static void destroy_all();

    Located locate(float t) const;
    // Advances the time when playing and not paused.
    void update(float dt);
    // Binds every actor's unit (an animation::AnimatedUnit; anything else,
    // or null, binds nothing) in name order, driving all its bones or those
    // filed under its group. A unit whose blender plays a cut scene already
    // raises; what this call bound is undone.
    void play(const std::map<std::string, CanHaveWeakPointer *> &actors,
              const std::map<std::string, std::string> &groups);
    void stop();
    bool is_playing() const { return _playing != 0; }
    bool at_end() const;
    float time() const { return _time; }
    void set_time(float t);
    void pause() { _paused = 1; }
    void unpause() { _paused = 0; }
    float length() const;
    // The first chunk's bone names, in channel order.
    std::vector<std::string> bones() const;
    // None for a bone the chunk at that time lacks.
    std::optional<Vector3> bone_position(const std::string &bone, float t) const;
    std::optional<GQuat> bone_rotation(const std::string &bone, float t) const;
    size_t chunk_count() const;
    Located current() const { return {_current, _chunk_time}; }

    void write_pose(const animation::AnimationBlender &blender, std::span<animation::BonePose> pose) override;

private:
    struct Chunk;
    struct Binding;

    // The blender bound, or null for a unit without an animator.
    const animation::AnimationBlender *bind(CanHaveWeakPointer &unit, const std::string &actor,
                                            const std::string *group);
    // Lets go of the blender when it is still the bound one, and forgets it.
    void unbind(const animation::AnimationBlender *blender);
    void forget_lost_bindings();

    std::vector<std::unique_ptr<Chunk>> _chunks;
    uint8_t _playing = 0;
    uint8_t _paused = 0;
    float _time = 0.0f;
    size_t _current = 0;
    float _chunk_time = 0.0f;
    std::map<const animation::AnimationBlender *, std::unique_ptr<Binding>> _bindings;
};

} // namespace vko
