/*
 * Owns the scenes and skeletons made through the root object and keeps the settings they share.
 * The constructor installs the caller's allocator before it allocates its own state; the
 * destructor releases scenes, skeletons and state in that order and takes the allocator out last.
 * Both kinds of object sit in plain pointer lists, so a release first looks its argument up and
 * does nothing for one that is not listed. Messages about misuse are formatted in one place and
 * handed to the caller's sink.
 */
#include "platform/physx/sdk.h"

#include "platform/physx/internal.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <vector>

namespace vko::px {

namespace {

// The source and the lines these checks report: handlers match on them, so
// each is named once.
constexpr const char SOURCE[] = "platform/physx/sdk";
constexpr int SDK_PARAMETER_LINE = 52;
constexpr int SCENE_DESC_LINE = 66;
constexpr int REMOTE_DEBUGGER_LINE = 106;

} // namespace

struct Sdk::State : SdkAllocated {
    State(NxUserAllocator &allocator, OutputStream &output, const SdkDesc &desc)
        : allocator(allocator), output(output), desc(desc)
    {
    }
    // Held by reference, not owned: allocator and output must both outlive the Sdk.
    NxUserAllocator &allocator;
    OutputStream &output;
    SdkDesc desc;
    float parameters[PARAM_COUNT] = {};
    // Owned, in order of creation. A release moves later scenes down one place, so an index is
    // good only until then.
    std::vector<Scene *> scenes;
    std::vector<CcdSkeleton *> skeletons;
    StepInterrupt step_interrupt = nullptr;
};

Sdk::Sdk(NxUserAllocator &allocator, OutputStream &output, const SdkDesc &desc)
{
    set_block_allocator(&allocator); // before the state, which comes from it too
    _state.reset(new State(allocator, output, desc));
    float *p = _state->parameters;
    p[PARAM_SKIN_WIDTH] = 0.025f;
    p[PARAM_CONTINUOUS_CD] = 0.0f;
    p[PARAM_DEFAULT_SLEEP_LIN_VEL] = 0.15f;
    p[PARAM_DEFAULT_SLEEP_ANG_VEL] = 0.14f;
    p[PARAM_MAX_ANGULAR_VELOCITY] = 7.0f;
}

Sdk::~Sdk()
{
    // Each release takes the scene off the list, which ends the loop; the newest goes first.
    while (!_state->scenes.empty())
        release_scene(*_state->scenes.back());
    // After the scenes, whose shapes may still hold pointers to these.
    for (CcdSkeleton *skeleton : _state->skeletons)
        delete skeleton;
    _state.reset();
    set_block_allocator(nullptr); // blocks freed later find their giver in their own header
}

const SdkDesc &Sdk::desc() const { return _state->desc; }

void Sdk::set_parameter(SdkParameter parameter, float value)
{
    // The enum is an int underneath, so a cast can bring in any number: 99 is reported and nothing
    // is stored.
    if (parameter < 0 || parameter >= PARAM_COUNT) {
        report(ERROR_INVALID_PARAMETER, SOURCE, SDK_PARAMETER_LINE, "unknown SDK parameter %d", int(parameter));
        return;
    }
    _state->parameters[parameter] = value;
    if (parameter == PARAM_CONTINUOUS_CD) // actors made before the switch follow it too
        for (Scene *scene : _state->scenes)
            scene->state().refresh_ccd();
}

float Sdk::parameter(SdkParameter parameter) const
{
    // Unlike the setter, this gives no message for an unknown parameter, just 0.
    return parameter >= 0 && parameter < PARAM_COUNT ? _state->parameters[parameter] : 0.0f;
}

Scene *Sdk::create_scene(const SceneDesc &desc)
{
    if (!desc.is_valid()) {
        report(ERROR_INVALID_PARAMETER, SOURCE, SCENE_DESC_LINE, "scene description is not valid");
        return nullptr;
    }
    auto *scene = new Scene(*this, desc);
    _state->scenes.push_back(scene);
    return scene;
}

void Sdk::release_scene(Scene &scene)
{
    auto &scenes = _state->scenes;
    auto it = std::find(scenes.begin(), scenes.end(), &scene);
    if (it == scenes.end())
        return;
    // Off the list before the delete, so the scene can no longer be looked up while its destructor
    // runs.
    scenes.erase(it);
    delete &scene;
}

uint32_t Sdk::scene_count() const { return uint32_t(_state->scenes.size()); }
Scene *Sdk::scene(uint32_t index) const { return index < scene_count() ? _state->scenes[index] : nullptr; }

// The points are not read; only their count is kept.
CcdSkeleton *Sdk::create_ccd_skeleton(const Vec3 *, uint32_t point_count)
{
    auto *skeleton = new CcdSkeleton{point_count};
    _state->skeletons.push_back(skeleton);
    return skeleton;
}

void Sdk::release_ccd_skeleton(CcdSkeleton &skeleton)
{
    auto &all = _state->skeletons;
    auto it = std::find(all.begin(), all.end(), &skeleton);
    if (it != all.end()) {
        all.erase(it);
        delete &skeleton;
    }
}

void Sdk::connect_remote_debugger(const char *host, int port, uint32_t)
{
    // A null pointer for %s would be undefined, so a null host prints as empty.
    report(ERROR_DEBUG_WARNING, SOURCE, REMOTE_DEBUGGER_LINE, "no remote debugger here; not connecting to %s:%d",
           host ? host : "", port);
}

void Sdk::set_step_interrupt(StepInterrupt interrupt) { _state->step_interrupt = interrupt; }

bool Sdk::step_interrupted() const { return _state->step_interrupt != nullptr && _state->step_interrupt(); }

NxUserAllocator &Sdk::allocator() const { return _state->allocator; }
OutputStream &Sdk::output() const { return _state->output; }

void Sdk::report(ErrorCode code, const char *file, int line, const char *format, ...)
{
    char text[512]; // a longer message is cut, never overrun
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // The text lives in this stack frame, so a sink that keeps the message must copy it.
    _state->output.report_error(code, text, file, line);
}

} // namespace vko::px
