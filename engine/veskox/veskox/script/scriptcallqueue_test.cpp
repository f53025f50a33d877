/*
 * Checks that the script call queue keeps its order while its ring grows or wraps, skips calls
 * whose object has died, and keeps the remaining calls when one raises. The queued calls go to a
 * script function, record, which appends to a global list; calls() reads that list back as one
 * text, so the order and the arguments of the calls that ran are compared in one step.
 */
#include "veskox/script/scriptcallqueue.h"

#include "veskox/script/luaerror.h"
#include "tests/support/programhost.h"
#include "tests/support/scriptobjects.h"
#include "tests/support/scripttesting.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using vko::LuaInterpreter;
using vko::ScriptCallback;
using vko::ScriptCallQueue;
using vko::ScriptHost;
using vko::ScriptRef;
using vko::testing::run;

class ScriptCallQueueTest : public vko::testing::ScriptTest {
protected:
    void SetUp() override
    {
        host = vko::testing::started_script_host();
        // Built only for what its constructor does; the object itself is gone when SetUp ends.
        vko::testing::Widget registers_widget;
        // The arguments of one call are joined by spaces and calls() joins the entries by commas,
        // so record(1) and then record(2, 'w') read back as "1,2 w".
        run(host->main(), "calls = {} function record(...) calls[#calls + 1] = table.concat({...}, ' ') end");
        record = ref_of("record");
    }
    void TearDown() override { host.reset(); }

    ScriptRef ref_of(const char *expression) { return vko::testing::reference_to(host->main(), expression); }
    // record(n)
    ScriptCallback numbered(int32_t n) const
    {
        ScriptCallback call(record);
        call.add_number(n);
        return call;
    }
    std::string calls() { return run(host->main(), "return table.concat(calls, ',')"); }

    std::unique_ptr<ScriptHost> host;
    ScriptRef record;
};

TEST_F(ScriptCallQueueTest, GrowsKeepingTheOrderOfItsCalls)
{
    struct Case {
        const char *name;
        size_t capacity;
        size_t run_before;  // pushed and run first, so the head has moved on
        int32_t pushed;
        size_t grown;
    };
    // With capacity 8 and 5 calls run before, the head stands at 5 and eight pushes fill slots 5
    // to 7 and 0 to 4. The ninth finds the ring full: it grows to 16, the entries move to slots 5
    // to 12 and the new one takes 13.
    const Case cases[] = {
        {"empty: the first push makes room for 16", 0, 0, 1, 16},
        {"below 8 grows to 16", 4, 0, 5, 16},
        {"8 doubles to 16", 8, 0, 9, 16},
        {"8 with a wrapped head", 8, 5, 9, 16},
        {"16 with a wrapped head doubles", 16, 11, 17, 32},
        {"12 doubles to 24", 12, 0, 13, 24},
        {"no growth while there is room", 16, 3, 16, 16},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        run(host->main(), "calls = {}");
        ScriptCallQueue queue(c.capacity);
        for (size_t i = 0; i < c.run_before; ++i)
            queue.push(numbered(0));
        queue.run_all();
        // Drops the zeros recorded by the calls that only moved the head.
        run(host->main(), "calls = {}");
        ASSERT_EQ(queue.capacity(), c.capacity);
        // Holds because run_before is 0 or below the capacity in each case, so the head has not
        // wrapped yet.
        ASSERT_EQ(queue.head(), c.run_before);
        std::string expected;
        for (int32_t n = 1; n <= c.pushed; ++n) {
            queue.push(numbered(n));
            expected += (n > 1 ? "," : "") + std::to_string(n);
        }
        EXPECT_EQ(queue.capacity(), c.grown);
        EXPECT_EQ(queue.size(), static_cast<size_t>(c.pushed));
        EXPECT_EQ(calls(), "");  // nothing runs before run_all
        queue.run_all();
        EXPECT_EQ(calls(), expected);
        EXPECT_EQ(queue.size(), 0u);
    }
}

TEST_F(ScriptCallQueueTest, DropsACallWhoseObjectDiedAndRunsTheOthers)
{
    auto widget = std::make_unique<vko::testing::Widget>("w");
    ScriptCallQueue queue;
    queue.push(numbered(1));
    // tostring turns the null object, which arrives as nil, into text that shows in the record.
    ScriptCallback with_widget(ref_of("function(n, w, none) record(n, w:name(), tostring(none)) end"));
    with_widget.add_number(2);
    with_widget.add_object(widget.get());
    with_widget.add_object(nullptr);
    // push takes its call by value, so the same callback can be queued again, here and further
    // down.
    queue.push(with_widget);
    queue.push(with_widget);
    queue.push(numbered(3));
    queue.run_all();
    EXPECT_EQ(calls(), "1,2 w nil,2 w nil,3");

    run(host->main(), "calls = {}");
    queue.push(numbered(4));
    queue.push(with_widget);
    queue.push(numbered(5));
    // The object dies between the push and the run; its call must then be dropped without raising
    // or holding up call 5.
    widget.reset();
    queue.run_all();
    EXPECT_EQ(calls(), "4,5");
}

// A call that raises is taken off the queue; the ones after it wait for
// the next run.
TEST_F(ScriptCallQueueTest, ACallThatRaisesLeavesTheRestQueued)
{
    ScriptCallQueue queue;
    queue.push(numbered(1));
    queue.push(ScriptCallback(ref_of("function() error('broken trigger') end")));
    queue.push(numbered(2));
    EXPECT_THROW(queue.run_all(), vko::LuaError);
    EXPECT_EQ(calls(), "1");
    // Call 1 and the raising call have both left the queue, so only call 2 is still waiting.
    EXPECT_EQ(queue.size(), 1u);
    queue.run_all();
    EXPECT_EQ(calls(), "1,2");
    EXPECT_EQ(queue.size(), 0u);
}

} // namespace
