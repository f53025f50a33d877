#pragma once

// The script class ScriptPolygon2D: a closed polygon in the xy plane that
// scripts create and own. Scripts pass and get its vertices as Vector3
// (z dropped going in, 0 coming out) and number them from 1. It is an
// object reached through handles: insert, remove and vertex assignment
// change it for every holder, and the last handle to go deletes it.

#include "veskox/math/geometry.h"
#include "veskox/script/scriptclass.h"

#include <cstddef>
#include <cstdint>

namespace vko {

class ScriptPolygon2D;
VKO_SCRIPT_CLASS(ScriptPolygon2D, "ScriptPolygon2D", NoScriptBase);

class ScriptPolygon2D final : public ScriptReferenceBase, public ScriptReference<ScriptPolygon2D> {
public:
    static constexpr uint32_t TYPE_ID = 0x274B9294;
    VKO_SCRIPT_OBJECT(ScriptPolygon2D, push_new_handle)

    // The most vertices a script may give one polygon: assigning a vertex
    // far past the end grows the polygon up to it, and that must not take
    // the process's memory.
    static constexpr size_t MAX_VERTICES = size_t(1) << 20;

    ScriptPolygon2D() = default;

    // Scripts own their polygons: made with new, deleted with the last handle.
    void on_last_reference() override { delete this; }

    Polygon2D &polygon() { return _polygon; }
    const Polygon2D &polygon() const { return _polygon; }

private:
    Polygon2D _polygon;
};

} // namespace vko
