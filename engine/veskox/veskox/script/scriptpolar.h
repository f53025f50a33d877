#pragma once

// The script value type Polar: length, pitch and spin copied into a
// userdata as three floats, the angles in radians. Scripts see the angles
// in degrees. A pure value: assigning a field changes nothing.

#include "veskox/math/polar.h"
#include "veskox/script/scriptvalue.h"

#include <cstdint>

struct lua_State;

namespace vko {

class ScriptPolar;
VKO_SCRIPT_CLASS(ScriptPolar, "Polar", NoScriptBase);

class ScriptPolar final : public ScriptValue<ScriptPolar>, public Polar {
public:
    static constexpr uint32_t TYPE_ID = 0xE266CFD6;
    static constexpr size_t DATA_SIZE = sizeof(Polar);

    ScriptPolar() = default;
    explicit ScriptPolar(const Polar &p) : Polar(p) {}

    ScriptValueBase *clone() const override { return new ScriptPolar(*this); }
    // r, pitch, spin as little-endian floats.
    void read(Archive &archive) override;
    void write(Archive &archive) const override;
    void *data() override { return static_cast<Polar *>(this); }
    size_t data_size() const override { return DATA_SIZE; }
};

namespace script {

void push_polar(lua_State *L, const Polar &p);
inline bool is_polar(lua_State *L, int index) { return ScriptPolar::is_value(L, index); }
// The script data of the Polar at index; a script error for any other value.
inline Polar &polar_at(lua_State *L, int index) { return *static_cast<Polar *>(value_data<ScriptPolar>(L, index)); }
// The same, or null for any other value.
Polar *find_polar(lua_State *L, int index);
// A copy in this thread's argument slot of that index.
inline ScriptPolar &arg_polar(lua_State *L, int index) { return arg_value<ScriptPolar>(L, index); }

} // namespace script

} // namespace vko
