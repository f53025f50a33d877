/*
 * Tests the heap registry and the memory limits that feed it. The registry tests create heaps of
 * each kind, look them up and provoke the two failures, a duplicate name and a bad alignment. The
 * limit tests load a settings text through SettingsFile, call MemoryLimits::read and check the
 * static fields, then turn limits into heaps. The registry and those fields are process-wide, so
 * heap names differ between tests, limits_read is put back, and the LuaHeap test runs in a process
 * of its own.
 */
#include "veskox/memory/heapmanager.h"

#include "veskox/utility/configfile.h"
#include "veskox/memory/debugheap.h"
#include "veskox/utility/debugstream.h"
#include "veskox/memory/dynamicheap.h"
#include "veskox/utility/error.h"
#include "veskox/memory/memorylimits.h"
#include "veskox/memory/staticheap.h"
#include "platform/virtualmemory.h"
#include "tests/support/channelcapture.h"
#include "tests/support/errortext.h"
#include "tests/support/heaptesting.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace vko;
using vko::testing::ChannelCapture;
using vko::testing::count_of;

constexpr size_t MB = 0x100000;

// The registry lives as long as the process; each test uses names of its own.
TEST(HeapManager, CreatesEachKindAndFindsItByName)
{
    struct Case {
        const char *name;
        bool dynamic;
        bool debug;
    };
    for (Case c : {Case{"KindsDynRel", true, false}, Case{"KindsDynDbg", true, true},
                   Case{"KindsStatRel", false, false}, Case{"KindsStatDbg", false, true}}) {
        EXPECT_FALSE(HeapManager::heap_exists(c.name));
        HeapBase *heap = HeapManager::create_heap(c.name, c.dynamic, c.debug, 2 * MB, 16, nullptr);
        ASSERT_NE(heap, nullptr);
        EXPECT_TRUE(HeapManager::heap_exists(c.name));
        EXPECT_EQ(HeapManager::find_heap(c.name), heap);
        EXPECT_STREQ(heap->name(), c.name);
        if (c.dynamic && c.debug)
            EXPECT_NE(dynamic_cast<DynamicHeap<1> *>(heap), nullptr);
        else if (c.dynamic)
            EXPECT_NE(dynamic_cast<DynamicHeap<0> *>(heap), nullptr);
        else if (c.debug)
            EXPECT_NE(dynamic_cast<StaticHeap<1> *>(heap), nullptr);
        else
            EXPECT_NE(dynamic_cast<StaticHeap<0> *>(heap), nullptr);
        // A debug heap is built without a backing argument and must not pass through; a release
        // heap does so exactly when the build's backing is SYSTEM.
        EXPECT_EQ(heap->passes_through(), !c.debug && BUILD_HEAP_BACKING == HeapBacking::SYSTEM);
    }
    EXPECT_EQ(HeapManager::find_heap("kindsdynrel"), nullptr) << "names are compared exactly";
}

TEST(HeapManager, ANameIsManagedOnce)
{
    HeapManager::create_heap("TwicePhysics", true, false, MB, 8, nullptr);
    EXPECT_EQ(vko::testing::message_of<ErrorWithCStack>(
                  [] { HeapManager::create_heap("TwicePhysics", true, false, MB, 8, nullptr); }),
              "engine/veskox/veskox/utility/heap_manager:21 !heap_exists(name) heap already managed");
}

TEST(HeapManager, AFailedConstructionRegistersNothing)
{
    // The alignment of 0 makes the constructor throw, which happens before create_heap reaches its
    // map assignment.
    EXPECT_THROW(HeapManager::create_heap("NoAlignment", true, false, MB, 0, nullptr), ErrorWithCStack);
    EXPECT_FALSE(HeapManager::heap_exists("NoAlignment"));
}

// Makes a settings text the process's table, as the application's settings
// file is at start-up.
class SettingsFile {
public:
    explicit SettingsFile(const std::string &text)
    {
        // For an empty text no file is written, and load gets the path of a file that does not
        // exist.
        if (!text.empty())
            _scratch.write("veskox.cfg", text);
        ConfigFile::load(_scratch / "veskox.cfg", {});
    }
    // Drops the table, but values that MemoryLimits::read has already copied into its static
    // fields stay.
    ~SettingsFile() { ConfigFile::destroy(); }

private:
    vko::testing::TempDir _scratch;
};

TEST(MemoryLimits, WithoutASettingsFileTheDefaultsHold)
{
    // Clearing the flag first lets the check at the end prove that read sets it; the old value is
    // restored for later tests.
    bool was_read = MemoryLimits::limits_read.exchange(false);
    SettingsFile none("");
    MemoryLimits::read();
    // Shifting bytes right by 20 gives whole megabytes: 8 GB becomes 8192.
    EXPECT_EQ(static_cast<uint64_t>(MemoryLimits::pretend), platform::memory_status().total_physical >> 20);
    EXPECT_GT(MemoryLimits::pretend, 0);
    EXPECT_EQ(MemoryLimits::lua, 0);
    EXPECT_EQ(MemoryLimits::physics, 0);
    EXPECT_EQ(MemoryLimits::sound_cache, 10);
    EXPECT_EQ(MemoryLimits::bink, 0);
    EXPECT_EQ(MemoryLimits::soft_system, 256);
    EXPECT_EQ(MemoryLimits::hard_system, 512);
    EXPECT_TRUE(MemoryLimits::limits_read);
    MemoryLimits::limits_read = was_read;
}

