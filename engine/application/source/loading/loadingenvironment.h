#pragma once

// A loading script on its own interpreter and thread while the main
// thread starts a program. It runs only when scripts start it.

#include "veskox/utility/singleton.h"

class RenderInterfaceBase;

namespace vko {

class LoadingEnvironment : public Singleton<LoadingEnvironment> {
public:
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
