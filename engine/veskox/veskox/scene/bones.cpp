/*
 * Loads a skin's bones and keeps one skinning matrix per bone, made from its bind matrix, the
 * bone's place in the world, the root and a common offset. Groups of bone indices are turned into
 * groups of pointers into those matrices, so the matrices are rewritten in place and the pointers
 * built again when the storage changes. load sizes everything, post_load builds the pointers and
 * first matrices, and update_skin_matrices later recomputes what has moved, judged by version
 * numbers.
 */
#include "veskox/scene/bones.h"

#include "veskox/math/quaternion.h"
#include "veskox/persistent/recordfields.h"
#include "veskox/persistent/referencemap.h"
#include "veskox/scene/object3d.h"
#include "veskox/utility/error.h"

#include <stdexcept>
#include <string>

namespace vko {

bool Bones::is_kind_of(uint32_t type_id) const
{
    return type_id == KIND_ID || PersistentObject::is_kind_of(type_id);
}

void Bones::load(Archive &archive, ReferenceMap &)
{
    // Each group takes at least its own count word, which bounds the count by the bytes left.
    const uint32_t count = read_count(archive, sizeof(uint32_t), "Bones", "bone groups");
    // Read into a local list, so groups stays as it was if the archive ends too early.
    std::vector<std::vector<uint32_t>> loaded(count);
    for (std::vector<uint32_t> &group : loaded) {
        group.resize(read_count(archive, sizeof(uint32_t), "Bones", "bone indices"));
        for (uint32_t &index : group)
            read_field(archive, index);
    }
    groups = std::move(loaded);
}

void Bones::save(Archive &archive, ReferenceMap &) const
{
    write_count(archive, groups.size());
    for (const std::vector<uint32_t> &group : groups) {
        write_count(archive, group.size());
        for (uint32_t index : group)
            write_field(archive, index);
    }
}

void Bones::post_load()
{
    build_group_matrices();
}

void Bones::build_group_matrices()
{
    const std::vector<Matrix4> &matrices = skin_matrices();
    _group_matrices.assign(groups.size(), {});
    for (size_t g = 0; g < groups.size(); ++g) {
        _group_matrices[g].reserve(groups[g].size());
        for (uint32_t index : groups[g]) {
            VKO_ASSERT(index < bone_count(), "bone index " << index << " of " << bone_count() << " bones");
            // Points into the vector itself: anything that reallocates the matrices must be
            // followed by another build.
            _group_matrices[g].push_back(&matrices[index]);
        }
    }
}

bool SkinBones::is_kind_of(uint32_t type_id) const
{
    return type_id == TYPE_ID || Bones::is_kind_of(type_id);
}

void SkinBones::collect_clone_dependencies(CloneManager::DependencySet &dependencies)
{
    Bones::collect_clone_dependencies(dependencies);
    CloneManager::collect_all(dependencies, root, bones);
}

PersistentObject *SkinBones::clone() const
{
    auto *copy = new SkinBones(*this);
    // The versions belong to the original's bones and say nothing about those the copy will
    // follow.
    copy->_root_version = 0;
    copy->_bone_versions.assign(_bone_versions.size(), 0);
    return copy;
}

void SkinBones::remap_clone_references(CloneMapping &mapping)
{
    Bones::remap_clone_references(mapping);
    mapping.remap_all(root, bones);
    // The copy's groups have to lead into its own matrices, not the original's.
    build_group_matrices();
}

void SkinBones::load(Archive &archive, ReferenceMap &references)
{
    Bones::load(archive, references);
    read_reference(archive, references, root);
    // Per bone: a reference and a matrix.
    const uint32_t n = read_count(archive, sizeof(uint32_t) + sizeof(Matrix4::m), "SkinBones", "bones");
    // Sized before the loop, which passes the elements themselves as the places to fill.
    bones.assign(n, nullptr);
    for (Object3D *&bone : bones)
        read_reference(archive, references, bone);
    bind_matrices.resize(n);
    for (Matrix4 &matrix : bind_matrices)
        read_field(archive, matrix.m);
    read_field(archive, skin_offset.m);
    // The groups select skinning matrices by index, so a file may not name a
    // bone it does not have.
    for (const std::vector<uint32_t> &group : groups) {
        for (uint32_t index : group) {
            // With 3 bones, 0 to 2 pass and 3 throws.
            if (index >= n)
                throw std::range_error("[SkinBones] bone index " + std::to_string(index) + " is not below the " +
                                       std::to_string(n) + " bones of '" + archive.name() + "'");
        }
    }
    _skinning_matrices.assign(n, Matrix4());
    _bone_versions.assign(n, 0);
}

void SkinBones::save(Archive &archive, ReferenceMap &references) const
{
    Bones::save(archive, references);
    write_reference(archive, references, root);
    write_count(archive, bones.size());
    for (const Object3D *bone : bones)
        write_reference(archive, references, bone);
    for (const Matrix4 &matrix : bind_matrices)
        write_field(archive, matrix.m);
    write_field(archive, skin_offset.m);
}

void SkinBones::post_load()
{
    // The group pointers come first; the loop below writes in place, so they stay valid. A bone
    // whose reference is null keeps the Matrix4() from load.
    Bones::post_load();
    for (size_t i = 0; i < bones.size(); ++i) {
        if (!bones[i])
            continue;
        _skinning_matrices[i] = bind_matrices[i] * bones[i]->world_matrix() * skin_offset;
        _bone_versions[i] = bones[i]->transform_version();
    }
    if (root)
        _root_version = root->transform_version();
}

void SkinBones::update_skin_matrices()
{
    Matrix4 root_inverse;
    bool root_changed = false;
    if (root) {
        root_inverse = root->render_world_matrix(); // the render copies: skinning is for what is drawn
        root_inverse.invert();
        const uint32_t v = root->render_transform_version();
        // Every bone's matrix contains the root's inverse, so a moved root makes all of them out
        // of date.
        root_changed = v != _root_version;
        _root_version = v;
    }
    bool changed = false;
    for (size_t i = 0; i < bones.size(); ++i) {
        const Object3D *bone = bones[i];
        if (!bone)
            continue;
        const uint32_t v = bone->render_transform_version();
        if (!root_changed && !_dirty && v == _bone_versions[i]) // most bones of a skin hold still most frames
            continue;
        // The bone's world matrix times the root's inverse leaves the bone's place relative to the
        // root.
        Matrix4 m = bind_matrices[i] * bone->render_world_matrix() * root_inverse * skin_offset;
        _bone_versions[i] = v;
        if (_blend_weight != 1.0f) {
            // Part of the way from the bind pose: rotation and translation
            // both scaled by the weight.
            GQuat q;
            q.from_matrix(m);
            // Taken before m is overwritten. With a weight of 0.25, a translation of (4, 0, 0)
            // becomes (1, 0, 0) and the rotation goes a quarter of the way; at 0 the bind pose is
            // left.
            const Vector3 t = m.translation();
            GQuat blended;
            blended.slerp(GQuat::identity(), q, _blend_weight);
            blended.to_matrix(m);
            m.set_translation(t * _blend_weight);
        }
        _skinning_matrices[i] = m;
        changed = true;
    }
    // Cleared after the loop, since each bone has to see it.
    _dirty = false;
    if (changed) // an unchanged skin keeps the device's copy
        raise_version();
}

void SkinBones::set_blend_weight(float weight)
{
    if (weight == _blend_weight) // called every frame by the detail steps: only a change redoes the skin
        return;
    _blend_weight = weight;
    _dirty = true;
}

} // namespace vko
