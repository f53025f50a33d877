/*
 * Checks that two listeners hear each notification in the order they were added, and that the
 * scene pointer is kept and then cleared. Both recorders append to one string, so the log shows
 * the order between listeners as well as the seconds each was given.
 */
#include "physics/fxinterface.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Recorder : vko::FXInterface::StepListener {
    Recorder(std::string &log, char name) : log(log), name(name) {}
    void first_notification(float seconds) override { log += std::string(1, name) + "1:" + std::to_string(seconds) + " "; }
    void second_notification(float seconds) override { log += std::string(1, name) + "2:" + std::to_string(seconds) + " "; }
    std::string &log;
    char name;
};

TEST(FXInterface, NotifiesEveryListenerInOrderAndKeepsTheScene)
{
    vko::FXInterface fx;
    EXPECT_EQ(vko::FXInterface::instance(), &fx);
    EXPECT_EQ(fx.scene(), nullptr);
    fx.first_notification(0.5f);  // nobody listens: nothing happens
    std::string log;
    Recorder a(log, 'a'), b(log, 'b');
    fx.add_listener(&a);
    fx.add_listener(&b);
    fx.first_notification(0.25f);
    fx.second_notification(0.5f);
    EXPECT_EQ(log, "a1:0.250000 b1:0.250000 a2:0.500000 b2:0.500000 ");
    // Only the pointer's identity is compared, so any address will do for a scene.
    auto *scene = reinterpret_cast<vko::PhysicsScene *>(&log);
    fx.set_scene(scene);
    EXPECT_EQ(fx.scene(), scene);
    fx.clear();
    EXPECT_EQ(fx.scene(), nullptr);
}

} // namespace
