// The small render-object helpers that other classes' tests do not reach,
// one row each: resource acquire and release, dropped CPU copies, shared
// default parameters, viewport roots, strided copies, the line parameters'
// transform and the render setup of unique materials.

#include "veskox/device/geometry.h"
#include "veskox/device/geometryproducer.h"
#include "veskox/device/renderdevice.h"
#include "veskox/device/renderdeviceresourceinterface.h"
#include "veskox/device/shaderparametersource.h"
#include "veskox/device/vertexstream.h"
#include "veskox/device/videotexture.h"
#include "veskox/render/lineobject3d.h"
#include "veskox/render/material.h"
#include "veskox/render/model.h"
#include "veskox/render/screen.h"
#include "veskox/script/variant.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using namespace vko;

// Two begin_access calls count as two readers, so the first end_access must leave the six indices
// in place and only the second may drop them.
bool topology_index_producer_acquires_and_releases()
{
    Topology topology(3, 6);
    TopologyIP indices;
    indices.set_topology(&topology);
    if (indices.begin_access() != &topology || indices.begin_access() != &topology || topology.access_count != 2)
        return false;
    indices.end_access();
    const bool kept_while_read = topology.index_count() == 6;
    indices.end_access();  // the last reader: the CPU copy goes
    return kept_while_read && topology.index_count() == 0 && topology.access_count == 0;
}

// The producer is the only reader, so its single end_access takes the count from 1 to 0 and the
// four vertices go.
bool stored_producers_acquire_their_geometry()
{
    Geometry geometry;
    geometry.convert_to({{CT_FLOAT3, 1}}, 4);
    PassThroughGP producer;
    producer.set_geometry(&geometry);
    const bool acquired = producer.begin_access() == &geometry && geometry.access_count == 1;
    producer.end_access();
    return acquired && geometry.vertex_count() == 0;
}

// Both geometries get the same release call. The one that forbids it keeps its 10 vertices, while
// the other loses its count, its vertex size and its channel data.
bool released_geometry_frees_its_vertices()
{
    Geometry geometry;
    geometry.convert_to({{CT_FLOAT3, 1}, {CT_FLOAT2, 7}}, 10);
    Geometry kept;
    kept.convert_to({{CT_FLOAT3, 1}}, 10);
    kept.release_cpu_copy_allowed = false;
    geometry.release_cpu_copy();
    kept.release_cpu_copy();
    return geometry.vertex_count() == 0 && geometry.vertex_size() == 0 && geometry.channel_data(0) == nullptr &&
           kept.vertex_count() == 10;
}

bool screen_transform_defaults_are_shared()
{
    TransformSP2D a, b;
    const Matrix4 &m = a.projection_matrix();
    int ones = 0, zeros = 0;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) {
            // Each comparison adds 0 or 1. One 0.75, three ones and twelve zeros make 16, so every
            // element of the matrix is accounted for, though the places of the ones are not
            // checked.
            ones += m.m[r][c] == 1.0f;
            zeros += m.m[r][c] == 0.0f;
        }
    // Comparing addresses, not values, proves that both sources use one matrix object.
    return &m == &b.projection_matrix() && m.m[0][0] == 0.75f && ones == 3 && zeros == 12;
}

bool parameter_sources_start_with_blend_value_one()
{
    ShaderParameterSource source;
    return source.weight == 1.0f;
}

bool nil_device_hands_out_one_settings_object()
{
    // The interface comes first because the device's constructor asserts that it exists. Locals
    // are destroyed in reverse order, so it is also still there when the device withdraws itself.
    RenderDeviceResourceInterface resources;
    NilRenderDevice device;
    return &device.settings() == &device.settings();
}

// With no device set, the prepare calls must simply return, even for null resources, and the
// accessor request must answer null.
bool resource_interface_without_device_does_nothing()
{
    RenderDeviceResourceInterface resources;
    resources.prepare_texture(nullptr);
    resources.prepare_geometry_producer(nullptr);
    resources.prepare_index_producer(nullptr);
    return resources.create_geometry_accessor(nullptr, nullptr) == nullptr;
}

