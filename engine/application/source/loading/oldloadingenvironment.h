#pragma once

// The older loading screen: pages of workspaces drawn by a thread of its
// own while a program starts. It runs only when scripts start it.

#include "veskox/script/scriptclass.h"
#include "veskox/utility/singleton.h"

#include <cstdint>

class RenderInterfaceBase;

namespace vko {

class OldLoadingEnvironment;
VKO_SCRIPT_CLASS(OldLoadingEnvironment, "OldLoadingEnvironment", NoScriptBase);

class OldLoadingEnvironment : public Singleton<OldLoadingEnvironment>,
                              public ScriptReferenceBase,
                              public ScriptReference<OldLoadingEnvironment> {
public:
    static constexpr uint32_t TYPE_ID = 0xA65782C0;
    VKO_SCRIPT_OBJECT(OldLoadingEnvironment, push_cached_handle)

    explicit OldLoadingEnvironment(RenderInterfaceBase *render_interface) : _render_interface(render_interface) { publish_instance(); }
    bool running() const { return false; }
    // Stops its thread when it runs.
    void halt() {}

private:
    RenderInterfaceBase *_render_interface;
};

} // namespace vko
