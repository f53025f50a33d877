/*
 * Renders viewports on a recording device and compares the log with the expected order of events.
 * The device's callback and the items write into the same log, so changes of rectangle and draws
 * form one sequence. Each item looks up the environment's current viewport and camera while it
 * renders, which shows what was current at that moment. The fixture supplies an environment that
 * is not deferred; the last test makes a deferred one of its own.
 */
#include "veskox/render/viewport.h"

#include "veskox/device/renderdeviceresourceinterface.h"
#include "veskox/device/renderingenvironment.h"
#include "veskox/scene/camera.h"
#include "veskox/utility/error.h"

#include "tests/support/recordingdevice.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using Rectangle = vko::ViewportRectangle;

std::string text(const Rectangle &r)
{
    return std::to_string(r.x) + " " + std::to_string(r.y) + " " + std::to_string(r.width) + " " +
           std::to_string(r.height);
}

// Writes its name, and the environment's current viewport and camera.
class Item : public vko::Renderable {
public:
    Item(std::vector<std::string> &log, std::string name) : _log(log), _name(std::move(name)) {}
    void render(vko::RenderDevice *) override
    {
        const vko::RenderingEnvironment::Slots &current = vko::RenderingEnvironment::instance()->current();
        const vko::ViewPort *viewport = current.viewport;
        // at() throws for a viewport that was never registered; having no current viewport is the
        // null key, which the fixture names.
        _log.push_back(_name + " in " + names.at(viewport) + " seen by " +
                       (current.camera != nullptr ? current.camera->name().s() : "none"));
    }
    static inline std::map<const vko::ViewPort *, std::string> names;

private:
    std::vector<std::string> &_log;
    std::string _name;
};

class Simple : public vko::SimpleViewPort {
public:
    Simple(const std::string &name, Rectangle rectangle, vko::Camera *camera)
    {
        init_rectangle(rectangle);
        set_camera(camera);
        // The map is static and outlives the test, so a viewport that lands on an address used
        // before replaces the old name.
        Item::names[this] = name;
    }
};

struct ViewPortTest : ::testing::Test {
    ViewPortTest()
    {
        Item::names[nullptr] = "nothing";
        device.on_viewport = [this](const Rectangle &rectangle) { log.push_back("device " + text(rectangle)); };
    }

    vko::RenderingEnvironment environment{false};
    vko::RenderDeviceResourceInterface resources;
    std::vector<std::string> log;
    vko::testing::RecordingDevice device;
};

TEST_F(ViewPortTest, ImmediateRenderingIsRefused)
{
    Simple viewport("main", {0, 0, 1, 1}, nullptr);
    device.set_immediate_render(true);
    try {
        viewport.render(&device);
        FAIL() << "rendered in immediate mode";
    } catch (const vko::ErrorWithCStack &error) {
        const std::string message = error.what();
        // Start and remainder are matched separately, which leaves whatever stands between them,
        // such as a line number, free to change.
        EXPECT_EQ(message.rfind("viewport:", 0), 0u) << message;
        EXPECT_NE(message.find(" !device->immediate_render() [ViewPort] ViewPorts does not support immediate "
                               "rendering!"),
                  std::string::npos)
            << message;
    }
}

// The device draws through the viewport's rectangle and gets its own back;
// the environment names viewport and camera while the items render, and
// is as it was afterwards.
TEST_F(ViewPortTest, RendersThroughItsRectangleAndCamera)
{
    vko::Camera eye;
    eye.set_name(vko::idstring("eye"));
    Simple viewport("main", {0.5f, 0, 0.5f, 1}, &eye);
    Item first(log, "first");
    Item second(log, "second");
    viewport.add(&first);
    viewport.add(&second);
    device.set_viewport({0, 0, 1, 1});
    // Setting the device's rectangle has logged a line already; only those of render are wanted.
    log.clear();
    viewport.render(&device);
    EXPECT_EQ(log, (std::vector<std::string>{"device 0.500000 0.000000 0.500000 1.000000", "first in main seen by eye",
                                             "second in main seen by eye", "device 0.000000 0.000000 1.000000 1.000000"}));
    EXPECT_EQ(environment.current().camera, nullptr);
    EXPECT_EQ(environment.current().viewport, nullptr);

    // A device that keeps no rectangle has none to be given back.
    device.keeps_rectangle = false;
    log.clear();
    viewport.render(&device);
    // One rectangle and two items; the fourth line of the first pass, the rectangle put back, is
    // gone.
    EXPECT_EQ(log.size(), 3u);
    EXPECT_EQ(log.front(), "device 0.500000 0.000000 0.500000 1.000000");
}

// Nested viewports render the root's list through their own camera, before
// the root's own pass; two siblings end instead of chasing each other.
TEST_F(ViewPortTest, NestedViewportsShowTheRootsList)
{
    vko::Camera eye, left_eye, right_eye;
    eye.set_name(vko::idstring("eye"));
    left_eye.set_name(vko::idstring("left eye"));
    right_eye.set_name(vko::idstring("right eye"));
    Simple root("root", {0, 0, 1, 1}, &eye);
    Simple left("left", {0, 0, 0.5f, 1}, &left_eye);
    Simple right("right", {0.5f, 0, 0.5f, 1}, &right_eye);
    Item item(log, "item");
    root.add(&left);
    root.add(&item);
    // add only appends to the root's list, so the parent and the list checked next are set up by
    // this render.
    root.render(&device);
    EXPECT_EQ(left.parent(), &root);
    EXPECT_EQ(left.renderables(), root.renderables());
    std::vector<std::string> items;
    // Rectangle changes begin with "device" and are left out, leaving the order of the draws: the
    // one item appears once for each of the two viewports.
    for (const std::string &line : log)
        if (line.rfind("item", 0) == 0)
            items.push_back(line);
    EXPECT_EQ(items, (std::vector<std::string>{"item in left seen by left eye", "item in root seen by eye"}));

    root.add(&right);
    log.clear();
    root.render(&device);
    EXPECT_EQ(log.back(), "device 0.000000 0.000000 1.000000 1.000000");
    EXPECT_NE(left.parent(), right.parent()) << "no ring of parents";
}

TEST_F(ViewPortTest, ARectangleIsReadFromTheRenderCopyWhenDeferred)
{
    vko::RenderingEnvironment deferred(true);
    Simple viewport("deferred", {0.25f, 0, 1, 1}, nullptr);
    // The ids are written out, so a changed constant fails here; the first two belong to
    // SimpleViewPort and ViewPort, the others are answered further up.
    EXPECT_TRUE(viewport.is_kind_of(0x30F04264));
    EXPECT_TRUE(viewport.is_kind_of(0x1BE11944));
    EXPECT_TRUE(viewport.is_kind_of(0x22E21827));
    EXPECT_TRUE(viewport.is_kind_of(0x01392443));
    // Two separate objects with equal contents: init_rectangle fills both copies, so no sync is
    // needed before the first read.
    EXPECT_NE(&viewport.render_rectangle(), &viewport.rectangle());
    EXPECT_EQ(text(viewport.render_rectangle()), text(viewport.rectangle()));
}

} // namespace
