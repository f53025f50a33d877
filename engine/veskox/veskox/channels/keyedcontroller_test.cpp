#include "veskox/constcontroller.h"
#include "veskox/linearcontroller.h"

#include "tests/support/mathcheck.h"
#include "veskox/persistent/objectfactory.h"
#include "veskox/persistent/referencemap.h"
#include "veskox/files/datastore.h"
#include "veskox/vesko.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using vko::Vector3;

vko::Archive reader(const std::string &bytes)
{
    auto *store = new vko::MemoryDataStore();
    store->write(0, bytes.data(), static_cast<uint32_t>(bytes.size()));
    return vko::Archive("channel.vesko", store, 0, bytes.size(), false);
}

std::string saved(const vko::PersistentObject &object)
{
    auto *store = new vko::MemoryDataStore();
    vko::Archive out("out", store, 0, 0, true);
    vko::ReferenceMap references;
    object.save(out, references);
    std::string bytes(store->size(), '\0');
    store->read(0, bytes.data(), static_cast<uint32_t>(bytes.size()));
    return bytes;
}

template <class T> void put(std::string &bytes, const T &value)
{
    bytes.append(reinterpret_cast<const char *>(&value), sizeof(value));
}

// A looping track of three Vector3 keys over [1, 7], named "door_pos".
std::string vector3_record()
{
    std::string bytes("door_pos", 9);
    put<uint32_t>(bytes, 2);
    put<float>(bytes, 1);
    put<float>(bytes, 7);
    put<uint32_t>(bytes, 3);
    const std::pair<float, Vector3> keys[] = {{1, {0, 0, 0}}, {3, {10, -20, 4}}, {7, {30, 20, -4}}};
    for (const auto &[time, value] : keys) {
        put(bytes, time);
        put(bytes, value);
    }
    return bytes;
}

std::unique_ptr<vko::PersistentObject> loaded(uint32_t type_id, const std::string &record)
{
    vko::Vesko root;
    std::unique_ptr<vko::PersistentObject> object(vko::ObjectFactory::instance()->create(type_id));
    vko::Archive in = reader(record);
    vko::ReferenceMap references;
    object->load(in, references);
    EXPECT_EQ(in.position(), record.size());
    return object;
}

TEST(LinearVector3Controller, SavedAndReloadedIsTheSameChannel)
{
    const std::string record = vector3_record();
    auto first = loaded(vko::LinearVector3Controller::TYPE_ID, record);
    EXPECT_EQ(saved(*first), record);
    auto second = loaded(vko::LinearVector3Controller::TYPE_ID, saved(*first));
    EXPECT_EQ(saved(*second), record);
    EXPECT_EQ(second->name().s(), "door_pos");

    auto &a = dynamic_cast<vko::LinearVector3Controller &>(*first);
    auto &b = dynamic_cast<vko::LinearVector3Controller &>(*second);
    EXPECT_TRUE(b.is_looping());
    EXPECT_EQ(b.start_time(), 1);
    EXPECT_EQ(b.end_time(), 7);
    struct Case {
        float time;
        Vector3 expected;
    } cases[] = {
        {1, {0, 0, 0}},    {3, {10, -20, 4}},   {7, {30, 20, -4}},  // keys
        {2, {5, -10, 2}},  {5, {20, 0, 0}},                          // midpoints
        {9, {10, -20, 4}}, {-1, {20, 0, 0}},   {17, {20, 0, 0}},    // looped
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.time);
        Vector3 from_a(-1, -1, -1);
        Vector3 from_b(-2, -2, -2);
        a.evaluate(c.time, from_a);
        b.evaluate(c.time, from_b);
        EXPECT_ALL_NEAR(from_a, c.expected, 1e-5f);
        EXPECT_EQ(from_a, from_b);
    }
}