// Source rows are 4 floats, 16 bytes, and destination rows 5 floats, 20 bytes, of which 12 bytes
// are copied per element. The -1 that ends each source row must not come across, so
// destination[1][3] stays 0, and the last element lands at destination[2] as 7, 8, 9.
bool twelve_byte_elements_copy_with_their_own_strides()
{
    float source[3][4] = {{1, 2, 3, -1}, {4, 5, 6, -1}, {7, 8, 9, -1}};
    float destination[3][5] = {};
    ChannelView from{0, 16, 3, reinterpret_cast<uint8_t *>(source), {CT_FLOAT3, 1}, 0};
    ChannelView to{0, 20, 3, reinterpret_cast<uint8_t *>(destination), {CT_FLOAT3, 1}, 0};
    copy_channel(from, to, 12, false);
    return destination[2][0] == 7 && destination[2][2] == 9 && destination[1][3] == 0 && destination[0][1] == 2;
}

// The same address means that the parameters refer to the object's matrix and hold no copy that
// could fall behind it.
bool line_parameters_transform_by_the_render_world_matrix()
{
    LineObject3D lines;
    return &lines.shader_parameters().object_matrix() == &lines.render_world_matrix();
}

// Two default materials match. Making only b unique must break the match in both directions, so
// the test asks from each side.
bool unique_materials_never_share_a_render_setup()
{
    Material a, b;
    const bool plain = a.same_render_setup(b);
    b.set_unique(true);
    return plain && !a.same_render_setup(b) && !b.same_render_setup(a);
}

// Each flag is set alone, so a method that tested the wrong bit would answer true for the other's
// value.
bool model_flags_answer_opacity_and_shadows()
{
    Model model;
    model.flags = 1u << 3;
    const bool opacity_only = model.has_opacity() && !model.cast_shadows();
    model.flags = 1u;
    return opacity_only && model.cast_shadows() && !model.has_opacity() && !model.has_bones();
}

// The 16 bytes hold 1 to 16, so a value tells where it came from. With the video's own pitch of 8
// the last byte is 16. With a pitch of 12 the second row starts at byte 12 with the value 9 and
// ends at byte 19 with 16, and byte 8, in the gap after the first row, stays 0.
bool video_frames_copy_whole_or_row_by_row()
{
    VideoTexture video(2, 2);  // 8 bytes a row
    for (size_t i = 0; i < video.pixel_bytes(); ++i)
        video.pixels()[i] = static_cast<uint8_t>(i + 1);
    ImageProducer &producer = *video.producer();
    ImageInfo own;
    producer.info(own);
    uint8_t same_pitch[16] = {}, wide[24] = {};
    producer.read(same_pitch, nullptr, own);
    ImageInfo wider = own;
    wider.pitch = 12;
    producer.read(wide, nullptr, wider);
    return own.width == 2 && own.pitch == 8 && same_pitch[15] == 16 && wide[7] == 8 && wide[8] == 0 &&
           wide[12] == 9 && wide[19] == 16;
}

// Both getters read the game copy, which is written at once, so the row needs neither a freezer
// nor a flush.
bool visibility_is_stored_for_the_render_side()
{
    LineObject3D lines;
    lines.set_visibility(false);
    const bool hidden = !lines.visibility() && !lines.visible();
    lines.set_visibility(true);
    return hidden && lines.visibility();
}

// The trace names the failing row, and EXPECT_TRUE lets the remaining rows run after a failure.
TEST(RenderObjectHelpers, EachRowHolds)
{
    struct Row {
        const char *name;
        std::function<bool()> holds;
    };
    const Row rows[] = {
        {"TopologyIP acquire and release", topology_index_producer_acquires_and_releases},
        {"stored producers acquire and release their geometry", stored_producers_acquire_their_geometry},
        {"a released geometry frees its vertices", released_geometry_frees_its_vertices},
        {"TransformSP2D's shared default projection", screen_transform_defaults_are_shared},
        {"ShaderParameterSource starts with blend value 1", parameter_sources_start_with_blend_value_one},
        {"the null device's one settings object", nil_device_hands_out_one_settings_object},
        {"the resource interface without a device", resource_interface_without_device_does_nothing},
        {"12-byte elements copy with both strides", twelve_byte_elements_copy_with_their_own_strides},
        {"LineSP's transform is the render world matrix", line_parameters_transform_by_the_render_world_matrix},
        {"same_render_setup is false for a unique material", unique_materials_never_share_a_render_setup},
        {"Model has_opacity (bit 3), cast_shadows (bit 0), has_bones", model_flags_answer_opacity_and_shadows},
        {"VideoTexture::Producer copies whole or row by row", video_frames_copy_whole_or_row_by_row},
        {"set_visibility stores the flag", visibility_is_stored_for_the_render_side},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_TRUE(row.holds());
    }
}

} // namespace
