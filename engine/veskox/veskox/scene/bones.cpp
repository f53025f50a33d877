#include "veskox/scene/bones.h"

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
    const uint32_t count = read_count(archive, sizeof(uint32_t), "Bones", "bone groups");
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

bool SkinBones::is_kind_of(uint32_t type_id) const
{
    return type_id == TYPE_ID || Bones::is_kind_of(type_id);
}

void SkinBones::collect_clone_dependencies(CloneManager::DependencySet &dependencies)
{
    Bones::collect_clone_dependencies(dependencies);
    CloneManager::collect(dependencies, root);
    for (Object3D *bone : bones)
        CloneManager::collect(dependencies, bone);
}

PersistentObject *SkinBones::clone() const
{
    auto *copy = new SkinBones(*this);
    copy->root_version = 0;
    copy->bone_versions.assign(bone_versions.size(), 0);
    return copy;
}

void SkinBones::remap_clone_references(CloneMapping &mapping)
{
    Bones::remap_clone_references(mapping);
    root = mapping.lookup(root);
    for (Object3D *&bone : bones)
        bone = mapping.lookup(bone);
}

void SkinBones::load(Archive &archive, ReferenceMap &references)
{
    Bones::load(archive, references);
    read_reference(archive, references, root);
    // Per bone: a reference and a matrix.
    const uint32_t n = read_count(archive, sizeof(uint32_t) + sizeof(Matrix4::m), "SkinBones", "bones");
    bones.assign(n, nullptr);
    for (Object3D *&bone : bones)
        read_reference(archive, references, bone);
    bind_matrices.resize(n);
    for (Matrix4 &matrix : bind_matrices)
        read_field(archive, matrix.m);
    read_field(archive, skin_matrix.m);
    // The groups select skinning matrices by index, so a file may not name a
    // bone it does not have.
    for (const std::vector<uint32_t> &group : groups) {
        for (uint32_t index : group) {
            if (index >= n)
                throw std::range_error("[SkinBones] bone index " + std::to_string(index) + " is not below the " +
                                       std::to_string(n) + " bones of '" + archive.name() + "'");
        }
    }
    skinning_matrices.assign(n, Matrix4());
    bone_versions.assign(n, 0);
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
    write_field(archive, skin_matrix.m);
}

} // namespace vko
