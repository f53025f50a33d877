/*
 * Exercises the Input mostly as scripts see it, with direct C++ calls where a test needs to look
 * inside. The fixture's keyboard and mouse take indexes 0 and 1, so controllers a test adds start
 * at index 2, and many expected numbers follow from that. Hand-driven controllers serve as probes:
 * they count their updates and log the disconnects they receive. The last tests cover list changes
 * made during trigger callbacks, allocations per frame and a second thread.
 */
#include "input/input.h"

#include "input/emptykeyboard.h"
#include "input/emptymouse.h"
#include "input/inputrecorder.h"
#include "input/virtualcontroller.h"
#include "tests/support/handcontroller.h"
#include "tests/support/inputscripts.h"

#include "veskox/memory/defaultheap.h"
#include "veskox/threads/threadregistry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

namespace {

using vko::testing::HandController;
using vko::testing::ScriptTestEnvironment;

// Adds nothing to its base; it only gives these tests their suite name.
class InputTest : public vko::testing::InputScriptTest {};

TEST_F(InputTest, SetUpDevicelessWithTheKeyboardAndTheMouse)
{
    // Exactly one line means the set-up ran once for this fixture.
    EXPECT_EQ(ScriptTestEnvironment::count_lines_starting("INF|INPUT - NO RENDERING SETUP"), 1u);
    EXPECT_EQ(vko::Input::instance(), input.get());
    const struct {
        const char *expression;
        const char *answer;
    } cases[] = {
        {"Input:num_controllers()", "2"},
        {"Input:num_real_controllers()", "2"},
        {"tostring(Input:controller(0) == Input:keyboard())", "true"},
        {"tostring(Input:controller(1) == Input:mouse())", "true"},
        {"Input:controller(0).type_name .. ' ' .. Input:controller(1).type_name", "EmptyKeyboard EmptyMouse"},
        {"tostring(Input:controller(2))", "nil"},
        {"tostring(Input:controller(-1))", "nil"},
        {"Input:controller_index(Input:mouse())", "1"},
        {"Input:controller_index(nil)", "-1"},
        {"Input:controller_index(42)", "-1"},
        {"Input:controller_index(Input)", "-1"},
        {"tostring(Input:any_input())", "false"},
        {"'[' .. Input:text() .. ']'", "[]"},
        {"'[' .. Input:edit_key() .. ']'", "[]"},
    };
    // Each expression runs as its own script and is compared as text, which is why booleans and
    // nil go through tostring in the table.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.expression);
        EXPECT_EQ(run(std::string("return ") + c.expression), c.answer);
    }
}

TEST_F(InputTest, DestroyingAVirtualControllerDisconnectsItEverywhereAndMovesTheRestUp)
{
    // The list becomes keyboard 0, mouse 1, A 2, B 3, C 4. C takes one connection from B and one
    // from A, so a disconnect that drops too much shows up as well as one that drops too little.
    HandController &a = add_hand("A", 2);
    run("B = Input:create_virtual_controller('B') C = Input:create_virtual_controller('C')"
        "B:add_button('x') C:connect(B, 'button', 'x', 'button', 'y') C:connect(A, 'button', 0, 'button', 'z')");
    // Index 4 is C at this point. The pointer stays valid after B goes, since only the list entry
    // moves.
    auto *c = static_cast<vko::VirtualController *>(input->controller(4));
    ASSERT_EQ(c->connections().size(), 2u);
    run("Input:destroy_virtual_controller(B)");
    // C has moved from 4 to 3, while B is neither listed nor alive.
    EXPECT_EQ(run("return Input:controller_index(C) .. ' ' .. Input:controller_index(B) .. ' ' .. tostring(B:alive())"),
              "3 -1 false");
    // Real controllers and bystanders hear about the destruction too, once each; the logged
    // pointer is only compared with null, as its target is gone.
    ASSERT_EQ(a.disconnected.size(), 1u);
    EXPECT_NE(a.disconnected[0], nullptr);
    ASSERT_EQ(c->connections().size(), 1u);  // the one from A stays
    EXPECT_EQ(c->connections()[0].source.controller, &a);

    // A real controller, a controller of another class, a dead one, nil or
    // another object: disconnects with none, destroys nothing.
    for (const char *argument : {"Input:keyboard()", "A", "B", "nil", "42", "Input"}) {
        SCOPED_TRACE(argument);
        // Emptied for each argument, so the size of 1 below counts this call alone.
        a.disconnected.clear();
        run(std::string("Input:destroy_virtual_controller(") + argument + ")");
        // Keyboard, mouse, A and C remain.
        EXPECT_EQ(run("return Input:num_controllers()"), "4");
        ASSERT_EQ(a.disconnected.size(), 1u);
        EXPECT_EQ(a.disconnected[0], nullptr);
    }
}

TEST_F(InputTest, DestroyingAllVirtualControllersLeavesTheRealOnes)
{
    run("A = Input:create_virtual_controller('A') B = Input:create_virtual_controller('B')"
        "C = Input:create_virtual_controller('C')");
    // Removing A moves B to 2 and C to 3, so D is appended at 4 and the count is 5.
    run("Input:destroy_virtual_controller(A)");
    run("D = Input:create_virtual_controller('D')");
    EXPECT_EQ(run("return Input:num_controllers() .. ' ' .. Input:controller_index(D)"), "5 4");
    run("Input:destroy_all_virtual_controllers()");
    // The count and both answers are joined without separators: 2, false, false.
    EXPECT_EQ(run("return Input:num_controllers() .. tostring(B:alive()) .. tostring(D:alive())"), "2falsefalse");
    EXPECT_EQ(run("return tostring(Input:keyboard():alive()) .. tostring(Input:mouse():alive())"), "truetrue");
}

