#pragma once

// The older loading screen: pages of workspaces drawn by a thread of its
// own while a program starts, one frame of the current page at a time. It
// runs only when scripts start it, and only with at least one page, each
// with at least one entry.

#include "veskox/script/scriptclass.h"
#include "veskox/utility/singleton.h"

#include <cstdint>
#include <memory>
#include <utility>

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

    explicit OldLoadingEnvironment(RenderInterfaceBase *render_interface);
    // Halts a running thread first.
    ~OldLoadingEnvironment() override;

    // Pages from the script arguments from index first on: (page, frame ms)
    // or (pages, frame ms, page s); a page is an array of workspaces.
    void start(lua_State *L, int first);
    bool running() const;
    // Stops the thread; answers the frame index and the page index that were
    // showing (0, 0 when it had no pages).
    std::pair<uint32_t, uint32_t> halt();

private:
    struct State;
    static uint32_t thread_main(void *argument);

    std::unique_ptr<State> _state;
};

} // namespace vko
