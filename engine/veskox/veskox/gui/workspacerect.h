#pragma once

// The quad kinds of drawable: a coloured rectangle, a bitmap (one texture,
// one uv pair per corner) and a multi-bitmap (a material's textures, one uv
// list per channel). Each writes two triangles, clipped to the clip
// rectangle unless rotated; a rotated quad turns about its centre and is
// never clipped.

#include "veskox/gui/workspaceobject.h"

#include <array>
#include <cstdint>
#include <vector>

namespace vko_gui {

struct WorkspaceRectRecord {
    float rotation = 0;
};

class WorkspaceRect : public WorkspaceKind<WorkspaceRectRecord> {
public:
    using Interface = WorkspaceRectRecord;

    explicit WorkspaceRect(Workspace *workspace);

    void write_vertices(uint8_t *buffer, int32_t part) override;
    int32_t triangle_count(int32_t) const override { return 2; }
    uint32_t uv_channel_count() const override { return 0; }
};

// Corners 0 to 3: (u, v), (u + w, v), (u, v + h), (u + w, v + h).
using CornerUvs = std::array<UvPair, 4>;
CornerUvs corner_uvs(float u, float v, float width, float height);

struct WorkspaceBitmapRecord {
    vko::Texture *texture = nullptr;
    CornerUvs uv = corner_uvs(0, 0, 1, 1);
    float rotation = 0;
};

class WorkspaceBitmap : public WorkspaceKind<WorkspaceBitmapRecord> {
public:
    using Interface = WorkspaceBitmapRecord;

    explicit WorkspaceBitmap(Workspace *workspace);

    void write_vertices(uint8_t *buffer, int32_t part) override;
    int32_t triangle_count(int32_t) const override { return 2; }
    // Any channel.
    vko::Texture *texture(int32_t channel, int32_t part) const override;
    uint32_t uv_channel_count() const override { return 1; }

    void set_texture_rect(float u, float v, float width, float height);
    void set_texture_coordinates(const CornerUvs &uv);
    // Follows with the default template, not with an invalidation: the
    // caller's rectangle or texture-rectangle change invalidates.
    void set_texture(vko::Texture *texture);

protected:
    bool has_texture() const override { return kind_record_game().texture != nullptr; }
};

struct WorkspaceMultiBitmapRecord {
    vko::Material *material = nullptr;
    std::vector<CornerUvs> channels;
    float rotation = 0;
};

class WorkspaceMultiBitmap : public WorkspaceKind<WorkspaceMultiBitmapRecord> {
public:
    using Interface = WorkspaceMultiBitmapRecord;

    explicit WorkspaceMultiBitmap(Workspace *workspace);

    void write_vertices(uint8_t *buffer, int32_t part) override;
    int32_t triangle_count(int32_t) const override { return 2; }
    // The material's texture of that channel; none without a material.
    vko::Texture *texture(int32_t channel, int32_t part) const override;
    vko::Material *material() const override;
    uint32_t uv_channel_count() const override;

    // Takes the material's render template; a null material is none.
    void set_material(vko::Material *material);
    // Channels added get the corners (0, 0), (1, 0), (0, 1), (1, 1); at
    // most MAX_UV_CHANNELS.
    void set_channel_count(uint32_t count);
    // An index at or past the count first grows the list to index + 1.
    void set_channel_rect(uint32_t index, float u, float v, float width, float height);
    void set_channel_coordinates(uint32_t index, const CornerUvs &uv);

protected:
    bool has_texture() const override;

private:
    CornerUvs &channel(uint32_t index);
};

} // namespace vko_gui