TEST_F(InputTest, ResetLeavesTheRealControllersWithoutTriggers)
{
    add_hand("A", 2);
    run("Input:keyboard():add_trigger('space', print) Input:mouse():add_release_trigger(0, print)"
        "A:add_trigger(0, print)");
    // Shows that a trigger was really there, so the empty lists after the reset mean something.
    ASSERT_EQ(input->keyboard()->triggers().triggers().size(), 1u);
    input->reset();
    // A is behind the real controllers in the list, so the reset destroys it.
    EXPECT_EQ(run("return Input:num_controllers() .. tostring(A:alive())"), "2false");
    EXPECT_TRUE(input->keyboard()->triggers().triggers().empty());
    EXPECT_TRUE(input->mouse()->triggers().triggers().empty());
    // The keyboard still accepts triggers after the reset, and the first one returns 0.
    EXPECT_EQ(run("return Input:keyboard():add_trigger('space', print)"), "0");
}

TEST_F(InputTest, AnyInputIsTheFirstControllerWithAButtonDown)
{
    HandController &a = add_hand("A", 2);
    // Holding or releasing by hand shows only after the next update, which is why each change is
    // checked after one.
    a.hold(1, 1.0f);
    EXPECT_EQ(run("return tostring(Input:any_input())"), "false");
    input->update();
    EXPECT_EQ(run("return tostring(Input:any_input())"), "true");
    a.release(1);
    input->update();
    EXPECT_EQ(run("return tostring(Input:any_input())"), "false");
}

TEST_F(InputTest, UpdatesEveryControllerAndTheLoadingScreensUpdateOnlyTheRealOnes)
{
    HandController &a = add_hand("A", 2);
    // A has index 2 and the real count is 2, so this update stops just before it.
    input->update_real_controllers();
    EXPECT_EQ(a.updates, 0);
    input->update();
    EXPECT_EQ(a.updates, 1);
    EXPECT_NE(vko::InputRecorder::existing_instance(), nullptr);  // made by the first update
}

// Fired triggers are walked by index: a callback that destroys its own
// controller moves the next one into the walked place, and that one fires
// a frame later.
TEST_F(InputTest, ACallbackThatShiftsTheListDelaysTheControllerMovedIntoItsPlace)
{
    // H is at 2, A at 3, B at 4 and C at 5. A fires at position 3 and destroys itself, B drops to
    // 3 and C to 4, and the walk goes on at 4 with C. B, now behind the walk, fires in the second
    // frame.
    HandController &h = add_hand("H", 1);
    run("for _, name in ipairs({'A', 'B', 'C'}) do"
        "  _G[name] = Input:create_virtual_controller(name) _G[name]:connect(H, 'button', 0, 'button', 'fire')"
        "end");
    run("calls = {}"
        "A:add_trigger(0, function() calls[#calls + 1] = 'A' Input:destroy_virtual_controller(A) end)"
        "B:add_trigger(0, function() calls[#calls + 1] = 'B' end)"
        "C:add_trigger(0, function() calls[#calls + 1] = 'C' end)");
    h.hold(0, 1.0f);
    frame();
    EXPECT_EQ(run("return table.concat(calls, ' ')"), "A C");
    frame();
    EXPECT_EQ(run("return table.concat(calls, ' ')"), "A C B");
}

TEST_F(InputTest, UpdateAndFireTriggersAllocateNothingWithNoTriggerPending)
{
    HandController &a = add_hand("A", 40, 2);
    // Neither trigger on A can fire: button 3 is never held, and button 39 is held but never
    // released.
    run("A:add_trigger(3, print) A:add_release_trigger(39, print) Input:keyboard():add_trigger('space', print)");
    a.hold(5, 1.0f);  // held: in the down list every frame, no edge after the first
    a.hold(39, 1.0f);
    // These frames come before the count, so the press edges and any first-time growth of buffers
    // are not measured.
    frame();
    frame();
    const size_t before = vko::default_heap()->allocation_count();
    for (int i = 0; i < 100; ++i)
        frame();
    EXPECT_EQ(vko::default_heap()->allocation_count() - before, 0u);
    // Both held buttons are still listed, so the measured frames did not run on empty lists.
    EXPECT_EQ(a.down_list().size(), 2u);
}

// The loading screen's thread updates the real controllers while the main
// thread changes the list; the lock keeps the two apart (the
// ThreadSanitizer build checks it).
TEST_F(InputTest, TheLoadingThreadsUpdateAndListChangesNeverOverlap)
{
    // Both variables are shared between the threads, so they are atomic.
    std::atomic<bool> stop{false};
    std::atomic<int> loading_updates{0};
    std::thread loading([&] {
        while (!stop.load()) {
            input->update_real_controllers();
            ++loading_updates;
        }
    });
    for (int round = 0; round < 200; ++round) {
        for (int i = 0; i < 5; ++i)
            input->append_controller(std::make_unique<HandController>(4));
        // Five additions make 7 entries, and the index runs through 2 to 6, so each virtual
        // position is removed in turn and 6 remain.
        input->destroy_virtual_controller(input->controller(2 + round % 5));
        // A plain EXPECT matters here: returning early would destroy a thread that is still
        // joinable, which ends the process.
        EXPECT_EQ(input->num_controllers(), 6);
        input->update();
        input->destroy_all_virtual_controllers();
    }
    // The rounds may finish before the other thread is first scheduled; this waits until it has
    // updated at least once.
    while (loading_updates.load() == 0)
        std::this_thread::yield();
    stop.store(true);
    loading.join();
    EXPECT_EQ(input->num_controllers(), 2);
}

} // namespace
