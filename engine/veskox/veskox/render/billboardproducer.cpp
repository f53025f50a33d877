/*
 * Turns one group's particle stream into a single render atom whose vertices and indices are
 * produced on demand. The producer's render call counts the quads in the current source stream,
 * reserves their bytes in a total shared by all producers, refreshes the template and hands the
 * atom to the device. The atom points back to the nested geometry, index and shader parameter
 * objects, which read the owner's key and stream whenever they are asked. Both nested producers
 * derive their counts from the same stream, so it must not change between a declaration and the
 * fill that answers it.
 */
#include "veskox/render/billboardproducer.h"

#include "veskox/device/renderdevice.h"
#include "veskox/device/renderingenvironment.h"
#include "veskox/device/rendertemplatedatabase.h"
#include "veskox/device/vertexstream.h"
#include "veskox/render/billboardgenerate.h"
#include "veskox/render/model.h"
#include "veskox/scene/camera.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"
#include "veskox/vesko.h"

#include <atomic>

namespace vko {

namespace {

constexpr const char *SOURCE = "billboardproducer";

// The lines these checks report: handlers match on them, so each is named once.
constexpr int COMPLETE_PRODUCE_LINE = 125;

// Types 0 to this one double as orientation modes; the constructor gives every other type mode 5.
constexpr int32_t SCREEN_ALIGNED = 4;
constexpr int32_t FIRST_TRAIL_TYPE = 6;
constexpr int32_t NORMAL_TRAIL_TYPE = 7;
constexpr uint32_t BUMP_NORMAL_CHANNEL = 1; // "bump_normal_texture"

// Shared by all producers; it grows in reserve_frame_bytes and returns to zero only through
// reset_frame_bytes.
std::atomic<uint32_t> frame_byte_total{0};

// Adds the bytes unless the frame's total would pass the cap; a refused
// group leaves the total as it was.
bool reserve_frame_bytes(uint64_t bytes)
{
    // Relaxed: the total publishes nothing, only its sum matters.
    uint32_t total = frame_byte_total.load(std::memory_order_relaxed);
    // A failed exchange reloads the total, so the cap is tested again against what other threads
    // have added meanwhile.
    do {
        // The sum is taken in 64 bits and cannot wrap; once it passes this test it fits the 32-bit
        // total. Landing exactly on the cap is allowed.
        if (total + bytes > BillboardProducer::FRAME_BYTE_CAP)
            return false;
    } while (!frame_byte_total.compare_exchange_weak(total, static_cast<uint32_t>(total + bytes),
                                                     std::memory_order_relaxed));
    return true;
}

bool is_trail_type(int32_t type) { return type == FIRST_TRAIL_TYPE || type == NORMAL_TRAIL_TYPE; }

const char *atom_name(int32_t type)
{
    switch (type) {
    case 0: return "BillboardGroup_Viewpoint";
    case 1: return "BillboardGroup_AxialZ";
    case 2: return "BillboardGroup_AxialLocked";
    case 3: return "BillboardGroup_AxialFacing";
    case 4: return "BillboardGroup_ScreenAligned";
    default: return "BillboardGroup_CustomAligned";
    }
}

RenderTemplateDatabase *template_database()
{
    Vesko *root = Vesko::instance();
    return root ? &root->render_template_database() : nullptr;
}

const Camera *current_camera()
{
    const RenderingEnvironment *environment = RenderingEnvironment::instance();
    return environment ? environment->current().camera : nullptr;
}

} // namespace

uint32_t billboard_record_size(const std::vector<ChannelDescriptor> &channels)
{
    // With a 4-byte colour, a float3 position and a float2 uv, a vertex takes 24 bytes and a quad
    // 4 * 24 + 12 = 108, so the frame cap admits 6637 such quads.
    return static_cast<uint32_t>(4 * vertex_size(channels) + 6 * sizeof(uint16_t));
}

const Matrix4 &TransformSP3D::view_matrix()
{
    const Camera *camera = current_camera();
    return camera ? camera->render_view_matrix() : Matrix4::identity();
}

const Matrix4 &TransformSP3D::projection_matrix()
{
    const Camera *camera = current_camera();
    return camera ? camera->render_projection_matrix() : Matrix4::identity();
}

const Matrix4 &ScreenAlignedBillboardTransform::projection_matrix()
{
    // Built on the first call and kept, because callers receive a reference.
    static const Matrix4 flip_y = [] {
        Matrix4 m;
        m.m[1][1] = -1.0f;
        m.m[2][2] = 0.0f; // every quad at depth 0, in front of the scene
        return m;
    }();
    return flip_y;
}

// Geometry

bool BillboardProducer::Geometry::is_kind_of(uint32_t type_id) const
{
    return type_id == TYPE_ID || GeometryProducer::is_kind_of(type_id);
}

void BillboardProducer::Geometry::declaration(std::vector<ChannelDescriptor> &channels, uint32_t &vertex_count)
{
    channels.clear();
    // The packed colour has semantic 5, so it passes this filter and is declared here; position
    // and uv0 are appended because the particle stream holds them only as billboard input.
    for (const ChannelDescriptor &channel : _owner._key.channels)
        if (!is_billboard_input(channel.semantic))
            channels.push_back(channel);
    channels.push_back({CT_FLOAT3, SEM_POSITION});
    channels.push_back({CT_FLOAT2, SEM_UV0});
    if (_owner.has_texture_space()) {
        channels.push_back({CT_FLOAT3, SEM_BINORMAL});
        channels.push_back({CT_FLOAT3, SEM_TANGENT});
    }
    vertex_count = 4 * _owner.source_billboards();
}

void BillboardProducer::Geometry::fill(void *destination, uint32_t, uint32_t vertex_count)
{
    std::vector<ChannelDescriptor> channels;
    uint32_t expected = 0;
    // The layout is derived again rather than remembered, so the count check also catches a stream
    // that has changed since the device asked for the declaration.
    declaration(channels, expected);
    if (vertex_count != expected)
        raise_assertion(SOURCE, COMPLETE_PRODUCE_LINE, "vertices == source_size",
                        "Case of incomplete produce not handled, expected " + std::to_string(expected) + ", got " +
                            std::to_string(vertex_count));
    // A missing source also counts as zero quads, so the generators never get a null stream.
    if (expected == 0)
        return;
    const VertexStream output(channels, destination, expected);
    const BillboardKey &key = _owner._key;
    BillboardGeneration args;
    args.source = _owner._source;
    args.output = &output;
    args.vertex_count = vertex_count;
    args.orientation_mode = _mode;
    args.trail = is_trail_type(key.billboard_type);
    args.normal_trail = key.billboard_type == NORMAL_TRAIL_TYPE;
    args.trail_length = key.trail_length;
    if (const Camera *camera = current_camera())
        args.camera = camera->render_world_matrix();
    args.fade = {key.fade_in_start, key.fade_in_length, key.fade_out_start, key.fade_out_length};
    args.texture_space = _owner.has_texture_space();
    if (args.trail)
        generate_trails(args);
    else
        generate_billboards(args);
}

// Indices

bool BillboardProducer::Indices::is_kind_of(uint32_t type_id) const
{
    return type_id == TYPE_ID || IndexProducer::is_kind_of(type_id);
}

void BillboardProducer::Indices::declaration(uint32_t &primitive_kind, uint32_t &index_count)
{
    primitive_kind = 3;
    index_count = 6 * _owner.source_billboards();
}

void BillboardProducer::Indices::fill(uint16_t *destination, uint32_t first_index, uint32_t index_count)
{
    // The two triangles share the edge between corners 1 and 2 and wind the same way.
    static constexpr uint16_t QUAD[6] = {0, 2, 1, 2, 3, 1}; // the corner order the generators write
    // Rounds down to the quad holding the first index: 12 gives quad 2 and base 8, so the output
    // starts 8, 10, 9, 10, 11, 9.
    uint32_t base = (first_index / 6) * 4;
    // A count short of a whole quad ends there: the caller's buffer holds
    // only what it asked for.
    for (uint32_t i = 0; i < index_count; ++i) {
        destination[i] = static_cast<uint16_t>(base + QUAD[i % 6]);
        if (i % 6 == 5)
            base += 4;
    }
}

// ShaderParameters

BillboardProducer::ShaderParameters::ShaderParameters(BillboardProducer &owner) : _owner(owner)
{
    // Runs while the owner is still being constructed; reading the key works because _key is
    // declared before _shader_parameters.
    if (owner._key.billboard_type == SCREEN_ALIGNED)
        _transform = std::make_shared<ScreenAlignedBillboardTransform>();
    else
        _transform = std::make_shared<TransformSP3D>();
}

Texture *BillboardProducer::ShaderParameters::texture(int channel)
{
    const std::vector<Texture *> &textures = _owner._key.textures;
    VKO_ASSERT(channel >= 0 && static_cast<size_t>(channel) < textures.size(),
               "[BillboardProducer] texture channel " << channel << " of " << textures.size());
    return textures[channel];
}

int32_t BillboardProducer::ShaderParameters::query_2() const
{
    return _owner._key.billboard_type == SCREEN_ALIGNED ? 0 : 1;
}

// The source and destination factors by blend mode are 4 and 5 for mode 0, 1 and 5 for mode 1, 4
// and 1 for mode 2, 1 and 1 for mode 3.
int32_t BillboardProducer::ShaderParameters::query_3() const { return _owner._source_blend; }

int32_t BillboardProducer::ShaderParameters::query_4() const { return _owner._destination_blend; }

// BillboardProducer

BillboardProducer::BillboardProducer(const BillboardKey &key, VertexStream *source)
    : _key(key), _source(source), _indices(*this),
      // Device blend factors: 1 one, 4 source alpha, 5 its inverse.
      _source_blend(key.blend_mode == 1 || key.blend_mode == 3 ? 1 : 4),
      _destination_blend(key.blend_mode == 2 || key.blend_mode == 3 ? 1 : 5), _shader_parameters(*this),
      _atom(std::make_unique<RenderAtomRecord>())
{
    RenderAtomRecord &atom = *_atom;
    atom.tag = 2;
    atom.primitive_kind = 3;
    if (RenderTemplateDatabase *database = template_database())
        atom.render_template = database->render_template(key.render_template);
    // The atom keeps plain pointers to members of this producer, so it must not be used after the
    // producer is gone.
    atom.shader_parameters = &_shader_parameters;
    atom.index_producer = &_indices;
    const int32_t type = key.billboard_type;
    // Every other type, trails included, takes its axes from the stream.
    _geometry = std::make_unique<Geometry>(*this, type >= 0 && type <= SCREEN_ALIGNED ? type : 5);
    atom.name = idstring(atom_name(type));
    atom.geometry_producers.push_back(_geometry.get());
}

// Defined here because the header only forward-declares RenderAtomRecord, and unique_ptr needs the
// complete type to delete it.
BillboardProducer::~BillboardProducer() = default;

uint32_t BillboardProducer::billboard_count(uint32_t elements) const
{
    if (!is_trail_type(_key.billboard_type))
        return elements < MAX_BILLBOARDS ? elements : MAX_BILLBOARDS; // 64000 corners: within 16-bit indices
    const int32_t length = _key.trail_length;
    if (length < 2)
        return 0; // no segment, and no division by a zero-length trail
    const uint32_t segments = static_cast<uint32_t>(length - 1);
    // Elements left over after the last whole trail are dropped: 23 elements at length 5 make 4
    // trails of 4 segments, 16 quads. When the cap applies at length 8, 16000 % 7 is 5, so 15995
    // quads remain. A single trail with more segments than the cap yields none.
    const uint64_t wanted = uint64_t(elements / static_cast<uint32_t>(length)) * segments;
    // Cut at whole trails: half a trail would end in mid-air.
    return wanted <= MAX_BILLBOARDS ? static_cast<uint32_t>(wanted) : MAX_BILLBOARDS - MAX_BILLBOARDS % segments;
}

bool BillboardProducer::has_texture_space() const
{
    // The size is tested first, since a key may list fewer textures than this channel needs.
    return _key.textures.size() > BUMP_NORMAL_CHANNEL && _key.textures[BUMP_NORMAL_CHANNEL] != nullptr;
}

uint32_t BillboardProducer::bytes_per_billboard()
{
    std::vector<ChannelDescriptor> channels;
    uint32_t unused = 0;
    _geometry->declaration(channels, unused);
    return billboard_record_size(channels);
}

uint32_t BillboardProducer::source_billboards() const
{
    if (!_source || _source->views().empty())
        return 0;
    // The first view's element count stands for the whole stream.
    return billboard_count(_source->moved(_source->views().front()).count);
}

void BillboardProducer::resolve_template()
{
    RenderTemplateDatabase *database = template_database();
    if (!database || database->version() == _template_version) // looked up again only after a reload
        return;
    // Without a database the atom keeps the template it already has.
    _atom->render_template = database->render_template(_key.render_template);
    _template_version = database->version();
}

void BillboardProducer::render(RenderDevice &device)
{
    const uint32_t count = source_billboards();
    if (count == 0)
        return;
    if (count == MAX_BILLBOARDS)
        ERR << "[BillboardProducer] Geometry in stream exceeds or tangents max vertices, discarding all above "
            << MAX_BILLBOARDS << std::endl;
    // The whole group or none: a part would show a cut-off effect.
    if (!reserve_frame_bytes(uint64_t(count) * bytes_per_billboard())) {
        ERR << "[BillboardProducer] Producing geometry would exceed output cap, discarding render" << std::endl;
        return;
    }
    // These totals must match what the geometry and index producers declare: four vertices and two
    // triangles for each quad.
    _atom->primitive_count = 2 * count;
    _atom->vertex_count = 4 * count;
    resolve_template();
    device.render_atom(*_atom);
}

uint32_t BillboardProducer::frame_bytes() { return frame_byte_total.load(std::memory_order_relaxed); }

// If a reset lands between a reservation's load and its exchange, the exchange sees a changed
// total and retries from zero.
void BillboardProducer::reset_frame_bytes() { frame_byte_total.store(0, std::memory_order_relaxed); }

} // namespace vko
