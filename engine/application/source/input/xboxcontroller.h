#pragma once

// A game pad: a controller with a user index and rumble records. The server
// has no game-pad service, so none is ever made; its script class exists
// in the loading screen's state only.

#include "input/controller.h"
#include "veskox/script/weakpointer.h"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace vko {

class Timer;
class XboxController;
VKO_SCRIPT_CLASS(XboxController, "XboxController", InputController);

class XboxController : public InputController, public ScriptReference<XboxController> {
public:
    // Shared with the device-less keyboard and mouse.
    static constexpr uint32_t TYPE_ID = 0xF19538B7;
    VKO_SCRIPT_OBJECT(XboxController, push_cached_handle)

    enum Engine : int32_t { LEFT_ENGINE = 0, RIGHT_ENGINE = 1, BOTH_ENGINES = 2 };
    // Ends are seconds from the start; the default rumbles for ever.
    struct Rumble {
        int32_t engine = BOTH_ENGINES;
        float attack_end = 0.0f;
        float sustain_end = std::numeric_limits<float>::max();
        float release_end = std::numeric_limits<float>::max();
        float peak = 1.0f;
        float start = 0.0f;
        int32_t id = 0;
        WeakPointer<Timer> timer;
    };

    explicit XboxController(int32_t user_index) : _user_index(user_index) {}

    std::string type() const override { return "xbox_controller"; }
    std::string name() const override { return "xbox controller"; }

    int32_t user_index() const { return _user_index; }
    bool rumble_enabled() const { return _rumble_enabled; }
    float rumble_strength() const { return _rumble_strength; }
    void set_rumble_strength(float strength) { _rumble_strength = strength; }

    // Appends the record under a new id and answers the id.
    int32_t rumble(Rumble record);
    void stop_all_rumble() { _rumbles.clear(); }
    void stop_rumble(int32_t id);
    // 0 for an unknown id.
    float rumble_peak(int32_t id) const;
    // Nothing for an unknown id.
    void set_rumble_peak(int32_t id, float peak);
    bool is_rumble_playing(int32_t id) const { return find(id) != nullptr; }
    const std::vector<Rumble> &rumbles() const { return _rumbles; }

private:
    const Rumble *find(int32_t id) const;

    int32_t _user_index;
    bool _rumble_enabled = true;
    float _rumble_strength = 1.0f;
    int32_t _last_id = 0;
    std::vector<Rumble> _rumbles;
};

} // namespace vko
