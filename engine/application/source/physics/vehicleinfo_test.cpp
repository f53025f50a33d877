/*
 * Small XML snippets go in as text and the parsed vehicle description is compared field by field
 * with what the text should give. The snippet passes through one helper that turns it into a node
 * tree and then into a VehicleInfo, so the tests differ just in their XML and their expectations.
 * They cover defaults, overrides, list order, logging, copying, and the separate refusal step that
 * judges values after reading. Reading itself is lenient: odd values are stored as read, and
 * refusal() reports the unusable ones as text.
 */
#include "physics/vehicleinfo.h"

#include "veskox/config/node.h"
#include "veskox/utility/debugstream.h"
#include "tests/support/channelcapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

namespace {

using vko::idstring;
using vko::Node;
using vko::VehicleInfo;

// The configuration reader takes double quotes; the cases are written with single ones.
std::unique_ptr<VehicleInfo> read(std::string xml)
{
    // Every single quote is swapped, so a case cannot carry an apostrophe inside an attribute
    // value.
    std::replace(xml.begin(), xml.end(), '\'', '"');
    // The node dies when this function returns, so the checks run on an info that has outlived its
    // source.
    Node node;
    Node::parse(node, xml);
    return VehicleInfo::create(node);
}

// Table of one snippet and one check each. A snippet names just the attributes under test, so a
// field it leaves out should still hold the value listed in the "bare" case.
TEST(VehicleInfo, ReadsTheElementOverTheDefaults)
{
    struct Case {
        const char *name;
        const char *xml;
        std::function<void(const VehicleInfo &)> check;
    };
    const Case cases[] = {
        {"bare", "<vehicle/>",
         [](const VehicleInfo &v) {
             EXPECT_EQ(v.type_id(), 0xDD26F9D4u);
             EXPECT_EQ(v.name, idstring());
             EXPECT_EQ(v.chassis_body, idstring());
             EXPECT_FLOAT_EQ(v.chassis_mass, -1.0f);
             EXPECT_EQ(v.center_of_mass_offset, vko::Vector3(0, 0, 0));
             EXPECT_EQ(v.inertia_multiplier, vko::Vector3(1, 1, 1));
             EXPECT_TRUE(v.wheels.empty());
             // The angle is held in radians: 35 degrees * pi / 180 = 0.6108653.
             EXPECT_FLOAT_EQ(v.max_steering_angle, 0.6108653f);
             EXPECT_EQ(v.steering_type, idstring("normal"));
             EXPECT_FLOAT_EQ(v.engine_torque, 500.0f);
             EXPECT_FLOAT_EQ(v.min_rpm, 1000.0f);
             EXPECT_FLOAT_EQ(v.opt_rpm, 5500.0f);
             EXPECT_FLOAT_EQ(v.max_rpm, 7500.0f);
             EXPECT_FLOAT_EQ(v.torque_at_min_rpm, 0.8f);
             EXPECT_FLOAT_EQ(v.torque_at_max_rpm, 0.8f);
         }},
        {"max angle in degrees", "<vehicle><steering max_angle='90' type='tank'/></vehicle>",
         [](const VehicleInfo &v) {
             // The attribute is in degrees, so 90 becomes pi / 2 = 1.5707963.
             EXPECT_FLOAT_EQ(v.max_steering_angle, 1.5707963f);
             EXPECT_EQ(v.steering_type, idstring("tank"));
         }},
        {"steering without an angle", "<vehicle><steering type='normal'/></vehicle>",
         [](const VehicleInfo &v) { EXPECT_FLOAT_EQ(v.max_steering_angle, 0.6108653f); }},
        {"chassis", "<vehicle name='jeep'><chassis body='hull' mass='900' center_of_mass_offset='0 10' "
                    "inertia_multiplier='2 3 4'/></vehicle>",
         [](const VehicleInfo &v) {
             EXPECT_EQ(v.name, idstring("jeep"));
             EXPECT_EQ(v.chassis_body, idstring("hull"));
             EXPECT_FLOAT_EQ(v.chassis_mass, 900.0f);
             // Two numbers fill x and y, and z ends as 0. The default z is 0 as well, so this does
             // not tell a kept default from a missing number read as 0.
             EXPECT_EQ(v.center_of_mass_offset, vko::Vector3(0, 10, 0));
             EXPECT_EQ(v.inertia_multiplier, vko::Vector3(2, 3, 4));
         }},
        {"engine, later element wins", "<vehicle><engine torque='300' min_rpm='x'/><engine opt_rpm='4000' "
                                       "max_rpm='6000' torque_at_min_rpm='0.5' torque_at_max_rpm='0.6'/></vehicle>",
         [](const VehicleInfo &v) {
             // Set by the first engine element. The second one has no torque attribute, so it must
             // leave 300 alone rather than bring back the default 500.
             EXPECT_FLOAT_EQ(v.engine_torque, 300.0f);
             // 'x' replaces the default 1000 with 0, and the second element does not name min_rpm,
             // so the 0 stays.
             EXPECT_FLOAT_EQ(v.min_rpm, 0.0f) << "no number reads as 0";
             EXPECT_FLOAT_EQ(v.opt_rpm, 4000.0f);
             EXPECT_FLOAT_EQ(v.max_rpm, 6000.0f);
             EXPECT_FLOAT_EQ(v.torque_at_min_rpm, 0.5f);
             EXPECT_FLOAT_EQ(v.torque_at_max_rpm, 0.6f);
         }},
        {"wheels in document order",
         "<vehicle><wheels><wheel object='a'/><spoke/><wheel object='b'/></wheels>"
         "<wheels><wheel object='c'/><wheel/></wheels></vehicle>",
         [](const VehicleInfo &v) {
             // Four wheels come from two wheels elements: the lists are joined, and the spoke
             // between a and b adds no entry.
             ASSERT_EQ(v.wheels.size(), 4u);
             EXPECT_EQ(v.wheels[0].object, idstring("a"));
             EXPECT_EQ(v.wheels[1].object, idstring("b"));
             EXPECT_EQ(v.wheels[2].object, idstring("c"));
             // A wheel without an object still takes its place in the list, with an empty id.
             EXPECT_EQ(v.wheels[3].object, idstring());
         }},
        {"wheel defaults", "<vehicle><wheels><wheel/></wheels></vehicle>",
         [](const VehicleInfo &v) {
             // at() throws when the list is empty, which fails the case instead of reading past
             // the end.
             const VehicleInfo::WheelInfo &w = v.wheels.at(0);
             EXPECT_FLOAT_EQ(w.radius, 40.0f);
             EXPECT_FLOAT_EQ(w.width, 20.0f);
             EXPECT_FLOAT_EQ(w.mass, 10.0f);
             EXPECT_FLOAT_EQ(w.transmission_ratio, 0.25f);
             EXPECT_TRUE(w.steering);
             EXPECT_FLOAT_EQ(w.braking_torque, 2000.0f);
             EXPECT_FLOAT_EQ(w.handbrake, 1.0f);
             EXPECT_EQ(w.hardpoint, vko::Vector3(0, 0, 0));
             EXPECT_EQ(w.suspension_direction, vko::Vector3(0, 0, -1));
             EXPECT_FLOAT_EQ(w.suspension_length, 35.0f);
             EXPECT_FLOAT_EQ(w.suspension_strength, 2100.0f);
             EXPECT_FLOAT_EQ(w.suspension_damper, 500.0f);
             EXPECT_FLOAT_EQ(w.suspension_target, 0.0f);
         }},
        {"wheel attributes", "<vehicle><wheels><wheel radius='30' width='15' mass='20' transmission_ratio='0.5' "
                             "braking_torque='100' handbrake='0' hardpoint='1 2 3' suspension_direction='0 1 0' "
                             "suspension_length='10' suspension_strength='7' suspension_damper='8' "
                             "suspension_target='9' lateral_tire_stiffness='5' longitudinal_tire_stiffness='5'/>"
                             "</wheels></vehicle>",
         [](const VehicleInfo &v) {
             const VehicleInfo::WheelInfo &w = v.wheels.at(0);
             // Each value differs from its default, so an attribute that was skipped or stored in
             // the wrong field shows up here.
             EXPECT_FLOAT_EQ(w.radius, 30.0f);
             EXPECT_FLOAT_EQ(w.width, 15.0f);
             EXPECT_FLOAT_EQ(w.mass, 20.0f);
             EXPECT_FLOAT_EQ(w.transmission_ratio, 0.5f);
             EXPECT_FLOAT_EQ(w.braking_torque, 100.0f);
             EXPECT_FLOAT_EQ(w.handbrake, 0.0f);
             EXPECT_EQ(w.hardpoint, vko::Vector3(1, 2, 3));
             EXPECT_EQ(w.suspension_direction, vko::Vector3(0, 1, 0));
             EXPECT_FLOAT_EQ(w.suspension_length, 10.0f);
             EXPECT_FLOAT_EQ(w.suspension_strength, 7.0f);
             EXPECT_FLOAT_EQ(w.suspension_damper, 8.0f);
             EXPECT_FLOAT_EQ(w.suspension_target, 9.0f);
             // The snippet gives 5 for both stiffnesses, and both fields must still hold their
             // default.
             EXPECT_FLOAT_EQ(w.lateral_tire_stiffness, 1000000.0f) << "no attribute sets the stiffness";
             EXPECT_FLOAT_EQ(w.longitudinal_tire_stiffness, 1000000.0f);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The temporary info lives until the end of this statement, long enough for the check that
        // takes it by reference.
        c.check(*read(c.xml));
    }
}

// The comparison is exact and case-sensitive. An empty value gives false, while a wheel with no
// is_steering attribute keeps the default true, as the "wheel defaults" case shows.
TEST(VehicleInfo, OnlyTheWordTrueSteers)
{
    const struct {
        const char *value;
        bool steering;
    } cases[] = {{"true", true}, {"True", false}, {"1", false}, {"false", false}, {"", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        auto info = read(std::string("<vehicle><wheels><wheel is_steering='") + c.value + "'/></wheels></vehicle>");
        EXPECT_EQ(info->wheels.at(0).steering, c.steering);
    }
}

// A missing body is an error message, not a failed read: the info still comes back and the mass
// next to the missing attribute is stored.
TEST(VehicleInfo, ChassisWithoutBodyIsLoggedAndLeftEmpty)
{
    // The capture has to exist before read() runs, since the message is written during parsing.
    vko::testing::ChannelCapture err(vko::ERR);
    auto info = read("<vehicle><chassis mass='5'/></vehicle>");
    // Comparing the whole text also proves that nothing else was logged on this channel.
    EXPECT_EQ(err.text(), "[XML] Required parameter body is missing from node chassis\n");
    EXPECT_EQ(info->chassis_body, idstring());
    EXPECT_FLOAT_EQ(info->chassis_mass, 5.0f) << "reading goes on";
}

// Guards against copies sharing one wheel list: the source is emptied after the copy, and the copy
// must still have its wheel.
TEST(VehicleInfo, CopiesKeepTheirOwnWheels)
{
    auto info = read("<vehicle><wheels><wheel object='a'/></wheels></vehicle>");
    VehicleInfo copy = *info;
    info->wheels.clear();
    ASSERT_EQ(copy.wheels.size(), 1u);
    EXPECT_EQ(copy.wheels[0].object, idstring("a"));
}

// Parsing accepts these values; refusal() then answers with a reason, or with an empty text when
// the vehicle is usable.
TEST(VehicleInfo, RefusesWhatWouldDivideByZero)
{
    // One wheel over the limit; the case with ten wheels written out shows that the limit itself
    // is accepted.
    const std::string eleven_wheels = [] {
        std::string wheels;
        for (int i = 0; i < 11; ++i)
            wheels += "<wheel/>";
        return "<wheels>" + wheels + "</wheels>";
    }();
    // A null refusal means accepted. The rpm cases lean on the defaults 1000, 5500 and 7500:
    // min_rpm 5500 meets the default optimum and is refused, while 6000 lies above it and passes,
    // because equality is what counts. A negative radius or torque passes too. The text -1e39 is
    // beyond the float range, so it is reported as -inf.
    const struct {
        std::string body;
        const char *refusal;
    } cases[] = {
        {"", nullptr},
        {"<wheels><wheel/><wheel/><wheel/><wheel/><wheel/><wheel/><wheel/><wheel/><wheel/><wheel/></wheels>",
         nullptr},
        {eleven_wheels, "more than 10 wheels"},
        {"<wheels><wheel suspension_length='0'/></wheels>", "a wheel's suspension length is not above 0"},
        {"<wheels><wheel suspension_length='-3'/></wheels>", "a wheel's suspension length is not above 0"},
        {"<wheels><wheel mass='0'/></wheels>", "a wheel's mass is not above 0"},
        {"<wheels><wheel radius='-5'/></wheels>", nullptr},
        {"<engine min_rpm='5500'/>", "the minimum rpm equals the optimal rpm"},
        {"<engine opt_rpm='7500'/>", "the optimal rpm equals the maximum rpm"},
        {"<engine min_rpm='6000'/>", nullptr},
        // Named with the value read.
        {"<engine torque='inf'/>", "the engine's torque inf is not a finite number"},
        {"<engine torque_at_min_rpm='nan'/>", "the engine's torque_at_min_rpm nan is not a finite number"},
        {"<engine torque_at_max_rpm='-1e39'/>", "the engine's torque_at_max_rpm -inf is not a finite number"},
        {"<wheels><wheel braking_torque='-inf'/></wheels>", "a wheel's braking_torque -inf is not a finite number"},
        {"<engine torque='-250'/>", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.body);
        // The text is copied into a string here because the info it came from is destroyed at the
        // end of the statement.
        const std::string refusal = read("<vehicle>" + c.body + "</vehicle>")->refusal();
        EXPECT_EQ(refusal, c.refusal ? c.refusal : "");
    }
}

} // namespace
