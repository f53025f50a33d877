#pragma once

// The debug-drawing service: pens and brushes over the debug triangle drawer.

#include "veskox/render/tridrawer.h"
#include "veskox/script/scriptclass.h"
#include "veskox/utility/singleton.h"

#include <cstdint>

namespace vko {

class Draw;
VKO_SCRIPT_CLASS(Draw, "Draw", NoScriptBase);

class Draw : public AutoCreatedSingleton<Draw>, public ScriptReferenceBase, public ScriptReference<Draw> {
public:
    static constexpr uint32_t TYPE_ID = 0x2D03C2D5;
    VKO_SCRIPT_OBJECT(Draw, push_cached_handle)

    // The debug triangle drawer that brushes draw into.
    TriDrawer &drawer() { return _drawer; }
    // The frame switches ageing off while paused, so that paused shapes stay.
    void set_ageing(bool on) { _drawer.set_enabled(on); }

private:
    TriDrawer _drawer;
};

} // namespace vko
