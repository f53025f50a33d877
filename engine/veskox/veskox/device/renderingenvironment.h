#pragma once

// The process-wide record of what is being rendered at the moment: the
// current camera, viewport, scene slots, render template and target, a map
// of render settings, and whether the render side runs apart from the game
// (deferred) and so reads render copies that the render-state freezer
// refreshes; the freezer is threaded exactly when this is deferred. The
// flag never changes, because every object chooses what its render side
// reads once, when it is made. The server is never deferred. Main thread
// only.

#include "veskox/collections/symboltable.h"
#include "veskox/scene/renderstatefreezer.h"
#include "veskox/utility/singleton.h"

#include <cstdint>
#include <memory>

namespace vko {

class Camera;
class Material;
class OcclusionManager;
class Texture;
class VariantMap;
class ViewPort;

class RenderingEnvironment : public Singleton<RenderingEnvironment> {
public:
    // The current state that a nested renderer saves and restores.
    struct Slots {
        Camera *camera = nullptr;
        ViewPort *viewport = nullptr;  // with the camera, by the viewport that renders
        void *scene_1 = nullptr;
        OcclusionManager *occlusion_manager = nullptr;
        void *scene_2 = nullptr;
        void *scene_3 = nullptr;
        void *slot_7 = nullptr;
        int32_t template_index = 0;
        idstring template_name{"default"};
        Texture *render_target = nullptr;
        void *slot_11 = nullptr;
    };

    // Copies the current state at construction; restore() writes it back.
    class Backup {
    public:
        Backup();
        void restore() const;

    private:
        Slots _saved;
    };

    explicit RenderingEnvironment(bool deferred);
    ~RenderingEnvironment() override;

    bool deferred() const { return _deferred; }

    // Whether objects made now keep render copies: only under a deferred
    // environment. The answer the environment publishes for the scene folder.
    static bool deferred_rendering() { return vko::deferred_rendering(); }

    Slots &current() { return _current; }
    const Slots &current() const { return _current; }

    // Stores the name and its position among the techniques of the engine
    // root's render-template database, -1 when it is not listed there.
    void set_current_template(idstring name);

    VariantMap &settings() { return *_settings; }
    Material *global_material() const { return _global_material; }
    void set_global_material(Material *material) { _global_material = material; }

private:
    Slots _current;
    std::unique_ptr<VariantMap> _settings;
    Material *_global_material = nullptr;
    const bool _deferred;
};

} // namespace vko
