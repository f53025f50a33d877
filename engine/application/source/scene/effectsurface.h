#pragma once

// The run-time object of an object file's effect surface: a named surface of
// a scene model carrying the effect parameters scripts see. Nothing is
// spawned on the server, so it animates and draws nothing; the scene model
// lists it, owns it and draws its renderable part with the rest.

#include "veskox/render/renderable.h"
#include "veskox/scene/animatable.h"
#include "veskox/scene/effectsurfaceparameters.h"

#include <cstdint>

namespace vko {

class EffectSurface;
VKO_SCRIPT_CLASS(EffectSurface, "EffectSurface", NoScriptBase);

// Its two sides answer type queries differently: the surface as a whole is
// a kind of its parameters and of the script-reference base, its renderable
// part only a kind of effect surface.
class EffectSurfaceAnimatable : public Animatable {
public:
    bool is_kind_of(uint32_t type_id) const override;
};

class EffectSurfaceRenderable : public Renderable {
public:
    bool is_kind_of(uint32_t type_id) const override;
    void render(RenderDevice *) override {}
};

class EffectSurface : public EffectSurfaceAnimatable,
                      public EffectSurfaceRenderable,
                      public ScriptReference<EffectSurface>,
                      public EffectSurfaceParameters {
public:
    static constexpr uint32_t TYPE_ID = 0x4D6854F2;
    VKO_SCRIPT_OBJECT(EffectSurface, push_cached_handle)

    EffectSurface() = default;
    EffectSurface(const EffectSurface &) = delete;
    EffectSurface &operator=(const EffectSurface &) = delete;

    using EffectSurfaceAnimatable::is_kind_of;
    Renderable &renderable() { return *this; }
};

} // namespace vko
