#include "veskox/scene/object3d.h"

#include "veskox/files/archive.h"
#include "veskox/persistent/recordfields.h"
#include "veskox/persistent/referencemap.h"
#include "veskox/utility/error.h"

#include <algorithm>
#include <string>

namespace vko {

Object3D::Object3D(const Object3D &source)
    : Animatable(source), _local(source._local), _world(source._world), _children(source._children),
      _parent_version_seen(source._parent_version_seen), _transform_version(source._transform_version),
      _dirty(source._dirty), _name_prefix(source._name_prefix)
{
}

Object3D::~Object3D()
{
    if (_parent && _joined) {
        auto &siblings = _parent->_children;
        const auto at = std::find(siblings.begin(), siblings.end(), this);
        if (at != siblings.end())
            siblings.erase(at);
    }
    for (Object3D *child : _children) {
        child->_parent = nullptr;
        child->_joined = false;
    }
}

bool Object3D::is_kind_of(uint32_t type_id) const
{
    return type_id == TYPE_ID || Animatable::is_kind_of(type_id);
}

void Object3D::collect_clone_dependencies(CloneManager::DependencySet &dependencies)
{
    Animatable::collect_clone_dependencies(dependencies);
    for (Object3D *child : _children)
        CloneManager::collect(dependencies, child);
}

void Object3D::remap_clone_references(CloneMapping &mapping)
{
    Animatable::remap_clone_references(mapping);
    for (Object3D *&child : _children) {
        child = mapping.lookup(child);
        child->_parent = this;
        child->_joined = true;
    }
}

void Object3D::load(Archive &archive, ReferenceMap &references)
{
    Animatable::load(archive, references);
    Matrix4 pivot;
    read_field(archive, pivot.m);
    if (!(pivot == Matrix4::identity()))
        throw ErrorWithCStack("Non-identity pivot in object " + name().s());
    read_field(archive, _local.m);
    Vector3 position;
    read_field(archive, position);
    _local.set_translation(position);
    std::string unused;
    archive.read_cstring(unused);
    read_reference(archive, references, _parent);
    _dirty = true;
}

void Object3D::save(Archive &archive, ReferenceMap &references) const
{
    Animatable::save(archive, references);
    write_field(archive, Matrix4::identity().m);
    write_field(archive, _local.m);
    write_field(archive, _local.translation());
    archive.write_cstring("");
    write_reference(archive, references, _parent);
}

void Object3D::post_load()
{
    Animatable::post_load();
    join_parent();
    update_world_transform();
}

void Object3D::join_parent()
{
    if (!_parent || _joined)
        return;
    // A file can make an object its own ancestor; the hierarchy must stay a
    // tree, since walking it has no guard. The joined links form a tree and
    // this object is a root of it, so the ring closes exactly when the
    // parent's joined ancestors reach this object.
    for (const Object3D *up = _parent; up; up = up->_joined ? up->_parent : nullptr) {
        if (up == this)
            throw ErrorWithCStack("Object3D: " + name().s() + " would become its own ancestor");
    }
    _parent->_children.push_back(this);
    _joined = true;
}

void Object3D::add_dependencies(std::vector<Object3D *> &list)
{
    Animatable::add_dependencies(list);
    if (_parent)
        list.push_back(_parent);
}

void Object3D::set_local_matrix(const Matrix4 &m)
{
    _local = m;
    _dirty = true;
}

void Object3D::update_world_transform()
{
    if (!_parent) {
        _world = _local;
    } else {
        const Matrix4 &p = _parent->_world;
        for (int i = 0; i < 4; ++i) {
            for (int j = 0; j < 3; ++j) {
                _world.m[i][j] = _local.m[i][0] * p.m[0][j] + _local.m[i][1] * p.m[1][j] +
                                 _local.m[i][2] * p.m[2][j] + (i == 3 ? p.m[3][j] : 0.0f);
            }
            _world.m[i][3] = i == 3 ? 1.0f : 0.0f;
        }
        _parent_version_seen = _parent->_transform_version;
    }
    ++_transform_version;
    _dirty = false;
}

} // namespace vko
