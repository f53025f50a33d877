#pragma once

// The viewports scripts make through the Application: a world viewport
// looks at the World, a scene viewport at a scene of the Application's
// scene table. Both keep, as application viewports, one post-processing
// effect per entry of the post-processor that scripts ask for.

#include "render/postprocessor.h"

#include "veskox/render/viewport.h"
#include "veskox/script/scriptclass.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ps3_name_collision {
class SceneManager;
}
class ApplicationViewPort;
class WorldViewPort;
class SceneViewPort;

namespace vko {
VKO_SCRIPT_CLASS(::ApplicationViewPort, "ApplicationViewPort", NoScriptBase);
VKO_SCRIPT_CLASS(::WorldViewPort, "WorldViewPort", ::ApplicationViewPort);
VKO_SCRIPT_CLASS(::SceneViewPort, "SceneViewPort", ::ApplicationViewPort);
} // namespace vko

class ApplicationViewPort : public vko::ScriptReferenceBase, public vko::ScriptReference<ApplicationViewPort> {
public:
    static constexpr uint32_t TYPE_ID = 0x256E3FF0;
    VKO_SCRIPT_OBJECT(ApplicationViewPort, push_cached_handle)

    ApplicationViewPort() = default;
    ApplicationViewPort(const ApplicationViewPort &) = delete;
    ApplicationViewPort &operator=(const ApplicationViewPort &) = delete;
    ~ApplicationViewPort() override;

    // The entry's effect, made with the entry's source and effect name on
    // the first request. Entries are told apart by identity.
    PostProcessor::Effect *post_processor_effect(const PostProcessor::Entry *entry);
    size_t effect_count() const { return _effects.size(); }

    // The post-processing entry of the identifier in the named scene's
    // setup; none without one. A name the scene table lacks is an error.
    const PostProcessor::Entry *find_post_processing_entry(const std::string &scene, vko::idstring identifier) const;

private:
    std::vector<std::pair<const PostProcessor::Entry *, std::unique_ptr<PostProcessor::Effect>>> _effects;
};

class WorldViewPort : public ApplicationViewPort,
                      public vko::SimpleViewPort,
                      public vko::ScriptReference<WorldViewPort> {
public:
    static constexpr uint32_t TYPE_ID = 0x6F61008F;
    VKO_SCRIPT_OBJECT(WorldViewPort, push_cached_handle)

    // The world is the World's scene, null without one.
    WorldViewPort(ps3_name_collision::SceneManager *world, float x, float y, float width, float height);

    bool is_kind_of(uint32_t type_id) const override;
    ps3_name_collision::SceneManager *world() const { return _world; }

    // The viewports a "|"-separated list names, as culling masks: only the
    // world's own viewport, "default", has a bit (1); other words give 0.
    static int32_t viewport_mask(const std::string &list);

private:
    ps3_name_collision::SceneManager *_world;
};

class SceneViewPort : public ApplicationViewPort,
                      public vko::SimpleViewPort,
                      public vko::ScriptReference<SceneViewPort> {
public:
    static constexpr uint32_t TYPE_ID = 0x48E02E13;
    VKO_SCRIPT_OBJECT(SceneViewPort, push_cached_handle)

    SceneViewPort(float x, float y, float width, float height);

    bool is_kind_of(uint32_t type_id) const override;
};
