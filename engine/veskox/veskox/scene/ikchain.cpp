/*
 * Solves a two-bone chain by the law of cosines and hands the result to rotation channels. A
 * channel's evaluate asks the chain for its bone's matrix; the first such query in a frame runs
 * the solve, and later ones read the stored matrices. The first solve also measures bone lengths
 * and the rest pose, which then stay until the nodes are set or loaded again. Matrices apply left
 * to right, local before parent, and translations sit in row 3.
 */
#include "veskox/scene/ikchain.h"

#include "veskox/persistent/recordfields.h"
#include "veskox/persistent/referencemap.h"
#include "veskox/scene/object3d.h"
#include "veskox/time/timermanager.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace vko {

namespace {

// Where the chain's checks report from, source and lines; data and callers
// know the place.
constexpr const char *CHECK_SOURCE = "engine/veskox/veskox/Controller";
// Part of the reported message, which the tests compare in full.
constexpr int ROTATION_COUNT_LINE = 1308;
constexpr int ROTATION_MINIMUM_LINE = 1523;

constexpr float PI = 3.1415927f;
// The solver's neutral frame: the first bone lies along X and the bend normal along Z, between
// leaving the rest pose and taking the solved one.
const Vector3 X_AXIS{1.0f, 0.0f, 0.0f};
const Vector3 Z_AXIS{0.0f, 0.0f, 1.0f};

// The rotation carrying a to c and the turned b to d, normalised.
Matrix4 frame_rotation(const Vector3 &a, const Vector3 &b, const Vector3 &c, const Vector3 &d)
{
    // Directions that fix no rotation, as when the target sits on the root, can give a zero
    // quaternion. Dividing by its length would spoil the matrix, so identity stands in.
    GQuat q;
    q.from_vector_pairs(a, b, c, d);
    const float length = q.length();
    q = length == 0.0f ? GQuat::identity() : q * (1.0f / length);
    return rotation_matrix(q);
}

Matrix4 axis_rotation(const Vector3 &axis, float angle)
{
    GQuat q;
    q.set_axis_angle(axis, angle);
    return rotation_matrix(q);
}

bool along_parent_x(const Vector3 &p)
{
    // x is not examined, so a bone of zero length passes too.
    return p.y > -0.0001f && p.y < 0.0001f && p.z > -0.0001f && p.z < 0.0001f;
}

Matrix4 inverse_of(Matrix4 m)
{
    m.invert();
    return m;
}

} // namespace

bool IKChainTarget::is_kind_of(uint32_t type_id) const
{
    return type_id == TYPE_ID || PersistentObject::is_kind_of(type_id);
}

void IKChainTarget::load(Archive &archive, ReferenceMap &references)
{
    PersistentObject::load(archive, references);
    read_fields_of(*this, [&] {
        read_reference_list(archive, references, _nodes);
        read_references(archive, references, target, plane_target);
        read_field(archive, parameter);
    });
    // rotation_for insists on one matrix per node, so the list is resized together with the nodes.
    // Empty lengths make the next solve measure again.
    _rotations.assign(_nodes.size(), Matrix4::identity());
    _lengths.clear();
    _total_length = 0.0f;
    _solved_frame = -1;
}

// Same field order as load. Lengths and solved rotations are not written; they are worked out anew
// after loading.
void IKChainTarget::save(Archive &archive, ReferenceMap &references) const
{
    PersistentObject::save(archive, references);
    write_reference_list(archive, references, _nodes);
    write_references(archive, references, target, plane_target);
    write_field(archive, parameter);
}

void IKChainTarget::set_nodes(std::vector<Object3D *> nodes)
{
    _nodes = std::move(nodes);
    // The same reset as in load. The reference rotations may stay stale here, because empty
    // lengths make measure rewrite them before they are used.
    _rotations.assign(_nodes.size(), Matrix4::identity());
    _lengths.clear();
    _total_length = 0.0f;
    _solved_frame = -1;
}