TEST(MemoryLimits, SettingsOverrideTheDefaults)
{
    bool was_read = MemoryLimits::limits_read;
    // The two system limits stand under [win32] and the others under [all], yet read asks for all
    // of them by plain name.
    SettingsFile settings("[all]\nmemory_pretend = 0\nmemory_lua_limit = -64\nmemory_physics_limit = 32\n"
                          "memory_bink_limit = 8\nmemory_sound_cache_limit = 20\n[win32]\n"
                          "memory_soft_system_limit = 100\nmemory_hard_system_limit = 200\n");
    MemoryLimits::read();
    EXPECT_EQ(static_cast<uint64_t>(MemoryLimits::pretend), platform::memory_status().total_physical >> 20)
        << "0 means the machine's memory";
    EXPECT_EQ(MemoryLimits::lua, -64);
    EXPECT_EQ(MemoryLimits::physics, 32);
    EXPECT_EQ(MemoryLimits::bink, 8);
    EXPECT_EQ(MemoryLimits::sound_cache, 20);
    EXPECT_EQ(MemoryLimits::soft_system, 100);
    EXPECT_EQ(MemoryLimits::hard_system, 200);
    MemoryLimits::limits_read = was_read;
}

TEST(MemoryLimits, TheSignOfALimitChoosesTheHeap)
{
    EXPECT_EQ(create_limited_heap("SignNone", 0, 8, nullptr), nullptr);
    EXPECT_EQ(HeapManager::find_heap("SignNone"), nullptr);

    auto *dynamic = dynamic_cast<DynamicHeap<0> *>(create_limited_heap("SignDynamic", -64, 8, nullptr));
    ASSERT_NE(dynamic, nullptr);
    // The sign only selects the dynamic heap; the size is its magnitude, so -64 gives 64 << 20 =
    // 67108864 bytes.
    EXPECT_EQ(dynamic->heap_size_max(), 64 * MB);
    EXPECT_EQ(dynamic->default_alignment(), 8u);
    EXPECT_EQ(HeapManager::find_heap("SignDynamic"), dynamic);

    auto *fixed = dynamic_cast<StaticHeap<0> *>(create_limited_heap("SignStatic", 32, 16, nullptr));
    ASSERT_NE(fixed, nullptr);
    EXPECT_EQ(fixed->size(), 32 * MB);
}

// "memory_lua_limit = -64": the application's heap for scripts is dynamic
// with a 64 MB limit; past it an allocation raises, the limit is logged once,
// and small requests still succeed.
std::string lua_limit_holds()
{
    {
        // The table is needed only while read runs, so it can go at the end of this block.
        SettingsFile settings("[all]\nmemory_lua_limit = -64\n");
        MemoryLimits::read();
    }
    if (MemoryLimits::lua != -64 || !MemoryLimits::limits_read)
        return "the settings were not read";
    // The capture has to be in place before the loop below crosses the limit, or the line would be
    // missed.
    ChannelCapture err(ERR);
    HeapBase *lua_heap = create_limited_heap("LuaHeap", MemoryLimits::lua, 8, nullptr);
    if (HeapManager::find_heap("LuaHeap") != lua_heap || !dynamic_cast<DynamicHeap<0> *>(lua_heap))
        return "LuaHeap is not a registered dynamic heap";

    std::vector<void *> blocks;
    int raised = 0;
    // Three raises are wanted so that the single log line checked below means something: one raise
    // could not show that repeats stay quiet. The cap of 200 requests ends the loop if the limit
    // does not work.
    for (int i = 0; i < 200 && raised < 3; ++i) {
        try {
            void *p = lua_heap->reallocate(nullptr, MB);
            if (!p)
                return "null instead of an exception";
            blocks.push_back(p);
        } catch (const OOMException &e) {
            if (std::string(e.what()) != "Out of memory in heap LuaHeap")
                return std::string("wrong text: ") + e.what();
            ++raised;
        }
    }
    if (raised != 3)
        return "the limit never raised";
    // At most 64 blocks of 1 MB fit under the limit; the lower bound of 60 leaves up to 4 MB for
    // the heap's own overhead.
    if (blocks.size() < 60 || blocks.size() > 64)
        return "the limit let " + std::to_string(blocks.size()) + " MB through";
    if (count_of(err.text(), "[DynamicHeap] heap LuaHeap memory limit 67108864 exceeded\n") != 1)
        return "expected the limit line once: " + err.text();
    void *small = lua_heap->reallocate(nullptr, 200);
    if (!small)
        return "a small request failed";
    lua_heap->free(small);
    for (void *p : blocks)
        lua_heap->free(p);
    return lua_heap->live_count() == 0 ? std::string() : "blocks left";
}

TEST(MemoryLimitsDeathTest, ALuaLimitMakesALimitedLuaHeap)
{
    // In a shared process LuaHeap would stay registered and the limits would stay changed for the
    // tests that follow.
    VKO_EXPECT_IN_FRESH_PROCESS(lua_limit_holds);
}

} // namespace
