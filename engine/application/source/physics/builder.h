#pragma once

// The description of one body: the layer's shape descriptions of its
// shapes with their object names, and running measures of the shapes
// (largest extent, surface area, volume, bounds, mass). Model objects are
// fitted with spheres, boxes and capsules in the body's frame; scripts add
// shapes of their own. Lengths going into a description are centimetres x
// 0.01; the measures are metres.

#include "physics/bodytemplate.h"
#include "platform/physx/shape.h"
#include "veskox/collections/symboltable.h"
#include "veskox/math/matrix4.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct lua_State;

namespace ps3_name_collision {
class Body;
struct BodyShapes;
}

namespace vko {

namespace px {
class Actor;
}

class Archive;
class LineObject3D;
class Node;
class Object3D;
class PhysicsScene;

// What a child of a body or phantom element asks of one shape.
struct ShapeParameters {
    enum Type : int32_t { NONE = 0, SPHERE = 1, BOX = 2, CONVEX = 3, MESH = 4, CAPSULE = 5 };

    idstring name;
    int32_t type = NONE;
    float mass = -1.0f;    // kg; none
    int32_t material = 0;  // of the physics settings
    float density = 0.0f;
    float shell = 0.0f;    // cm
    float padding = 0.0f;  // cm
    bool two_sided = false;
    float skin_width = -1.0f; // cm; -1: the settings'
    bool start_enabled = true;
};

// What a fit tells of its shape, in metres: the extent (a sphere's core
// radius, a box's half-extent length, a capsule's 2r + h), area and volume.
struct ShapeMeasures {
    float extent = 0.0f;
    float area = 0.0f;
    float volume = 0.0f;
};

class ShapeBuilder {
public:
    struct Entry {
        std::unique_ptr<px::ShapeDesc> desc;
        idstring name;
        bool enabled = true;
    };

    explicit ShapeBuilder(const std::string &source_name = std::string());
    ~ShapeBuilder();
    ShapeBuilder(const ShapeBuilder &) = delete;
    ShapeBuilder &operator=(const ShapeBuilder &) = delete;

    // The body's world matrix; objects are expressed in its frame.
    void set_matrix(const Matrix4 &world);

    // A body or phantom element over the model's objects; the cooked
    // archive, when given and open, holds the triangle meshes (else they are
    // cooked here). False (no body) for an editor-only template or a child
    // naming no object. A child of an unknown collision type, a shape that
    // cannot be valid and a template number that is not finite raise a
    // DataError.
    bool load_element(const Node &element, const std::vector<Object3D *> &objects, Archive *cooked);
    // The first object becomes the root; later ones must lie below it and
    // are relinked under it when they can be.
    void add_object(Object3D &object, ShapeParameters parameters, Archive *cooked);
    void add_shape(Object3D &object, const ShapeParameters &parameters, Archive *cooked);

    // Collision type "none": a sphere of skin + 1 cm at the object's origin.
    std::unique_ptr<px::SphereShapeDesc> fit_point_sphere(const Object3D &object, float padding, float skin,
                                                          ShapeMeasures &measures) const;
    // "sphere" and "box_in_sphere": bounding radius + padding + skin.
    std::unique_ptr<px::SphereShapeDesc> fit_sphere(const Object3D &object, float padding, float skin,
                                                    ShapeMeasures &measures) const;
    // "box": the local box grown by padding + skin, each half extent at
    // least the skin. The caller measures it.
    std::unique_ptr<px::BoxShapeDesc> fit_box(const Object3D &object, float padding, float skin) const;
    // "capsule": along the longest box axis, as thick as the thinnest.
    std::unique_ptr<px::CapsuleShapeDesc> fit_capsule(const Object3D &object, float padding, float skin,
                                                      ShapeMeasures &measures) const;

    // add_body(..., "sphere", R | "box", H | "capsule", P0, P1, R): a shape
    // from the script arguments from `index` on; an unknown type is a script
    // error. An invalid shape is dropped after its measures were counted.
    void add_script_shape(lua_State *L, int index);

    // Every description placed by the matrix, in the colour.
    void draw(const Matrix4 &matrix, uint32_t color, LineObject3D &lines) const;

    // A body of this description in the scene, following the root object
    // (the builder's own when none is given). Needs the template.
    std::unique_ptr<ps3_name_collision::Body> create_body(PhysicsScene &scene, Object3D *root = nullptr) const;

    // Shapes switched by name on a body's actor, through the physics queue:
    // enabling adds the description of that name unless the actor has a
    // shape of the name already; releasing takes the actor's first shape of
    // the name. Neither does anything without a match.
    void enable_shape(px::Actor &actor, idstring name) const;
    static void release_shape(px::Actor &actor, idstring name);
    // At once, on an actor just made from every description: the shapes
    // not enabled at start go, from the last so that earlier places hold.
    void release_disabled_shapes(px::Actor &actor) const;
    // The same over a body's view of the entries, which is how a body
    // reaches them (bodies made without a builder have only the view).
    static void enable_shape(px::Actor &actor, const ps3_name_collision::BodyShapes &shapes, idstring name);
    static void release_disabled_shapes(px::Actor &actor, const ps3_name_collision::BodyShapes &shapes);

    // Appends a shape; the running measures are the caller's.
    void add_entry(std::unique_ptr<px::ShapeDesc> desc, idstring name, bool enabled);

    const std::vector<Entry> &shapes() const { return _shapes; }
    const Matrix4 &world_matrix() const { return _world; }
    const Matrix4 &world_to_body() const { return _world_to_body; }
    float largest_extent() const { return _largest_extent; }
    float area() const { return _area; }
    float volume() const { return _volume; }
    float mass() const { return _mass; }
    // Maximum corner first; empty while the maximum is below the minimum.
    const Vector3 &bounds_max() const { return _bounds_max; }
    const Vector3 &bounds_min() const { return _bounds_min; }
    const std::string &source_name() const { return _source_name; }

    Object3D *root() const { return _root; }
    // Read by load_element; null before.
    const BodyTemplate *body_template() const { return _template.get(); }
    // For a builder filled from script arguments.
    void set_body_template(std::unique_ptr<BodyTemplate> tmpl) { _template = std::move(tmpl); }

    idstring template_name;
    bool phantom = false;

private:
    ps3_name_collision::BodyShapes body_shapes() const;
    void add_measures(const ShapeMeasures &measures);
    void extend_bounds(const Object3D &object, const Vector3 &min, const Vector3 &max);
    std::unique_ptr<px::ShapeDesc> make_convex(Object3D &object, float padding, float skin);
    std::unique_ptr<px::ShapeDesc> make_mesh(Object3D &object, bool two_sided, Archive *cooked);

    Object3D *_root = nullptr;
    std::unique_ptr<BodyTemplate> _template;
    std::vector<px::ConvexMesh *> _convex_meshes;
    std::vector<px::TriangleMesh *> _triangle_meshes;

    std::vector<Entry> _shapes;
    Matrix4 _world;
    Matrix4 _world_to_body;
    float _largest_extent = 0.0f;
    float _area = 0.0f;
    float _volume = 0.0f;
    Vector3 _bounds_max{-1, -1, -1};
    Vector3 _bounds_min{1, 1, 1};
    float _mass = 0.0f;
    std::string _source_name;
};

// The objects a name pattern selects, appended in the list's order:
// "prefix*" every object whose name starts with the prefix, any other
// pattern those named exactly so, the empty pattern none.
void objects_by_pattern(const std::vector<Object3D *> &objects, idstring pattern, std::vector<Object3D *> &out);

} // namespace vko
