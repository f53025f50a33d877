#pragma once

// The key of a billboard group: every setting that makes the visualizers'
// billboards need a producer of their own (textures, blend mode, billboard
// type, render template, channel layout, trail length, fade distances).
// The visualizers fill it; the producer keeps a copy of its fields.

#include "veskox/render/billboardproducer.h"

namespace effects_tng {

struct BillboardGroupKey : vko::BillboardKey {};

} // namespace effects_tng
