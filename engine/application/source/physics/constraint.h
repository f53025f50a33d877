#pragma once

// Constraints between two bodies, or a body and the world: the template read
// from a constraint element, the record made from it (or by a script) against
// a scene model, and the layer's joint description built for its kind.
// Templates keep engine units (cm, degrees); records keep world centimetres
// and radians; descriptions are in the actors' frames in metres.

#include "platform/physx/joint.h"
#include "veskox/collections/symboltable.h"
#include "veskox/math/matrix4.h"
#include "veskox/math/vector3.h"

#include <memory>
#include <string>
#include <vector>

namespace vko {

class Node;
class Object3D;

// A body as constraints see it.
class ConstraintBody {
public:
    virtual ~ConstraintBody() = default;
    virtual px::Actor *constraint_actor() const = 0; // null while the body has none
    virtual bool is_dynamic() const = 0;
    virtual bool joins_world() const = 0; // fixed or editable: the world holds it instead
    virtual bool hardware() const = 0;
    virtual Matrix4 world_matrix() const = 0; // cm
    virtual idstring body_name() const = 0;
};

// What a record is made against: the bodies and objects of one scene model.
class ConstraintScene {
public:
    virtual ~ConstraintScene() = default;
    virtual ConstraintBody *find_body(idstring name) const = 0;
    virtual const Object3D *find_object(idstring name) const = 0;
    virtual idstring unit_name() const = 0;
};

// The parameters of a constraint element, with their defaults; vectors keep
// their attribute text, resolved against a scene model's objects.
struct ConstraintParameters {
    bool enable = true;
    idstring body_a, body_b, target_a, target_b;
    std::string pivot, pivot_a, pivot_b, axis, twist_axis, plane_axis;
    float twist_min = -30, twist_max = 30, plane_min = -40, plane_max = 40, cone = 50;
    float friction = 0, min_limit = 0, max_limit = 0, min_restitution = 0.1f, max_restitution = 0.1f;
    float min_angle = 0, max_angle = 0, spring_constant = 1000, max_force = 1000, target_angle = 0;
    float damping = 0, target_position = 0, target_velocity = 0;
    bool free_spin = false;
    float breaking_threshold = 0;
    bool internal_collision = false;
    float projection = 0;

    // One element's attributes over these.
    void read(const Node &node);
};

struct ConstraintTemplate {
    idstring kind, name;
    ConstraintParameters p;

    // The element's attributes, then each child's in order.
    static ConstraintTemplate from_node(const Node &element);
};

struct Constraint {
    idstring kind, name;
    bool enabled = true;
    ConstraintBody *body_a = nullptr, *body_b = nullptr; // null: the world
    const Object3D *target_a = nullptr, *target_b = nullptr;
    Vector3 pivot, pivot_a, pivot_b;
    Vector3 axis{0, 0, 1}, twist_axis{0, 0, 1}, plane_axis{0, 0, 1};
    float twist_min = 0, twist_max = 0, plane_min = 0, plane_max = 0, cone = 0; // radians
    float friction = 0, min_limit = 0, max_limit = 0, min_restitution = 0, max_restitution = 0;
    float min_angle = 0, max_angle = 0; // radians
    float spring_constant = 0, max_force = 0, target_velocity = 0;
    float target_angle = 0; // radians
    float target_position = 0; // cm
    float damping = 0;
    bool free_spin = false;
    float breaking_threshold = 0;
    bool internal_collision = false;
    float projection = 0;
    std::unique_ptr<px::JointDesc> desc; // null for a kind that makes no joint

    // The frame of side 0 (A) or 1 (B): its target's world matrix, its
    // body's, or the identity.
    Matrix4 frame(int side) const;
};

// Against a scene model (or none: every body the world) and its world matrix.
// Raises for a non-finite angle.
std::unique_ptr<Constraint> make_constraint(const ConstraintTemplate &t, const ConstraintScene *scene,
                                            const Matrix4 &model);

// The scripted kinds; each raises the script's error for a wrong argument count.
void check_scripted_constraint(idstring kind, int argument_count);
std::unique_ptr<Constraint> make_limited_hinge(idstring name, ConstraintBody *a, ConstraintBody *b,
                                               const Vector3 &pivot, const Vector3 &axis, float min_degrees,
                                               float max_degrees, float friction);
std::unique_ptr<Constraint> make_ball_and_socket(idstring name, ConstraintBody *a, ConstraintBody *b,
                                                 const Vector3 *pivot_a, const Vector3 *pivot_b);

// The layer's description for the record's kind (null for an unknown kind).
std::unique_ptr<px::JointDesc> build_joint_desc(const Constraint &c);

// The limits brought into [-pi, pi] as the limited axis setter does; answers
// the angle by which the normal turns about the axis (0 when it stays).
float normalise_limits(float &low, float &high);

// A value of a vector attribute ("vector:x y z", "position:object", ...);
// false leaves out as it was.
bool read_vector_attribute(const std::string &text, const ConstraintScene *scene, Vector3 &out);

// A scene model's constraint templates and their instantiation.
class ConstraintsInit {
public:
    explicit ConstraintsInit(std::vector<ConstraintTemplate> templates) : _templates(std::move(templates)) {}
    // The constraint elements of an object file's constraints element.
    static ConstraintsInit from_node(const Node &constraints);

    using Names = std::vector<std::pair<idstring, int>>;
    // Adds each template's record to the constraint manager, appending
    // (name, id) for each.
    void instantiate(const ConstraintScene *scene, const Matrix4 &model, Names &names) const;
    void instantiate(Names &names) const { instantiate(nullptr, Matrix4::identity(), names); }
    const std::vector<ConstraintTemplate> &templates() const { return _templates; }

private:
    std::vector<ConstraintTemplate> _templates;
};

} // namespace vko