const Matrix4 &IKChainTarget::rotation_for(const Object3D *node)
{
    // rotations() hands out the vector for changing, and the index found in _nodes below is used
    // on _rotations unchecked.
    VKO_ASSERT_AT(CHECK_SOURCE, ROTATION_COUNT_LINE, _nodes.size() == _rotations.size(),
                  "Number of ik bones and rotations must be equal!");
    const int32_t frame = static_cast<int32_t>(TimerManager::instance()->frame_counter());
    if (frame != _solved_frame) {
        // Marked first: the solve updates the target, whose own channels
        // may ask this chain again; they get the last frame's matrices.
        _solved_frame = frame;
        solve();
    }
    const auto found = std::find(_nodes.begin(), _nodes.end(), node);
    if (found == _nodes.end()) {
        ERR << "Bone " << (node ? node->name().c_str() : "") << " not found in ik chain." << std::endl;
        throw ErrorWithCStack("Bone not found in ik chain.");
    }
    // solve writes entries 0 and 1 only. The reference points into the chain: a later solve
    // changes what it shows, and set_nodes or load may invalidate it.
    return _rotations[static_cast<size_t>(found - _nodes.begin())];
}

// Appends to _lengths, so it must start empty, and reads nodes 1 and 2 unchecked; solve sees to
// both before calling.
void IKChainTarget::measure()
{
    _total_length = 0.0f;
    for (size_t i = 1; i < _nodes.size(); ++i) {
        const float length = (_nodes[i]->position() - _nodes[i - 1]->position()).length();
        _lengths.push_back(length);
        _total_length += length;
    }
    const Object3D &middle = *_nodes[1];
    const Object3D &end = *_nodes[2];
    if (along_parent_x(middle.local_position()) && along_parent_x(end.local_position())) {
        _reference_rotations[0] = Matrix4::identity();
        _reference_rotations[1] = Matrix4::identity();
        return;
    }
    // Both bone directions in the root's space, with n the normal of the rest bend. The first
    // reference rotation takes this pose to the neutral X and Z axes; the second turns the second
    // bone's direction onto the first's, with all vectors taken into the middle's space.
    const Vector3 d1 = middle.local_position().normalized();
    const Vector3 d2 = middle.local_rotation().rotate(end.local_position()).normalized();
    const Vector3 n = cross(d2, d1).normalized();
    _reference_rotations[0] = frame_rotation(d1, n, X_AXIS, Z_AXIS);
    const Matrix4 r = inverse_of(middle.local_matrix());
    const Vector3 n_r = r.transform_vector(n);
    _reference_rotations[1] = frame_rotation(r.transform_vector(d2), n_r, r.transform_vector(d1), n_r);
}

