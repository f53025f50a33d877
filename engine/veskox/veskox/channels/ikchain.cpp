/*
 * Loads, saves and clones the two halves of an inverse kinematics setup: the shared chain
 * description and the channel that turns one bone of it. Both hold plain pointers to other
 * objects, so each cloning and record method has to cover the same set of pointers. Loading reads
 * references that are patched later, so the pointers must not be followed until then. Once they
 * are, the channel reaches the target and plane target through its chain description.
 */
#include "veskox/channels/ikchain.h"

#include "veskox/persistent/recordfields.h"
#include "veskox/persistent/referencemap.h"
#include "veskox/scene/object3d.h"

namespace vko {

bool IKChainTarget::is_kind_of(uint32_t type_id) const
{
    return type_id == TYPE_ID || PersistentObject::is_kind_of(type_id);
}

void IKChainTarget::collect_clone_dependencies(CloneManager::DependencySet &dependencies)
{
    PersistentObject::collect_clone_dependencies(dependencies);
    // A pointer reported here needs its counterpart in remap_clone_references, and a new pointer
    // member has to be added to both.
    for (Object3D *object : chain)
        CloneManager::collect(dependencies, object);
    CloneManager::collect(dependencies, target);
    CloneManager::collect(dependencies, plane_target);
}

void IKChainTarget::remap_clone_references(CloneMapping &mapping)
{
    PersistentObject::remap_clone_references(mapping);
    // Taken by reference so that the lookup's result replaces the entry in the vector. The copy
    // made by clone still points at the original objects until this has run.
    for (Object3D *&object : chain)
        object = mapping.lookup(object);
    target = mapping.lookup(target);
    plane_target = mapping.lookup(plane_target);
}

void IKChainTarget::load(Archive &archive, ReferenceMap &references)
{
    PersistentObject::load(archive, references);
    // The fields have no labels in the record, so this order must stay the same as in save.
    read_reference_list(archive, references, chain);
    read_reference(archive, references, target);
    read_reference(archive, references, plane_target);
    read_field(archive, parameter);
    // Needs the chain's length, so it comes after the list is read: a chain of three objects gets
    // three identities.
    rotations.assign(chain.size(), Matrix4::identity());
    solved_frame = -1;
}

void IKChainTarget::save(Archive &archive, ReferenceMap &references) const
{
    PersistentObject::save(archive, references);
    write_reference_list(archive, references, chain);
    write_reference(archive, references, target);
    write_reference(archive, references, plane_target);
    // The rotations and the solved frame are not written, because load sets them up anew.
    write_field(archive, parameter);
}

bool IKChainRotationController::is_kind_of(uint32_t type_id) const
{
    return type_id == TYPE_ID || RotationController::is_kind_of(type_id);
}

void IKChainRotationController::collect_clone_dependencies(CloneManager::DependencySet &dependencies)
{
    RotationController::collect_clone_dependencies(dependencies);
    CloneManager::collect(dependencies, bone);
    CloneManager::collect(dependencies, chain_target);
}

void IKChainRotationController::remap_clone_references(CloneMapping &mapping)
{
    RotationController::remap_clone_references(mapping);
    bone = mapping.lookup(bone);
    // Without this the cloned channel would go on using the chain description of the original.
    chain_target = mapping.lookup(chain_target);
}

void IKChainRotationController::load(Archive &archive, ReferenceMap &references)
{
    RotationController::load(archive, references);
    read_reference(archive, references, bone);
    read_reference(archive, references, chain_target);
}

void IKChainRotationController::save(Archive &archive, ReferenceMap &references) const
{
    RotationController::save(archive, references);
    write_reference(archive, references, bone);
    write_reference(archive, references, chain_target);
}

void IKChainRotationController::add_dependencies(std::vector<Object3D *> &list)
{
    // The chain is known only once references are patched; a channel read
    // without one has nothing to wait for.
    if (!chain_target)
        return;
    // Neither pointer is tested, so a chain without a plane target adds its target and then a null
    // entry.
    list.push_back(chain_target->target);
    list.push_back(chain_target->plane_target);
}

} // namespace vko
