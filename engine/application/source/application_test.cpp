#include "application.h"
#include "animation/trigger.h"

#include "input/inputrecorder.h"
#include "network/http.h"
#include "network/synchronizer.h"
#include "physics/clothmanagerquellan.h"
#include "physics/deflectionmanager.h"
#include "physics/wind.h"
#include "render/draw.h"
#include "settings/appenv.h"
#include "utility/localizer.h"

#include "openal/deviceinfo.h"

#include "veskox/profiling/benchmark.h"
#include "veskox/profiling/profiler.h"
#include "veskox/time/timermanager.h"
#include "veskox/utility/system.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

template <class T> bool exists() { return T::existing_instance() != nullptr; }
template <class T> void make() { T::instance(); }
void make_trigger_context() { animation::TriggerAction::expression_context(); }

// The teardown's order of the services made on first use, each with how to
// make it here and tell whether it is there (none for those that do not say).
const struct {
    const char *name;
    void (*make)();
    bool (*exists)();
} ORDER[] = {
    {"Http", &make<vko::Http>, &exists<vko::Http>},
    {"Draw", &make<vko::Draw>, &exists<vko::Draw>},
    {"DeflectionManager", &make<vko::DeflectionManager>, &exists<vko::DeflectionManager>},
    {"ClothManagerQuellan", &make<vko::ClothManagerQuellan>, &exists<vko::ClothManagerQuellan>},
    {"Localizer", nullptr, &exists<vko::Localizer>},
    {"InputRecorder", &make<vko::InputRecorder>, &exists<vko::InputRecorder>},
    {"Synchronizer", &make<vko::Synchronizer>, &exists<vko::Synchronizer>},
    {"Wind", &make<vko::Wind>, &exists<vko::Wind>},
    {"FileRequestManager", nullptr, nullptr},
    {"TimerManager", &make<vko::TimerManager>, &exists<vko::TimerManager>},
    {"TriggerExpressions", &make_trigger_context, &animation::TriggerAction::expression_context_exists},
    {"DeviceInfo", &make<openal::DeviceInfo>, &exists<openal::DeviceInfo>},
    {"Benchmark", &make<vko::Benchmark>, &exists<vko::Benchmark>},
    {"Profiler", &make<vko::Profiler>, &exists<vko::Profiler>},
    {"AppEnv", &make<AppEnv>, &exists<AppEnv>},
    {"ConfigFile", nullptr, nullptr},
};

size_t heard = 0;
bool out_of_turn = false;

// Told after each deletion: that one and those before it are gone, the
// later ones are still there.
void check_turn(const char *name)
{
    std::fprintf(stderr, "%s ", name);
    for (size_t i = 0; i < std::size(ORDER); ++i) {
        if (ORDER[i].make == nullptr || ORDER[i].exists() == (i > heard))
            continue;
        std::fprintf(stderr, "(%s %s) ", ORDER[i].name, i > heard ? "gone early" : "still there");
        out_of_turn = true;
    }
    ++heard;
}

// In a child of its own: what it deletes, the other tests still use.
void delete_and_report()
{
    for (const auto &singleton : ORDER) {
        if (singleton.make != nullptr)
            singleton.make();
    }
    vko::Application::teardown_watch = &check_turn;
    vko::Application::delete_first_use_singletons();
    std::fprintf(stderr, "\n");
    vko::terminate_process(out_of_turn ? 1 : 0);
}

TEST(ApplicationTeardown, DeletesTheServicesMadeOnFirstUseInItsOrder)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::string expected;
    for (const auto &singleton : ORDER)
        expected += std::string(singleton.name) + " ";
    EXPECT_EXIT(delete_and_report(), ::testing::ExitedWithCode(0), expected + "\n$");
}

} // namespace
