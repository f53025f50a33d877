#pragma once

// The whole declaration of a script class whose objects are handles and
// nothing else (the server's silent sounds, pop controllers, particle
// events, empty services): its id, registration, type queries and push,
// written once. Such a class is then one line:
//
//     VKO_SCRIPT_CLASS(SoundBase, "SoundBase", NoScriptBase);
//     class SoundBase : public ScriptHandleClass<SoundBase, 0x9D07E0E0> {};

#include "veskox/script/scriptclass.h"

#include <cstdint>

namespace vko {

// How a class hands its objects to scripts: a new handle each push, or the
// main state's one cached handle (what services and singletons use).
enum class HandlePush { NEW, CACHED };

template <class Self, uint32_t Id, HandlePush policy = HandlePush::NEW>
class ScriptHandleClass : public ScriptReferenceBase, public ScriptReference<Self> {
public:
    static constexpr uint32_t TYPE_ID = Id;

    static void register_script_class(lua_State *L) { script::class_registration<Self>(L); }
    bool is_a(uint32_t id) const override { return script::class_is_a<Self>(static_cast<const Self &>(*this), id); }
    uint32_t type_id() const override { return TYPE_ID; }
    void push(lua_State *L) override
    {
        if constexpr (policy == HandlePush::CACHED)
            ScriptReference<Self>::push_cached_handle(L, static_cast<Self *>(this));
        else
            ScriptReference<Self>::push_new_handle(L, static_cast<Self *>(this));
    }
};

} // namespace vko
