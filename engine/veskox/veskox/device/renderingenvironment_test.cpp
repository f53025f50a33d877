#include "veskox/device/renderingenvironment.h"

#include "veskox/scene/renderstatefreezer.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

// One step on two environment slots: "*a" makes a deferred environment in
// slot a, "+a" an undeferred one, "-a" destroys it; then the answer expected.
struct Step {
    const char *action;
    bool deferred;
};

struct Case {
    const char *name;
    std::vector<Step> steps;
};

const Case CASES[] = {
    {"none", {}},
    {"one deferred, then gone", {{"*a", true}, {"-a", false}}},
    {"one undeferred", {{"+a", false}, {"-a", false}}},
    {"a newer undeferred one answers; its end leaves no current one",
     {{"*a", true}, {"+b", false}, {"-b", false}, {"-a", false}}},
    {"the older one's end leaves the newer deferred one current",
     {{"*a", true}, {"*b", true}, {"-a", true}, {"-b", false}}},
    {"the older undeferred one's end changes nothing", {{"+a", false}, {"*b", true}, {"-a", true}, {"-b", false}}},
};

// The scene folder's flag must give the answer the current environment gives.
TEST(RenderingEnvironment, PublishesWhetherTheCurrentEnvironmentIsDeferred)
{
    for (const Case &c : CASES) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<vko::RenderingEnvironment> slots[2];
        EXPECT_FALSE(vko::deferred_rendering());
        for (const Step &step : c.steps) {
            SCOPED_TRACE(step.action);
            std::unique_ptr<vko::RenderingEnvironment> &slot = slots[step.action[1] - 'a'];
            if (step.action[0] == '-')
                slot.reset();
            else
                slot = std::make_unique<vko::RenderingEnvironment>(step.action[0] == '*');
            const vko::RenderingEnvironment *current = vko::RenderingEnvironment::instance();
            EXPECT_EQ(current != nullptr && current->deferred(), step.deferred);
            EXPECT_EQ(vko::deferred_rendering(), step.deferred);
            EXPECT_EQ(vko::RenderingEnvironment::deferred_rendering(), step.deferred);
        }
    }
}

} // namespace
