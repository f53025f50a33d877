#pragma once

// The step hook of the physics effects: the World hands it its physics
// scene and tells it, each update, how much simulated time the scene
// stepped; every listener hears both notifications in order.

#include "veskox/utility/singleton.h"

#include <vector>

namespace vko {

class PhysicsScene;

class FXInterface : public Singleton<FXInterface, EmptySingeltonTagStruct> {
public:
    class StepListener {
    public:
        virtual ~StepListener() = default;
        // Right after the scene's update.
        virtual void first_notification(float seconds) = 0;
        // After the physics effects and the physics clock advanced.
        virtual void second_notification(float seconds) = 0;
    };

    FXInterface() { publish_instance(); }

    void set_scene(PhysicsScene *scene) { _scene = scene; }
    void clear() { _scene = nullptr; }
    PhysicsScene *scene() const { return _scene; }

    // The listener stays the caller's.
    void add_listener(StepListener *listener) { _listeners.push_back(listener); }
    void first_notification(float seconds);
    void second_notification(float seconds);

private:
    PhysicsScene *_scene = nullptr;
    std::vector<StepListener *> _listeners;
};

} // namespace vko
