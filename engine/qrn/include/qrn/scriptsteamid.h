#pragma once

// A platform id held for scripts, whose numbers cannot carry 64 bits: the
// script class "SteamId" answers the id's predicates and its text form.
// Scripts own these objects; one forgotten by every script is deleted.

#include "veskox/script/scriptclass.h"

#include <cstdint>

namespace qrn {
class ScriptSteamId;
}

namespace vko {
VKO_SCRIPT_CLASS(qrn::ScriptSteamId, "SteamId", NoScriptBase);
}

namespace qrn {

class ScriptSteamId final : public vko::ScriptReferenceBase, public vko::ScriptReference<ScriptSteamId> {
public:
    static constexpr uint32_t TYPE_ID = 0x3BFD0518;
    VKO_SCRIPT_OBJECT(ScriptSteamId, push_new_handle)

    explicit ScriptSteamId(uint64_t id = 0) : _id(id) {}
    void on_last_reference() override { delete this; }

    // Pushes a new script-owned object holding the id.
    static void push_new(lua_State *L, uint64_t id);

    uint64_t id() const { return _id; }
    bool valid() const;
    bool blank_anonymous() const;
    bool gameserver() const;
    bool contentserver() const;
    bool clan() const;
    bool chat() const;
    bool lobby() const;
    bool individual() const;
    bool anonymous() const;
    bool anonymous_user() const;
    std::string text() const;

private:
    uint64_t _id;
};

} // namespace qrn
