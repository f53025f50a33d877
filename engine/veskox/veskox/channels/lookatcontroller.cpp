/*
 * Stores, loads and copies the links that two look-at rotation channels hold to other objects. In
 * each method the base class goes first, and the channel's own fields follow. A load must read the
 * fields in the order the matching save writes them, because the records carry no field names. For
 * copying, the collect methods report the linked objects and the remap methods then exchange the
 * links, so a new link needs a line in both.
 */
#include "veskox/channels/lookatcontroller.h"

#include "veskox/persistent/recordfields.h"
#include "veskox/persistent/referencemap.h"
#include "veskox/scene/object3d.h"

namespace vko {

// Compares the class's own id first and leaves the rest, such as the value tag of rotation
// channels, to the base.
bool LookAtRotationController::is_kind_of(uint32_t type_id) const
{
    return type_id == TYPE_ID || RotationController::is_kind_of(type_id);
}

void LookAtRotationController::collect_clone_dependencies(CloneManager::DependencySet &dependencies)
{
    RotationController::collect_clone_dependencies(dependencies);
    CloneManager::collect(dependencies, roll);
    CloneManager::collect(dependencies, target);
    CloneManager::collect(dependencies, origin);
}

// clone() copies the pointers as they are, so a copy at first names the source's objects. Here
// each link is replaced by what the mapping gives for it.
void LookAtRotationController::remap_clone_references(CloneMapping &mapping)
{
    RotationController::remap_clone_references(mapping);
    roll = mapping.lookup(roll);
    target = mapping.lookup(target);
    origin = mapping.lookup(origin);
}

// The record order is roll, origin, target. It differs from the order used for cloning, so neither
// list can be taken as a pattern for the other.
void LookAtRotationController::load(Archive &archive, ReferenceMap &references)
{
    RotationController::load(archive, references);
    read_reference(archive, references, roll);
    read_reference(archive, references, origin);
    read_reference(archive, references, target);
}

void LookAtRotationController::save(Archive &archive, ReferenceMap &references) const
{
    RotationController::save(archive, references);
    write_reference(archive, references, roll);
    write_reference(archive, references, origin);
    write_reference(archive, references, target);
}

bool LookAtConstrRotationController::is_kind_of(uint32_t type_id) const
{
    return type_id == TYPE_ID || RotationController::is_kind_of(type_id);
}

void LookAtConstrRotationController::collect_clone_dependencies(CloneManager::DependencySet &dependencies)
{
    RotationController::collect_clone_dependencies(dependencies);
    CloneManager::collect(dependencies, target);
    CloneManager::collect(dependencies, origin);
    CloneManager::collect(dependencies, up_object);
}

void LookAtConstrRotationController::remap_clone_references(CloneMapping &mapping)
{
    RotationController::remap_clone_references(mapping);
    target = mapping.lookup(target);
    origin = mapping.lookup(origin);
    up_object = mapping.lookup(up_object);
}

void LookAtConstrRotationController::load(Archive &archive, ReferenceMap &references)
{
    RotationController::load(archive, references);
    // The options come before the three references, and save keeps the same place for them. Moving
    // this line alone would make the option bits be read as a reference.
    read_field(archive, options);
    read_reference(archive, references, origin);
    read_reference(archive, references, target);
    read_reference(archive, references, up_object);
}

void LookAtConstrRotationController::save(Archive &archive, ReferenceMap &references) const
{
    RotationController::save(archive, references);
    write_field(archive, options);
    write_reference(archive, references, origin);
    write_reference(archive, references, target);
    write_reference(archive, references, up_object);
}

// The up object is optional and is listed just when there is one. The origin is not reported here,
// although it is collected for cloning and stored in the record.
void LookAtConstrRotationController::add_dependencies(std::vector<Object3D *> &list)
{
    list.push_back(target);
    if (up_object)
        list.push_back(up_object);
}

} // namespace vko
