#pragma once

// The physics SDK object: the root of the layer. It is given the allocator
// through which the layer allocates its own objects and the message sink
// that hears about misuse, and it makes and releases scenes. There is never
// physics hardware: the hardware version is 0.

#include "platform/physx/nxuserallocator.h"
#include "platform/physx/types.h"

#include <cstdint>
#include <memory>

namespace vko::px {

class Scene;
struct SceneDesc;

enum ErrorCode : int {
    ERROR_NONE = 0,
    ERROR_INVALID_PARAMETER = 1,
    ERROR_INVALID_OPERATION = 2,
    ERROR_OUT_OF_MEMORY = 3,
    ERROR_INTERNAL = 4,
    ERROR_ASSERTION = 5,
    ERROR_DEBUG_INFO = 6,
    // Not an error: the sink writes these on its warning channel.
    ERROR_DEBUG_WARNING = 7,
};

// The message sink. May be called on any thread that runs layer code.
class OutputStream {
public:
    virtual ~OutputStream() = default;
    virtual void report_error(ErrorCode code, const char *message, const char *file, int line) = 0;
    // The answer is whether to stop; the layer always goes on.
    virtual int report_assert_violation(const char *message, const char *file, int line) = 0;
    virtual void print(const char *message) = 0;
};

struct SdkDesc {
    uint32_t hw_page_size = 65536;
    uint32_t hw_max_pages = 256;
    uint32_t hw_convex_max = 2048;
    uint32_t cooker_thread_mask = 0;
    uint32_t flags = 0;
};

enum SdkParameter : int {
    PARAM_SKIN_WIDTH,         // metres; kept: Bullet keeps its own margins
    PARAM_CONTINUOUS_CD,      // non-zero: bodies with a motion threshold sweep
    PARAM_DEFAULT_SLEEP_LIN_VEL,
    PARAM_DEFAULT_SLEEP_ANG_VEL,
    PARAM_MAX_ANGULAR_VELOCITY,
    PARAM_COUNT,
};

// The one-point skeleton that continuous collision detection uses; kept as
// given. Bullet sweeps a sphere instead.
struct CcdSkeleton {
    uint32_t point_count = 0;
};

class Sdk {
public:
    Sdk(NxUserAllocator &allocator, OutputStream &output, const SdkDesc &desc = {});
    ~Sdk();
    Sdk(const Sdk &) = delete;
    Sdk &operator=(const Sdk &) = delete;

    const SdkDesc &desc() const;
    int hardware_version() const { return 0; }

    void set_parameter(SdkParameter parameter, float value);
    float parameter(SdkParameter parameter) const;

    // Null (with a message) for a description that does not validate.
    Scene *create_scene(const SceneDesc &desc);
    void release_scene(Scene &scene);
    uint32_t scene_count() const;
    Scene *scene(uint32_t index) const;

    CcdSkeleton *create_ccd_skeleton(const Vec3 *points, uint32_t point_count);
    void release_ccd_skeleton(CcdSkeleton &skeleton);

    // There is no remote debugger here: one warning naming the host.
    void connect_remote_debugger(const char *host, int port = 5425, uint32_t event_mask = 0xffffffffu);
    bool remote_debugger_connected() const { return false; }

    // Asked before each fixed step of a simulate: true drops the steps left,
    // as a capped frame drops its rest (a quit request ends a long frame so).
    using StepInterrupt = bool (*)();
    void set_step_interrupt(StepInterrupt interrupt);
    bool step_interrupted() const;

    NxUserAllocator &allocator() const;
    OutputStream &output() const;
    // Formats and sends one message to the sink.
    void report(ErrorCode code, const char *file, int line, const char *format, ...)
        __attribute__((format(printf, 5, 6)));

    struct State;

private:
    std::unique_ptr<State> _state;
};

} // namespace vko::px
