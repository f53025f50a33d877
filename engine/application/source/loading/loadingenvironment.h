#pragma once

// A loading script on its own interpreter and thread while the main
// thread starts a program. It runs only when scripts start it.

#include "veskox/script/scriptclass.h"
#include "veskox/utility/singleton.h"

#include <cstdint>

class RenderInterfaceBase;

namespace vko {

class LoadingEnvironment;
VKO_SCRIPT_CLASS(LoadingEnvironment, "LoadingEnvironment", NoScriptBase);

class LoadingEnvironment : public Singleton<LoadingEnvironment>,
                           public ScriptReferenceBase,
                           public ScriptReference<LoadingEnvironment> {
public:
    static constexpr uint32_t TYPE_ID = 0x2E27888D;
    VKO_SCRIPT_OBJECT(LoadingEnvironment, push_cached_handle)

    explicit LoadingEnvironment(RenderInterfaceBase *render_interface) : _render_interface(render_interface) { publish_instance(); }
    bool defer_start() const { return _defer_start; }
    void set_defer_start(bool defer) { _defer_start = defer; }
    void start_pending() {}
    void stop() {}

private:
    RenderInterfaceBase *_render_interface;
    bool _defer_start = true;
};

} // namespace vko