void IKChainTarget::solve()
{
    // Beyond what the solver can work with: name the chain instead of
    // reading past it.
    if (_nodes.size() < 3)
        throw ErrorWithCStack("IK chain '" + std::string(name().c_str()) + "' has " + std::to_string(_nodes.size()) +
                              " bones; solving needs three.");
    if (!target || std::find(_nodes.begin(), _nodes.end(), nullptr) != _nodes.end())
        throw ErrorWithCStack("IK chain '" + std::string(name().c_str()) + "' misses its target or one of its bones.");
    if (_lengths.empty())
        measure();

    Object3D &root = *_nodes[0];
    Object3D *root_parent = root.parent();
    // Must come before the target's position is read below.
    if (!(root_parent && root_parent->transform_version() <= target->transform_version()))
        target->update_with_ancestors();
    // Built from the local matrix and the parent, since this translation does not depend on the
    // root's rotation, which is still being solved.
    const Vector3 o = root_parent ? (root.local_matrix() * root_parent->world_matrix()).translation()
                                  : root.local_position();
    if (!plane_target)
        throw ErrorWithCStack("IK solver plane without plane target has not been implemented yet.");

    const Vector3 t = target->position();
    const Vector3 q = plane_target->position();
    // Normal of the plane through target, plane target and root; both joints turn about it.
    const Vector3 n = cross(q - t, o - t).normalized();
    const float dist = (t - o).length();
    const Vector3 e = (t - o).normalized();
    const float l1 = _lengths[0];
    const float l2 = _lengths[1];

    float shoulder = 0.0f;
    float elbow;
    // Guards the division by 2 * l1 * dist below. An elbow of 2π makes the final turn -(π - 2π) =
    // π, half a turn.
    if (l1 * dist * 2.0f < 1e-6f) {
        elbow = 6.2831855f;
    } else {
        // Cosine of the angle at the root. With l1 = l2 = dist = 1 it is 0.5, so shoulder and
        // elbow are both 60°. Lengths 1 and 1 with dist 5 give 2.5, a straight chain; 0.5 and 2
        // with dist 1 give -2.75, and the second bone folds back.
        const float c = (dist * dist + l1 * l1 - l2 * l2) / (2.0f * l1 * dist);
        if (c >= 1.0f) {
            elbow = PI; // out of reach: a straight chain
        } else if (c < -1.0f) {
            elbow = 0.0f;
        } else {
            shoulder = std::acos(c);
            // Rounding can carry the cosine just past ±1 next to the limits;
            // the angle is then 0 or π, never a NaN.
            elbow = std::acos(std::clamp((l2 * l2 + l1 * l1 - dist * dist) / (2.0f * l2 * l1), -1.0f, 1.0f));
        }
    }

    GQuat turn;
    turn.set_axis_angle(n, shoulder);
    const Vector3 u = turn.rotate(e);
    // Only directions matter from here on, so the parent's translation is dropped.
    Matrix4 g = root_parent ? root_parent->world_matrix() : Matrix4::identity();
    g.m[3][0] = g.m[3][1] = g.m[3][2] = 0.0f;
    g.m[3][3] = 1.0f;
    const Matrix4 g_inverse = inverse_of(g);

    // solve is public and can run without rotation_for's count check.
    VKO_ASSERT_AT(CHECK_SOURCE, ROTATION_MINIMUM_LINE, _rotations.size() >= 2, "Rotation vector in ik chain is too small.");
    // Rest pose to neutral axes, those to the solved direction u and normal n in the world, then
    // back into the parent's space.
    _rotations[0] = _reference_rotations[0] * frame_rotation(X_AXIS, Z_AXIS, u, n) * g_inverse;
    // Maps the middle's space to the world before any bend. Its inverse brings n to where the bend
    // is applied, ahead of the reference rotation. An elbow of π means no turn; 60° means -120°.
    const Matrix4 m = _reference_rotations[1] * _rotations[0] * g;
    const Vector3 n1 = inverse_of(m).transform_vector(n);
    _rotations[1] = axis_rotation(n1, -(PI - elbow)) * _reference_rotations[1];
}

bool IKChainRotationController::is_kind_of(uint32_t type_id) const
{
    return type_id == TYPE_ID || RotationController::is_kind_of(type_id);
}

void IKChainRotationController::load(Archive &archive, ReferenceMap &references)
{
    RotationController::load(archive, references);
    read_fields_of(*this, [&] { read_references(archive, references, bone, chain_target); });
}

void IKChainRotationController::save(Archive &archive, ReferenceMap &references) const
{
    RotationController::save(archive, references);
    write_references(archive, references, bone, chain_target);
}

void IKChainRotationController::add_dependencies(std::vector<Animatable *> &list)
{
    // The chain is known only once references are patched; a channel read
    // without one has nothing to wait for.
    if (!chain_target)
        return;
    // The solve reads both positions but asks for an update of the target alone.
    list.push_back(chain_target->target);
    list.push_back(chain_target->plane_target);
}

void IKChainRotationController::evaluate(const float &, GQuat &output)
{
    if (!chain_target)
        return;
    // Time plays no part: the timer manager's frame decides whether the chain solves again.
    output.from_matrix(chain_target->rotation_for(bone));
}

void IKChainRotationController::evaluate_matrix(const float &time, Matrix4 &output)
{
    // Checked here as well, because evaluate would leave q unset and the output would still be
    // overwritten.
    if (!chain_target)
        return;
    GQuat q;
    evaluate(time, q);
    output = rotation_matrix(q);
}

} // namespace vko