TEST(LinearFloatController, EvaluatesItsKeysThroughTheFloatChannelInterface)
{
    std::string record("", 1);
    put<uint32_t>(record, 0);
    put<float>(record, 0);
    put<float>(record, 4);
    put<uint32_t>(record, 2);
    put<float>(record, 0);
    put<float>(record, 1);
    put<float>(record, 4);
    put<float>(record, 3);
    auto object = loaded(vko::LinearFloatController::TYPE_ID, record);
    // The way animatables reach a channel: by its value tag.
    ASSERT_TRUE(object->is_kind_of(vko::FloatController::VALUE_TAG));
    auto &channel = static_cast<vko::FloatController &>(static_cast<vko::Controller &>(*object));
    EXPECT_FALSE(channel.is_looping());
    float value = 0;
    channel.evaluate(1.0f, value);
    EXPECT_FLOAT_EQ(value, 1.5f);
    channel.evaluate(9.0f, value);
    EXPECT_FLOAT_EQ(value, 3);
    EXPECT_EQ(saved(*object), record);
}

TEST(LinearControllers, EvaluateToNothingUntilLoaded)
{
    vko::LinearFloatController f;
    vko::LinearVector3Controller v;
    EXPECT_EQ(f.start_time(), 0);
    EXPECT_EQ(f.end_time(), 0);
    EXPECT_FALSE(f.is_looping());
    EXPECT_TRUE(f.name() == vko::idstring());
    float value = 42;
    f.evaluate(0.0f, value);
    EXPECT_EQ(value, 42);
    Vector3 point(1, 2, 3);
    v.evaluate(0.0f, point);
    EXPECT_EQ(point, Vector3(1, 2, 3));
}

TEST(ConstFloatController, AnswersItsValueAtAnyTime)
{
    vko::ConstFloatController fresh;
    float value = 9;
    fresh.evaluate(3.0f, value);
    EXPECT_EQ(value, 0);

    std::string record("glow", 5);
    put<float>(record, 2.5f);
    auto object = loaded(vko::ConstFloatController::TYPE_ID, record);
    auto &channel = dynamic_cast<vko::ConstFloatController &>(*object);
    for (float time : {-100.0f, 0.0f, 1e9f}) {
        channel.evaluate(time, value);
        EXPECT_EQ(value, 2.5f);
    }
    EXPECT_EQ(channel.start_time(), 0);
    EXPECT_FALSE(channel.is_looping());
    EXPECT_EQ(saved(channel), record);
    // Clones share channels instead of copying them.
    EXPECT_EQ(channel.clone(), nullptr);
}

TEST(PersistentObject, NameWithoutItsZeroEndsWithTheRecord)
{
    std::string record = "unterminated";
    vko::ConstFloatController c;
    vko::Archive in = reader(record);
    vko::ReferenceMap references;
    EXPECT_THROW(c.load(in, references), std::range_error);
    EXPECT_EQ(c.name().s(), "unterminated");
}

TEST(Controllers, AnswerTheirTypeTests)
{
    constexpr uint32_t root = 0x63BE3013, persistent = 0x2EB43C77, controller = 0x7A136AF5;
    constexpr uint32_t float_tag = 1895911782, vector3_tag = 520177156;
    const vko::ConstFloatController c;
    const vko::LinearFloatController lf;
    const vko::LinearVector3Controller lv;
    struct Case {
        const vko::PersistentObject *object;
        uint32_t own;
        std::vector<uint32_t> kinds;
        std::vector<uint32_t> not_kinds;
    } cases[] = {
        {&c, 0x2060697E, {0x2060697E, float_tag, persistent, controller, root}, {vector3_tag, 0x76BF5B66, 0}},
        {&lf, 0x76BF5B66, {0x76BF5B66, float_tag, persistent, controller, root}, {vector3_tag, 0x2060697E}},
        {&lv, 0x26A5128C, {0x26A5128C, vector3_tag, persistent, controller, root}, {float_tag, 0x76BF5B66}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.own);
        EXPECT_EQ(k.object->type_id(), k.own);
        for (uint32_t id : k.kinds)
            EXPECT_TRUE(k.object->is_kind_of(id)) << std::hex << id;
        for (uint32_t id : k.not_kinds)
            EXPECT_FALSE(k.object->is_kind_of(id)) << std::hex << id;
    }
}

} // namespace
