#pragma once

// The two generators the billboard producer runs when the device asks for
// vertices. Both read the particle stream the effect visualizers wrote (one
// element per particle or trail point) and write four corners per quad
// straight into the output stream: billboards make one quad per particle,
// trails one quad per segment between consecutive points of a trail. The
// corners of a quad are the two ends of its first edge, then the two ends
// of the opposite edge, the order the index producer's triangles expect.

#include "veskox/math/matrix4.h"
#include "veskox/render/billboardalgorithm.h"

#include <cstdint>

namespace vko {

class VertexStream;

// Semantics of the particle stream; 40 to 49 never reach the output.
enum BillboardSemantic : uint32_t {
    SEM_BB_COLOR = 5,       // packed colour (type 5); its alpha fades
    SEM_BB_POSITION = 40,   // float3 centre before the pivot, or trail point
    SEM_BB_SIZE = 41,       // float2 width, height
    SEM_BB_UV_FIRST = 42,   // float2 texture coordinate of corner 0
    SEM_BB_UV_OPPOSITE = 43, // float2 texture coordinate of corner 3
    SEM_BB_ANGLE = 44,      // float rotation in radians
    SEM_BB_WIDTH_AXIS = 45, // float3
    SEM_BB_HEIGHT_AXIS = 46, // float3; the side vector of plain trails
    SEM_BB_NORMAL = 47,     // float3
    SEM_BB_PIVOT = 48,      // float2 fractions of width and height
    SEM_BB_TRAIL_WIDTH = 49, // float2, first component
};

// Billboard input that the output never carries.
constexpr bool is_billboard_input(uint32_t semantic) { return semantic >= 40 && semantic <= 49; }

// At most this many further channels are copied to the corners.
constexpr uint32_t MAX_COPIED_BILLBOARD_CHANNELS = 19;

struct BillboardGeneration {
    const VertexStream *source = nullptr;
    const VertexStream *output = nullptr; // declared by the producer for this frame
    uint32_t vertex_count = 0;            // four per quad
    int32_t orientation_mode = 0;
    bool trail = false;
    bool normal_trail = false;            // side vectors from the normals
    int32_t trail_length = 0;             // points per trail
    Matrix4 camera;                       // rows: x, y, z axes, position
    BillboardFade fade;
    bool texture_space = false;           // write binormal and tangent
};

// Raise on inconsistent streams (see the .cpp); vertices written before a
// failure stay written.
void generate_billboards(const BillboardGeneration &args);
void generate_trails(const BillboardGeneration &args);

} // namespace vko
