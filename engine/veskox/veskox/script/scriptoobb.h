#pragma once

// The script class OOBB: an oriented box that scripts create and own. It is
// an object reached through handles, not a copied value: several handles may
// name one box, grow and shrink change it for all of them, and the last
// handle to go deletes it.

#include "veskox/math/oobb.h"
#include "veskox/script/scriptclass.h"

#include <cstdint>

struct lua_State;

namespace vko {

class ScriptOOBB;
VKO_SCRIPT_CLASS(ScriptOOBB, "OOBB", NoScriptBase);

class ScriptOOBB final : public ScriptReferenceBase, public ScriptReference<ScriptOOBB> {
public:
    static constexpr uint32_t TYPE_ID = 0x9A116143;
    VKO_SCRIPT_OBJECT(ScriptOOBB, push_new_handle)

    ScriptOOBB() = default;
    explicit ScriptOOBB(const OOBB &box) : _box(box) {}

    // Scripts own their boxes: made with new, deleted with the last handle.
    void on_last_reference() override { delete this; }

    OOBB &box() { return _box; }
    const OOBB &box() const { return _box; }

    // Pushes a handle of a new object holding the box: how engine parts hand
    // a box to scripts.
    static void push_new(lua_State *L, const OOBB &box);

private:
    OOBB _box;
};

} // namespace vko
