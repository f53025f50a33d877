/*
 * Checks the engine root through its public interface: what its factory creates, what its
 * constructor sets up for the whole process, the order of its debug drawers, and how
 * DebugLineScope swaps them. Each test makes its own root and lets it go before it ends, since the
 * root is a singleton and one test asserts that none is left over. The expected ids and ancestors
 * are written out here as numbers instead of being taken from the classes, so a changed id shows
 * up as a failure.
 */
#include "veskox/vesko.h"

#include "veskox/crash/processorinfo.h"
#include "veskox/math/dotproduct.h"
#include "veskox/profiling/debuglinebuffer.h"
#include "veskox/profiling/profiler.h"
#include "veskox/render/statstext.h"
#include "veskox/persistent/persistentobject.h"
#include "veskox/render/lineobject3d.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

namespace {

// Ids that objects answer to besides their own. OBJECT3D and ANIMATABLE are also creatable classes
// with rows in the table below; the others named here serve only as ancestors.
constexpr uint32_t ROOT = 0x63be3013, PERSISTENT = 0x2eb43c77, SCRIPT = 0x0024aa91;
constexpr uint32_t TEXTURE = 0x4b3b2ecc, PRODUCER = 0x5b504537, UV_DUPLICATION = 0xe87ca77c,
                   INDICES = 0x7c0d26dd, BONES = 0x57892a08, RENDERABLE = 0x3a6e0f0d, OBJECT3D = 0x0ffcd100,
                   ANIMATABLE = 0x74f7363f, CONTROLLER = 0x7a136af5, FLOAT_TAG = 0x71015166,
                   VECTOR3_TAG = 0x1f014604, ROTATION_TAG = 0x564e7a11, SHADER_SOURCE = 0x5de610b1;

using Chain = std::vector<uint32_t>;
// The chains leave out the class's own id, which the test adds itself. They are searched by
// membership, so their order does not affect the result.
const Chain PLAIN = {PERSISTENT, ROOT};
const Chain TEXTURES = {TEXTURE, PERSISTENT, ROOT};
const Chain GP = {UV_DUPLICATION, PRODUCER, PERSISTENT, ROOT};
const Chain OBJECT = {SCRIPT, ANIMATABLE, PERSISTENT, ROOT};
// Differs from OBJECT by OBJECT3D alone: the row for 0x0ffcd100 is that class itself, so there its
// own id covers it.
const Chain SCENE = {SCRIPT, OBJECT3D, ANIMATABLE, PERSISTENT, ROOT};
const Chain FLOATS = {FLOAT_TAG, CONTROLLER, PERSISTENT, ROOT};
const Chain VECTORS = {VECTOR3_TAG, CONTROLLER, PERSISTENT, ROOT};
const Chain ROTATIONS = {ROTATION_TAG, CONTROLLER, PERSISTENT, ROOT};

// The registry in its order, each id with the ancestors its class accepts
// besides itself.
const struct {
    // Every chain ends in ROOT, but not every one holds PERSISTENT: the row for 0x3c54609c lacks
    // it, so that object is expected to refuse the id although the factory hands it out as a
    // PersistentObject.
    uint32_t id;
    Chain ancestors;
} REGISTRY[] = {
    {0x0ffcd100, OBJECT},    {0x33552583, PLAIN},     {0x62212d88, {SCRIPT, RENDERABLE, OBJECT3D, ANIMATABLE, PERSISTENT, ROOT}},
    {0x7623c465, PLAIN},     {0x7ab072d3, PLAIN},     {0x072b4d37, TEXTURES},
    {0x2c5d6201, TEXTURES},  {0x1d0b1808, TEXTURES},  {0x3c54609c, {SHADER_SOURCE, SCRIPT, ROOT}},
    {0x29276b1d, PLAIN},     {0x2c1f096f, GP},        {0x5ed2532f, GP},
    {0xe3a3b1ca, GP},        {0x65cc1825, {BONES, PERSISTENT, ROOT}},
    {0x4c507a13, PLAIN},     {0x03b634bd, {INDICES, PERSISTENT, ROOT}},
    {0x46bf31a7, SCENE},     {0xffa13b80, SCENE},     {0x2060697e, FLOATS},
    {0x6da951b2, FLOATS},    {0x76bf5b66, FLOATS},    {0x29743550, FLOATS},
    {0x5b0168d0, VECTORS},   {0x544e238f, VECTORS},   {0x26a5128c, VECTORS},
    {0x28db639a, VECTORS},   {0x33da0fc4, VECTORS},   {0x2e540f3c, ROTATIONS},
    {0x033606e8, ROTATIONS}, {0x007fb371, ROTATIONS}, {0x648a206c, ROTATIONS},
    {0x197345a5, ROTATIONS}, {0x22126dc0, ROTATIONS}, {0x679d695b, ROTATIONS},
    {0x3d756e0c, PLAIN},     {0xf6c1eef7, ROTATIONS}, {0xdd41d329, VECTORS},
    {0x95bb08f7, ROTATIONS}, {0x5dc011b8, PLAIN},     {0x74f7363f, PLAIN},
    {0x186a8bbf, PLAIN},
};

// Every id creates its class, which accepts exactly its chain among all the
// ids the registry and its ancestors use.
TEST(Vesko, CreatesEachRegisteredClassWithItsKindOfChain)
{
    // Guards this table against a lost row. A class added to the engine's registry needs a row
    // here and a higher count, as the loop below visits only the rows it finds.
    ASSERT_EQ(std::size(REGISTRY), 41u);
    // The 18 ids listed here are not creatable; the loop adds the 41 that are, which gives 59. The
    // four written as bare numbers stand in no chain, so every object must refuse them.
    std::set<uint32_t> every = {ROOT,     PERSISTENT, SCRIPT, TEXTURE,   0x35426fd3, PRODUCER,   UV_DUPLICATION,
                                INDICES,  RENDERABLE, BONES,  0x28c62c02, 0x314956bb, CONTROLLER, FLOAT_TAG,
                                VECTOR3_TAG, ROTATION_TAG, 0x787d4ceb, SHADER_SOURCE};
    for (const auto &entry : REGISTRY)
        every.insert(entry.id);
    vko::Vesko root;
    for (const auto &entry : REGISTRY) {
        SCOPED_TRACE(::testing::Message() << std::hex << entry.id);
        std::unique_ptr<vko::PersistentObject> object(root.object_factory().create(entry.id));
        ASSERT_NE(object, nullptr);
        EXPECT_EQ(object->type_id(), entry.id);
        for (uint32_t id : every) {
            // For 0x072b4d37 this is true for the id itself, TEXTURE, PERSISTENT and ROOT, and
            // false for the other 55 ids, so a surplus ancestor fails just as a missing one does.
            bool expected = id == entry.id || std::count(entry.ancestors.begin(), entry.ancestors.end(), id) > 0;
            EXPECT_EQ(object->is_kind_of(id), expected) << std::hex << id;
        }
    }
    // An id without a registered creator answers null instead of raising an error.
    EXPECT_EQ(root.object_factory().create(0x35426fd3), nullptr);
}

TEST(Vesko, MakesTheProfilerAndSelectsTheProcessorsDotProducts)
{
    vko::Vesko root;
    EXPECT_NE(vko::Profiler::existing_instance(), nullptr);
    // Starts from the plain SSE table and asks for the higher feature first, because a processor
    // that lists SSE4.1 normally lists SSE3 too. An earlier test's root may have made the
    // selection already; the expectation still holds, as the processor is the same.
    vko::DotProductTable expected = vko::dot_products_sse;
    const std::vector<std::string> &features = vko::ProcessorInfo::instance().present_features;
    if (std::count(features.begin(), features.end(), "SSE4.1"))
        expected = vko::dot_products_sse41;
    else if (std::count(features.begin(), features.end(), "SSE3"))
        expected = vko::dot_products_sse3;
    EXPECT_EQ(vko::dot_products.dot4, expected.dot4);
    EXPECT_EQ(vko::dot_products.dot3, expected.dot3);
}

// The drawers come in the order line objects 0 to 3, statistics overlay,
// line object 4, line buffer, and go in that same order, each really made
// or gone when told.
TEST(Vesko, MakesAndDestroysTheDrawersInTheirOrder)
{
    // Static because drawer_watch is a plain function pointer, which only a lambda without
    // captures converts to. They outlive the test, so they are cleared first in case it runs again
    // in the same process.
    static std::vector<std::pair<int32_t, bool>> events;
    static std::vector<bool> overlay_existed;
    events.clear();
    overlay_existed.clear();
    vko::Vesko::drawer_watch = [](int32_t position, bool made) {
        events.emplace_back(position, made);
        if (position == vko::Vesko::STATS_OVERLAY)
            overlay_existed.push_back(vko::StatsText::instance() != nullptr);
    };
    // Makes the root and destroys it in one statement, so the watcher sees both sequences.
    std::make_unique<vko::Vesko>().reset();
    // The hook is shared by all roots and would otherwise go on recording those of later tests.
    vko::Vesko::drawer_watch = nullptr;
    std::vector<std::pair<int32_t, bool>> expected;
    // Gives 14 events: positions 0, 1, 2, 3, -1, 4, 5 with true, then the same seven in the same
    // order with false.
    for (bool made : {true, false})
        for (int32_t position : {0, 1, 2, 3, -1, 4, 5})
            expected.emplace_back(position, made);
    EXPECT_EQ(events, expected);
    EXPECT_EQ(overlay_existed, (std::vector<bool>{true, false}));
}

TEST(Vesko, DestroyingTheRootClearsTheSingletonForASecondRoot)
{
    ASSERT_EQ(vko::Vesko::instance(), nullptr);
    // The second round shows that the first root left nothing behind that would keep another from
    // being made and published.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        auto root = std::make_unique<vko::Vesko>();
        EXPECT_EQ(vko::Vesko::instance(), root.get());
        root.reset();
        EXPECT_EQ(vko::Vesko::instance(), nullptr);
        EXPECT_EQ(vko::ObjectFactory::instance(), nullptr);
    }
}

