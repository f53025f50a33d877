#include "loading/oldloadingenvironment.h"

#include "loading/loadingthread.h"
#include "render/renderinterfacebase.h"

#include "veskox/scene/camera.h"
#include "veskox/clock/stopwatch.h"
#include "veskox/utility/debugstream.h"

#include "lua.h"

#include <chrono>
#include <thread>
#include <vector>

namespace vko {

namespace {

constexpr auto TICK = std::chrono::milliseconds(16);
constexpr float DEFAULT_PAGE_PERIOD = 10.0f;

// A page entry: a workspace, or nothing where the script gave something
// else. Workspaces come with the script GUI; until then every entry is
// empty and a frame draws nothing.
struct PageEntry {};
using Page = std::vector<PageEntry>;

Page read_page(lua_State *L, int index)
{
    Page page;
    if (lua_istable(L, index))
        page.resize(lua_objlen(L, index));
    return page;
}

// Draws the current frame of the current page on the render side.
uint32_t draw_frame(void *, uint32_t) { return 0; }

} // namespace

struct OldLoadingEnvironment::State {
    RenderInterfaceBase *render_interface = nullptr;
    LoadingThread thread;
    Camera camera;
    std::vector<Page> pages;
    uint32_t page_counter = 0;
    uint32_t frame_counter = 0;
    float frame_period = 0.0f;
    float page_period = 0.0f;
};

OldLoadingEnvironment::OldLoadingEnvironment(RenderInterfaceBase *render_interface)
    : _state(std::make_unique<State>())
{
    _state->render_interface = render_interface;
    publish_instance();
}

OldLoadingEnvironment::~OldLoadingEnvironment()
{
    withdraw_instance();
    halt();
}

bool OldLoadingEnvironment::running() const { return _state->thread.running(); }

void OldLoadingEnvironment::start(lua_State *L, int first)
{
    State &s = *_state;
    halt();  // a second start replaces the pages of a running one
    s.pages.clear();
    if (s.render_interface != nullptr)
        s.render_interface->set_loading_mode(true);
    const int count = lua_gettop(L) - first + 1;
    if (count == 2) {
        s.pages.push_back(read_page(L, first));
        s.frame_period = static_cast<float>(lua_tonumber(L, first + 1)) * 0.001f;
        s.page_period = DEFAULT_PAGE_PERIOD;
    } else if (count == 3) {
        if (lua_istable(L, first)) {
            const size_t n = lua_objlen(L, first);
            for (size_t i = 1; i <= n; ++i) {
                lua_rawgeti(L, first, static_cast<int>(i));
                s.pages.push_back(read_page(L, lua_gettop(L)));
                lua_pop(L, 1);
            }
        }
        s.frame_period = static_cast<float>(lua_tonumber(L, first + 1)) * 0.001f;
        s.page_period = static_cast<float>(lua_tonumber(L, first + 2));
    }
    s.page_counter = 0;
    s.frame_counter = 0;
    // Nothing to show: the frame and page indices would divide by zero.
    if (s.pages.empty())
        return;
    for (const Page &page : s.pages) {
        if (page.empty())
            return;
    }
    s.thread.start(&OldLoadingEnvironment::thread_main, this);
}

std::pair<uint32_t, uint32_t> OldLoadingEnvironment::halt()
{
    State &s = *_state;
    s.thread.finish();
    if (s.pages.empty())
        return {0, 0};
    const uint32_t page = s.page_counter % static_cast<uint32_t>(s.pages.size());
    const size_t frames = s.pages[page].size();
    return {frames == 0 ? 0 : s.frame_counter % static_cast<uint32_t>(frames), page};
}

uint32_t OldLoadingEnvironment::thread_main(void *argument)
{
    State &s = *static_cast<OldLoadingEnvironment *>(argument)->_state;
    INF << "[OldLoadingEnvironment] Starting callback." << std::endl;
    Stopwatch stopwatch;
    int64_t previous = 0;
    stopwatch.sample(previous);
    float frame_time = 0.0f;
    float page_time = 0.0f;
    while (!s.thread.stop_requested()) {
        int64_t now = 0;
        stopwatch.sample(now);
        const float dt = static_cast<float>(stopwatch.seconds_between(now, previous));
        previous = now;
        frame_time += dt;
        page_time += dt;
        if (frame_time > s.frame_period) {
            ++s.frame_counter;
            frame_time -= s.frame_period;
            if (page_time > s.page_period) {  // at most one page per frame step
                ++s.page_counter;
                page_time -= s.page_period;
            }
            if (s.render_interface != nullptr)
                s.render_interface->run_on_render_side(&draw_frame, &s);
        }
        std::this_thread::sleep_for(TICK);
    }
    INF << "[LoadingEnvironment] Thread stopped. " << std::endl;
    s.thread.signal_finished();
    return 0;
}

namespace {

// start(page, frame_ms) or start(pages, frame_ms, page_seconds)
int script_start(lua_State *L, OldLoadingEnvironment &environment)
{
    environment.start(L, 2);
    return 0;
}

// stop() -> frame index, page index
int script_stop(lua_State *L, OldLoadingEnvironment &environment)
{
    const auto [frame, page] = environment.halt();
    lua_pushnumber(L, static_cast<lua_Number>(frame));
    lua_pushnumber(L, static_cast<lua_Number>(page));
    return 2;
}

} // namespace

void ScriptBinding<OldLoadingEnvironment>::methods(ScriptMethods<OldLoadingEnvironment> &m)
{
    m.custom<&script_start>("start");  // start(page, frame_ms) or start(pages, frame_ms, page_seconds)
    m.custom<&script_stop>("stop");    // stop() -> frame index, page index
}

} // namespace vko
