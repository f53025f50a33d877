#pragma once

// The older loading screen: pages of workspaces drawn by a thread of its
// own while a program starts. It runs only when scripts start it.

#include "veskox/utility/singleton.h"

class RenderInterfaceBase;

namespace vko {

class OldLoadingEnvironment : public Singleton<OldLoadingEnvironment> {
public:
    explicit OldLoadingEnvironment(RenderInterfaceBase *render_interface) : _render_interface(render_interface) { publish_instance(); }
    bool running() const { return false; }
    // Stops its thread when it runs.
    void halt() {}

private:
    RenderInterfaceBase *_render_interface;
};

} // namespace vko