TEST(Vesko, FrameLineObjectsAnswerZeroToQueryTwoAndThreeDrawsOnTheScreen)
{
    vko::Vesko root;
    for (uint32_t position = 0; position < vko::Vesko::DEBUG_LINE_OBJECTS; ++position) {
        SCOPED_TRACE(position);
        vko::LineObject3D &lines = root.debug_line_object(position);
        // Object 1 answers 0 but does not draw on the screen, object 3 does both, and 0, 2 and 4
        // keep the defaults: 1 and not on the screen.
        const bool frame_lines = position == 1 || position == 3;
        EXPECT_EQ(lines.shader_parameters().query_2(), frame_lines ? 0 : 1);
        EXPECT_EQ(lines.screen_space(), position == 3);
        EXPECT_TRUE(lines.is_kind_of(RENDERABLE));
        EXPECT_TRUE(lines.accepts_lines());
    }
}

// A scene's drawers are current inside its scope, null ones leave the
// root's in place, and the root's come back after it, even past a throw.
TEST(Vesko, DebugLineScopeInstallsTheGivenDrawersAndPutsTheOldOnesBack)
{
    vko::Vesko root;
    vko::LineObject3D scene_lines[3];
    vko::DebugLineBuffer scene_buffer(1.0f);
    struct Case {
        const char *what;
        // Index 3 is the null place of the first case, and scene_lines[0] stands at both 0 and 4:
        // one drawer may fill several places.
        vko::LineObject3D *given[vko::Vesko::DEBUG_LINE_OBJECTS];
        vko::DebugLineBuffer *buffer;
    } cases[] = {
        {"all but the fourth", {&scene_lines[0], &scene_lines[1], &scene_lines[2], nullptr, &scene_lines[0]}, &scene_buffer},
        {"none", {}, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        try {
            vko::DebugLineScope scope(c.given, c.buffer);
            for (uint32_t index = 0; index < vko::Vesko::DEBUG_LINE_OBJECTS; ++index) {
                vko::LineObject3D *expected = c.given[index] ? c.given[index] : &root.own_debug_line_object(index);
                EXPECT_EQ(&root.debug_line_object(index), expected) << index;
            }
            EXPECT_EQ(&root.debug_line_buffer(), c.buffer ? c.buffer : &root.own_debug_line_buffer());
            // Leaves the scope by unwinding, so the checks after the catch prove that its
            // destructor alone restores the drawers.
            throw std::runtime_error("leaving");
        } catch (const std::runtime_error &) {
        }
        for (uint32_t index = 0; index < vko::Vesko::DEBUG_LINE_OBJECTS; ++index)
            EXPECT_EQ(&root.debug_line_object(index), &root.own_debug_line_object(index)) << index;
        EXPECT_EQ(&root.debug_line_buffer(), &root.own_debug_line_buffer());
    }
}

} // namespace
