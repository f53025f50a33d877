#pragma once

// The fixture of input tests that go through scripts: a program's state
// with the global "Input", an Input set up device-less, and controllers
// driven by hand appended after the real ones, each under a global name.

#include "input/input.h"
#include "tests/support/handcontroller.h"
#include "tests/support/programhost.h"
#include "tests/support/scripttesting.h"

#include "veskox/script/scriptvalue.h"
#include "veskox/script/scriptvector3.h"

#include "lua.h"

#include <memory>
#include <string>

namespace vko::testing {

class InputScriptTest : public ScriptTest {
protected:
    void SetUp() override
    {
        host = started_script_host();
        script::register_class_in<ScriptVector3>(L());
        input = std::make_unique<Input>();
        input->setup();
        set_global("Input", input.get());
    }
    void TearDown() override
    {
        input.reset();
        host.reset();
    }

    lua_State *L() { return host->main().state(); }
    std::string run(const std::string &code) { return vko::testing::run(host->main(), code.c_str()); }
    std::string error_of(const std::string &code) { return vko::testing::error_of(L(), code); }

    void set_global(const char *name, ScriptReferenceBase *object)
    {
        object->push(L());
        lua_setglobal(L(), name);
    }
    // Appended to the Input's list and published under the name.
    HandController &add_hand(const char *global, int32_t buttons, int32_t axes = 0)
    {
        auto *hand = static_cast<HandController *>(
            input->append_controller(std::make_unique<HandController>(buttons, axes, global)));
        set_global(global, hand);
        return *hand;
    }
    // One updating frame's input steps: the update, then the triggers.
    void frame()
    {
        input->update();
        input->fire_triggers();
    }

    std::unique_ptr<ScriptHost> host;
    std::unique_ptr<Input> input;
};

} // namespace vko::testing
