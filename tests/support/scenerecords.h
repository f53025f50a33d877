/*
 * Builds record bytes by appending words, floats and text to a RecordBody in a fixed order.
 * Camera, light and model records start alike, with a name and then the shared block from
 * object3d, before each adds its own fields. Helpers that return the body can be chained, while
 * those that return a string hand back a finished record or a piece to embed in one. Ids are
 * written exactly as given, without a check that they refer to anything.
 */
#pragma once

// Record bodies of the scene and model classes, field by field as model
// files hold them, for tests that build files by hand.

#include "tests/support/objectfile.h"
#include "veskox/math/matrix4.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vko::testing {

// Writes the floats in the order the matrix stores them, row after row, without transposing.
inline RecordBody &matrix(RecordBody &body, const Matrix4 &m)
{
    for (const auto &row : m.m)
        for (float value : row)
            body.f32(value);
    return body;
}

// The defaults describe an object with no channels and parent id 0.
struct Object3DFields {
    std::vector<uint32_t> channels; // slot 0 first; written last slot first
    Matrix4 local;
    Matrix4 pivot;
    uint32_t parent = 0;
};

// The animatable's record and Object3D's fields after the name.
inline RecordBody &object3d(RecordBody &body, const Object3DFields &f)
{
    body.u32(static_cast<uint32_t>(f.channels.size()));
    // Counts down with i - 1 because size_t is unsigned and could never drop below zero. Channels
    // {7, 9} come out as 2, then 9 0 0, then 7 0 0.
    for (size_t i = f.channels.size(); i > 0; --i)
        body.u32(f.channels[i - 1]).u32(0).u32(0);
    matrix(body, f.pivot);
    matrix(body, f.local);
    // The translation is written a second time after the local matrix. Taking it from that matrix
    // keeps the two in agreement.
    const Vector3 t = f.local.translation();
    body.f32(t.x).f32(t.y).f32(t.z);
    return body.text("").u32(f.parent);
}

inline std::string object3d_record(const std::string &name, const Object3DFields &f = {})
{
    RecordBody body;
    body.text(name);
    return object3d(body, f).str();
}

// A camera: Object3D's fields, then its lens (field of view, target
// distance, near and far range, aspect ratio).
inline std::string camera_record(const std::string &name, const Object3DFields &f = {})
{
    RecordBody body;
    body.text(name);
    object3d(body, f);
    body.f32(1.0f).f32(100.0f).f32(10.0f).f32(10000.0f).f32(1.5f);
    return body.str();
}

// Each texture pair is a channel followed by a texture id. With no textures the record ends in a
// count of 0.
inline std::string material_record(const std::string &name, const std::vector<std::pair<uint32_t, uint32_t>> &textures = {})
{
    RecordBody body;
    body.text(name).u32(0).u32(0);
    for (int i = 0; i < 2; ++i)
        body.f32(0).f32(0).f32(0).f32(1);
    body.f32(0).f32(0).u32(static_cast<uint32_t>(textures.size()));
    for (const auto &[channel, texture] : textures)
        body.u32(channel).u32(texture);
    return body.str();
}

// A count and then the ids, so {4, 5} becomes 2 4 5 and an empty list a single 0.
inline std::string reference_list(const std::vector<uint32_t> &ids)
{
    RecordBody body;
    body.u32(static_cast<uint32_t>(ids.size()));
    for (uint32_t id : ids)
        body.u32(id);
    return body.str();
}

// A light's record: a spot unless another kind is given.
inline std::string light_record(const std::string &name, uint32_t parent, float far_range, uint32_t kind = 2)
{
    RecordBody body;
    body.text(name);
    Object3DFields fields;
    fields.parent = parent;
    object3d(body, fields);
    // The enabled flag takes one byte, whereas the kind after it is a full word.
    body.bytes(std::string(1, '\1')).u32(kind);   // enabled, its kind
    body.f32(1).f32(0.5f).f32(0.25f).f32(1);      // colour
    body.f32(10).f32(far_range).f32(0.5f).f32(0.75f);
    return body.u32(0x4A).str();                  // flags the scene will replace
}

struct AtomFields {
    uint32_t tag;
    uint32_t first_vertex;
    uint32_t primitive_count;
    uint32_t first_index;
    uint32_t vertex_count;
    uint32_t material_index;
};

// The default sphere encloses the default box: the corner (1, 2, 3) lies about 3.74 from the
// origin, within the radius of 4.
struct ModelFields {
    Object3DFields transform{};
    uint32_t atom_word = 3;
    uint32_t geometry_producer = 0;
    uint32_t index_producer = 0;
    std::vector<AtomFields> atoms{};
    uint32_t material_group = 0;
    uint32_t light_set = 0;
    uint32_t flags = 0;
    uint32_t bones = 0;
    Vector3 bounds_min{-1, -2, -3};
    Vector3 bounds_max{1, 2, 3};
    float bounds_radius = 4;
};

inline std::string model_record(const std::string &name, const ModelFields &f)
{
    RecordBody body;
    body.text(name);
    object3d(body, f.transform);
    body.u32(f.atom_word).u32(f.geometry_producer).u32(f.index_producer).u32(static_cast<uint32_t>(f.atoms.size()));
    for (const AtomFields &a : f.atoms)
        body.u32(a.tag).u32(a.first_vertex).u32(a.primitive_count).u32(a.first_index).u32(a.vertex_count).u32(
            a.material_index);
    body.u32(f.material_group).u32(f.light_set).u32(f.flags);
    body.f32(f.bounds_min.x).f32(f.bounds_min.y).f32(f.bounds_min.z);
    body.f32(f.bounds_max.x).f32(f.bounds_max.y).f32(f.bounds_max.z).f32(f.bounds_radius).u32(6); // box and sphere
    return body.u32(f.bones).str();
}

struct SkinFields {
    std::vector<std::vector<uint32_t>> groups;
    uint32_t root = 0;
    std::vector<uint32_t> bones;
};

inline std::string skin_bones_record(const SkinFields &f)
{
    RecordBody body;
    body.u32(static_cast<uint32_t>(f.groups.size()));
    // Each group carries its own count, so groups {{0, 1}, {2}} are written as 2, then 2 0 1, then
    // 1 2.
    for (const auto &group : f.groups) {
        body.u32(static_cast<uint32_t>(group.size()));
        for (uint32_t index : group)
            body.u32(index);
    }
    body.u32(f.root).bytes(reference_list(f.bones));
    // One matrix per bone, with no count of its own: the bone list before it gives the number.
    // Bone i is moved i along x (the third one by 2), so matrices read in the wrong order can be
    // told apart.
    for (size_t i = 0; i < f.bones.size(); ++i) {
        Matrix4 bind;
        bind.set_translation(Vector3(static_cast<float>(i), 0, 0));
        matrix(body, bind);
    }
    return matrix(body, Matrix4()).str();
}

} // namespace vko::testing
