#pragma once

// A unit for the bone-chain, snapshot and modifier tests: a few named
// objects in a hierarchy, the ones of its model found by name, and where it
// stands in the world. Also an animatable set read from its XML text, and
// Eigen's view of a posed hierarchy, the yardstick of the modifiers.

#include "animation/animatableset.h"
#include "animation/animatedunit.h"
#include "veskox/config/node.h"
#include "veskox/math/matrix4.h"
#include "veskox/math/quaternion.h"
#include "animation/bonepose.h"
#include "veskox/scene/object3d.h"

#include <Eigen/Geometry>

#include <map>
#include <stdexcept>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace vko::testing {

class PosedUnit : public animation::AnimatedUnit {
public:
    idstring name() const override { return idstring("soldier"); }
    idstring model_name() const override { return idstring("soldier_model"); }
    Object3D *model_object(idstring name) const override
    {
        const auto it = _model.find(name);
        return it != _model.end() ? it->second : nullptr;
    }
    GQuat world_rotation() const override { return rotation; }
    Vector3 world_position() const override { return position; }

    // A new object under the parent (none for a root) at the local
    // transform; one of the model unless said otherwise.
    Object3D &add(const char *name, Object3D *parent, const Matrix4 &local, bool in_model = true)
    {
        _objects.push_back(std::make_unique<Object3D>());
        Object3D &object = *_objects.back();
        object.set_name(idstring(name));
        object.set_local_matrix(local);
        object.link(parent);
        if (in_model)
            _model[idstring(name)] = &object;
        update();
        return object;
    }
    // The model answers another object for the name.
    void file_under(const char *name, Object3D *object) { _model[idstring(name)] = object; }
    Object3D &object(const char *name) const
    {
        for (const auto &object : _objects)
            if (object->name() == idstring(name))
                return *object;
        throw std::out_of_range(name);
    }
    // World matrices from the locals, parents first.
    void update()
    {
        for (const auto &object : _objects)
            object->update_with_ancestors();
    }

    GQuat rotation;
    Vector3 position;

private:
    std::vector<std::unique_ptr<Object3D>> _objects;
    std::map<idstring, Object3D *> _model;
};

inline std::unique_ptr<animation::AnimatableSet> animatable_set(const std::string &xml)
{
    Node node;
    Node::parse(node, xml);
    auto set = std::make_unique<animation::AnimatableSet>();
    set->load(node);
    return set;
}

inline Matrix4 transform(const GQuat &rotation, const Vector3 &position)
{
    Matrix4 m;
    m.set_rotation_translation(rotation, position);
    return m;
}

inline GQuat axis_angle(const Vector3 &axis, float angle)
{
    GQuat q;
    q.set_axis_angle(axis.normalized(), angle);
    return q;
}

// Every record the same, bit for bit in its values.
inline bool same_pose(std::span<const animation::BonePose> a, std::span<const animation::BonePose> b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (!(a[i].position == b[i].position) || !(a[i].rotation == b[i].rotation) || a[i].valid != b[i].valid ||
            a[i].active != b[i].active)
            return false;
    return true;
}

// Our row-vector matrix in Eigen's column-vector form.
inline Eigen::Affine3f eigen_of(const Matrix4 &m)
{
    Eigen::Affine3f a = Eigen::Affine3f::Identity();
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            a.linear()(c, r) = m.m[r][c];
    a.translation() = Eigen::Vector3f(m.m[3][0], m.m[3][1], m.m[3][2]);
    return a;
}

inline Matrix4 matrix_of(const Eigen::Affine3f &a)
{
    Matrix4 m;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            m.m[r][c] = a.linear()(c, r);
    m.set_translation({a.translation().x(), a.translation().y(), a.translation().z()});
    return m;
}

inline Eigen::Affine3f eigen_of(const animation::BonePose &record)
{
    return eigen_of(transform(record.rotation, record.position));
}

// The object's world transform under the pose: each object up the
// hierarchy at its bone's valid record, else at its own local transform.
inline Eigen::Affine3f posed_world(const Object3D &object, const animation::AnimatableSet &set,
                                   std::span<const animation::BonePose> pose)
{
    const size_t bone = size_t(set.index_of(object.name()));
    const Eigen::Affine3f local =
        bone < pose.size() && pose[bone].valid ? eigen_of(pose[bone]) : eigen_of(object.local_matrix());
    return object.parent() != nullptr ? posed_world(*object.parent(), set, pose) * local : local;
}

} // namespace vko::testing
