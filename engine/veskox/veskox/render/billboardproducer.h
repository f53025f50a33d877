#pragma once

// Turns the particle stream of one billboard group into geometry. The
// effect visualizers write one record per particle (or trail point); the
// producer declares the output layout, runs billboard or trail generation
// straight into the device's buffer when asked for vertices, emits two
// triangles per quad and submits one render atom per frame. Two limits
// protect the renderer: 16,000 quads per group and 716,800 bytes of vertex
// and index data per frame over all groups together.

#include "veskox/collections/symboltable.h"
#include "veskox/device/geometry.h"
#include "veskox/device/geometryproducer.h"
#include "veskox/device/shaderparametersource.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace vko {

class RenderDevice;
class Texture;
class VertexStream;
struct RenderAtomRecord;

// What makes billboard groups distinct; the effect system's group key adds
// its grouping on top.
struct BillboardKey {
    std::vector<Texture *> textures; // per texture channel, null when unset
    // 0 normal, 1 premultiplied, 2 add, 3 add_no_alpha
    int32_t blend_mode = 0;
    // 0 camera facing, 1 axial z, 2 normal locked, 3 normal facing, 4 screen
    // aligned, 5 rotation aligned, 6 trails, 7 trails along normals
    int32_t billboard_type = 0;
    idstring render_template;
    std::vector<ChannelDescriptor> channels; // of the particle stream
    int32_t trail_length = 0;                // points per trail
    float fade_in_start = -1.0f;
    float fade_in_length = -1.0f;
    float fade_out_start = -1.0f;
    float fade_out_length = -1.0f;
};

// Object matrix identity, view and projection of the current camera
// (identity without one).
class TransformSP3D : public TransformSP {
public:
    const Matrix4 &object_matrix() override { return Matrix4::identity(); }
    const Matrix4 &view_matrix() override;
    const Matrix4 &projection_matrix() override;
};

// The screen-aligned transform: no object or view matrix, and a projection
// that flips y and puts everything at depth 0.
class ScreenAlignedBillboardTransform : public TransformSP {
public:
    const Matrix4 &object_matrix() override { return Matrix4::identity(); }
    const Matrix4 &view_matrix() override { return Matrix4::identity(); }
    const Matrix4 &projection_matrix() override;
};

class BillboardProducer {
public:
    static constexpr uint32_t MAX_BILLBOARDS = 16000;
    static constexpr uint32_t FRAME_BYTE_CAP = 716800;

    class Geometry final : public GeometryProducer {
    public:
        static constexpr uint32_t TYPE_ID = 0x2D2336A0;

        Geometry(BillboardProducer &owner, int32_t orientation_mode) : _owner(owner), _mode(orientation_mode) {}

        bool is_kind_of(uint32_t type_id) const override;
        uint32_t type_id() const override { return TYPE_ID; }
        // The stream's channels without billboard input, then position and
        // uv0, then binormal and tangent with a normal map; four vertices
        // per quad.
        void declaration(std::vector<ChannelDescriptor> &channels, uint32_t &vertex_count) override;
        // Only the whole declared count: raises "Case of incomplete produce
        // not handled, expected E, got N" otherwise.
        void fill(void *destination, uint32_t first_vertex, uint32_t vertex_count) override;

        int32_t orientation_mode() const { return _mode; }

    private:
        BillboardProducer &_owner;
        int32_t _mode;
    };

    class Indices final : public IndexProducer {
    public:
        static constexpr uint32_t TYPE_ID = 0x8B1BD866;

        explicit Indices(BillboardProducer &owner) : _owner(owner) {}

        bool is_kind_of(uint32_t type_id) const override;
        uint32_t type_id() const override { return TYPE_ID; }
        // Triangle lists, six indices per quad.
        void declaration(uint32_t &primitive_kind, uint32_t &index_count) override;
        // Whole quads from the one holding the first index; a count that is
        // not a multiple of six is filled up to the next whole quad.
        void fill(uint16_t *destination, uint32_t first_index, uint32_t index_count) override;

    private:
        BillboardProducer &_owner;
    };

    class ShaderParameters final : public ShaderParameterSource, public RasterizerSP {
    public:
        explicit ShaderParameters(BillboardProducer &owner);

        RasterizerSP *rasterizer_sp() override { return this; }
        TransformSP *transform_sp() override { return _transform.get(); }
        // The key's texture of the channel, which must be one of its list.
        Texture *texture(int channel) override;

        int32_t query_0() const override { return 0; }
        int32_t query_1() const override { return 2; }
        int32_t query_2() const override; // 0 for screen-aligned billboards
        int32_t query_3() const override;
        int32_t query_4() const override;
        int32_t query_5(int32_t) const override { return 0; }

    private:
        BillboardProducer &_owner;
        std::shared_ptr<TransformSP> _transform;
    };

    // The template is the engine root's of the key's name.
    BillboardProducer(const BillboardKey &key, VertexStream *source);
    ~BillboardProducer();
    BillboardProducer(const BillboardProducer &) = delete;
    BillboardProducer &operator=(const BillboardProducer &) = delete;

    // Once per frame: submits the atom when there is something to draw and
    // the frame's byte budget allows it.
    void render(RenderDevice &device);

    // Quads made from n source elements (trail segments for types 6 and 7),
    // capped at whole trails below MAX_BILLBOARDS.
    uint32_t billboard_count(uint32_t elements) const;
    bool has_texture_space() const;
    // Four vertices of the declared size and six 16-bit indices.
    uint32_t bytes_per_billboard();

    const BillboardKey &key() const { return _key; }
    VertexStream *source() const { return _source; }
    // The effect system swaps between two streams frame by frame.
    void set_source(VertexStream *source) { _source = source; }
    const RenderAtomRecord &atom() const { return *_atom; }
    Geometry &geometry() { return *_geometry; }
    Indices &indices() { return _indices; }
    ShaderParameters &shader_parameters() { return _shader_parameters; }
    int32_t source_blend() const { return _source_blend; }
    int32_t destination_blend() const { return _destination_blend; }

    // Bytes submitted this frame over all groups. The effect manager resets
    // the total on its own thread while groups may add to it: atomic.
    static uint32_t frame_bytes();
    static void reset_frame_bytes();

private:
    // Quads the current source stream gives.
    uint32_t source_billboards() const;
    void resolve_template();

    BillboardKey _key;
    VertexStream *_source;
    std::unique_ptr<Geometry> _geometry;
    Indices _indices;
    int32_t _source_blend;
    int32_t _destination_blend;
    ShaderParameters _shader_parameters;
    std::unique_ptr<RenderAtomRecord> _atom;
    uint32_t _template_version = 0;
};

// The bytes of one billboard of a vertex layout: four vertices of it and
// six 16-bit indices.
uint32_t billboard_record_size(const std::vector<ChannelDescriptor> &channels);

} // namespace vko
