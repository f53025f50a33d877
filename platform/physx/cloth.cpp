/*
 * Turns a cooked triangle mesh into a Bullet soft body and keeps it in step with the scene and the
 * caller's buffers. Building reads the mesh into world space, weighs and links the nodes, then
 * puts the body into the world. before_step sets gravity and places held nodes; after_step applies
 * the bounds, writes the mesh data and counts down to sleep. The anchors list is the master record
 * of attachments, and a change to it takes effect only through rebuild_anchors. masses, pinned and
 * parents hold one entry per node, so tearing has to extend them together with the body.
 */
#include "platform/physx/internal.h"
#include "platform/physx/mesh.h"

#include <BulletCollision/NarrowPhaseCollision/btGjkEpa2.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

namespace vko::px {

namespace {

// The sheet as cooked: positions (mesh frame) and three indices a triangle.
struct Sheet {
    std::vector<btVector3> points;
    std::vector<uint32_t> triangles;
};

Sheet read_sheet(const Mesh &mesh, const Pose &pose)
{
    Sheet sheet;
    const btTransform to_world = to_bt(pose);
    const auto *vertices = static_cast<const uint8_t *>(mesh.vertex_base());
    for (uint32_t i = 0; i < mesh.vertex_count(); ++i) {
        float p[3];
        std::memcpy(p, vertices + size_t(i) * mesh.vertex_stride(), sizeof p); // the stride may leave floats unaligned
        // The pose is applied here, once, so the nodes start in world space and the soft body
        // needs no transform of its own.
        sheet.points.push_back(to_world * btVector3(p[0], p[1], p[2]));
    }
    const auto *triangles = static_cast<const uint8_t *>(mesh.triangle_base());
    for (uint32_t t = 0; t < mesh.triangle_count(); ++t)
        for (uint32_t k = 0; k < 3; ++k) {
            const uint8_t *at = triangles + size_t(t) * mesh.triangle_stride();
            // The index width comes from the mesh; both widths are widened to 32 bits so that
            // later code handles one kind.
            if (mesh.index_bits() == 16) {
                uint16_t index;
                std::memcpy(&index, at + k * 2, 2);
                sheet.triangles.push_back(index);
            } else {
                uint32_t index;
                std::memcpy(&index, at + k * 4, 4);
                sheet.triangles.push_back(index);
            }
        }
    return sheet;
}

// Each node weighs its third of the area of every triangle it is a corner of.
std::vector<btScalar> node_masses(const Sheet &sheet, float density)
{
    // A right triangle with legs 2 and 3 has area 3; at density 0.5 it weighs 1.5 and gives each
    // corner 0.5. A vertex in no triangle keeps mass 0, which later makes it a held node.
    std::vector<btScalar> masses(sheet.points.size(), 0.0f);
    for (size_t t = 0; t + 2 < sheet.triangles.size(); t += 3) {
        const uint32_t *v = &sheet.triangles[t];
        const btScalar area =
            0.5f * (sheet.points[v[1]] - sheet.points[v[0]]).cross(sheet.points[v[2]] - sheet.points[v[0]]).length();
        for (int k = 0; k < 3; ++k)
            masses[v[k]] += density * area / 3.0f;
    }
    return masses;
}

// The smaller index goes in the high half, so both directions of an edge give one key: (7, 2) and
// (2, 7) both become 2 << 32 | 7.
uint64_t edge_key(uint32_t a, uint32_t b) { return a < b ? (uint64_t(a) << 32) | b : (uint64_t(b) << 32) | a; }

// Stretch links on the triangle edges; with bending, a link across every
// edge two triangles share, between their far corners.
void link_sheet(btSoftBody &body, const Sheet &sheet, btSoftBody::Material *bending)
{
    // Pairs already linked, by either kind of link. Neighbouring triangles name their shared edge
    // twice, and a second link would make it stiffer than the rest.
    std::unordered_set<uint64_t> links;
    std::unordered_map<uint64_t, uint32_t> far_corner;
    btSoftBody::Material *stretch = body.m_materials[0];
    for (size_t t = 0; t + 2 < sheet.triangles.size(); t += 3) {
        const uint32_t *v = &sheet.triangles[t];
        for (int k = 0; k < 3; ++k) { // edges 2-0, 0-1, 1-2: the order Bullet's own helpers link in
            const uint32_t a = v[(k + 2) % 3], b = v[k], c = v[(k + 1) % 3];
            if (links.insert(edge_key(a, b)).second)
                body.appendLink(int(a), int(b), stretch, false);
            if (!bending)
                continue;
            // The first triangle on an edge records its far corner, the next one finds it.
            // Triangles 0,1,2 and 2,1,3 share edge 1-2: the first stores corner 0, the second
            // arrives with corner 3, and a bending link 0-3 results.
            auto [other, first] = far_corner.emplace(edge_key(a, b), c);
            if (!first && other->second != c && links.insert(edge_key(other->second, c)).second) {
                body.appendLink(int(other->second), int(c), bending, false);
                body.m_links[body.m_links.size() - 1].m_bbending = 1;
            }
        }
        body.appendFace(int(v[0]), int(v[1]), int(v[2]), stretch);
    }
}

// Works by pointer distance, so the node must belong to this body and the pointer must be younger
// than the last growth of the node array.
int node_index(const btSoftBody &body, const btSoftBody::Node *node) { return int(node - &body.m_nodes[0]); }

// Möller and Trumbore's test; the distance along the ray, below 0 for a miss.
float ray_triangle(const btVector3 &origin, const btVector3 &dir, const btVector3 &a, const btVector3 &b,
                   const btVector3 &c)
{
    // For the triangle (0,0,0), (1,0,0), (0,1,0) and a ray from (0.25,0.25,2) along (0,0,-1), det
    // is 1, u and v are 0.25 and the result is 2. The result counts in lengths of dir, so it is a
    // true distance only for a unit direction.
    const btVector3 e1 = b - a, e2 = c - a;
    const btVector3 p = dir.cross(e2);
    const float det = e1.dot(p);
    // A determinant near 0 means the ray runs parallel to the triangle or the triangle has no
    // area; dividing by it would be meaningless. Its sign is not tested, so both sides of the
    // sheet can be hit.
    if (std::fabs(det) < 1e-12f)
        return -1.0f;
    const btVector3 s = origin - a;
    const float u = s.dot(p) / det;
    const btVector3 q = s.cross(e1);
    const float v = dir.dot(q) / det;
    if (u < 0.0f || v < 0.0f || u + v > 1.0f)
        return -1.0f;
    return e2.dot(q) / det;
}

// Copies bytes, so the caller's stride may leave the element unaligned. The caller checks the
// pointer and the capacity first.
template <class T> void put(void *base, uint32_t stride, uint32_t index, const T &value)
{
    std::memcpy(static_cast<uint8_t *>(base) + size_t(index) * stride, &value, sizeof value);
}

} // namespace

Cloth::State::State(Scene &scene, Cloth &self, const ClothDesc &desc) : scene(scene), self(self), desc(desc)
{
    // The world info borrows the scene's broadphase and dispatcher, so the scene has to outlive
    // the cloth. No body exists yet; build makes it.
    Scene::State &s = scene.state();
    info.m_broadphase = s.broadphase.get();
    info.m_dispatcher = s.dispatcher.get();
    info.m_sparsesdf.Initialize();
    wake_left = desc.wake_up_counter;
}

Cloth::State::~State()
{
    // The world holds a plain pointer to the body, so the body must leave it before the members
    // are destroyed.
    leave_world();
}

// Runs once, from the Cloth constructor. The order matters: materials and links come before the
// constants derived from them, and the per-node arrays are filled before apply_flags can put the
// body into the world.
void Cloth::State::build(const Mesh &mesh)
{
    const Sheet sheet = read_sheet(mesh, desc.global_pose);
    masses = node_masses(sheet, desc.density);
    body.reset(new btSoftBody(&info, int(sheet.points.size()), sheet.points.data(), masses.data()));
    btSoftBody::Material *bending = nullptr;
    if (desc.flags & CLOTH_BENDING) {
        // Bending gets a material of its own so that its stiffness stays apart from that of the
        // stretch links. Links are made only here, so a later change of the bending flag does not
        // add or remove any.
        bending = body->appendMaterial();
        bending->m_kLST = std::clamp(desc.bending_stiffness, 0.0f, 1.0f); // Bullet's stiffness is a fraction
    }
    body->m_materials[0]->m_kLST = std::clamp(desc.stretching_stiffness, 0.0f, 1.0f);
    link_sheet(*body, sheet, bending);
    body->m_cfg.kDF = std::clamp(desc.friction, 0.0f, 1.0f);
    body->m_cfg.kAHR = 1.0f; // attachments hold as firmly as the solver can
    body->m_cfg.piterations = int(std::max(desc.solver_iterations, 1u)); // Bullet needs one pass at least
    body->getCollisionShape()->setMargin(desc.thickness); // nodes keep this far from what they meet
    body->setUserIndex(CLOTH_TAG);
    body->setUserPointer(&self);
    body->getCollisionShape()->setUserIndex(CLOTH_TAG);
    body->getCollisionShape()->setUserPointer(&self);
    body->updateConstants(); // rest lengths from the cooked shape
    body->m_bUpdateRtCst = false; // else the first step would measure the rest lengths anew
    body->updateNormals();
    // A cooked vertex is its own parent; a torn one will name the vertex it was split from.
    parents.resize(sheet.points.size());
    for (uint32_t i = 0; i < parents.size(); ++i)
        parents[i] = i;
    pinned.assign(sheet.points.size(), 0);
    // without the caller's buffers, room to tear every vertex once
    const uint32_t room = desc.mesh_data.positions ? desc.mesh_data.max_vertices : uint32_t(sheet.points.size()) * 2;
    // Never below the starting count. With 100 vertices, no buffers give a capacity of 200,
    // buffers for 150 give 150, and buffers for 80 give 100, which leaves no room to tear.
    capacity = std::max(room, uint32_t(sheet.points.size()));
    apply_flags();
    // Fills the caller's buffers and the bounds at once, so both are valid before the first step.
    write_mesh_data();
}

void Cloth::State::apply_flags()
{
    if (!body)
        return;
    // A cleared flag writes 0 and does not leave the old value standing, so the function can be
    // run again after any change of flags.
    body->m_cfg.kDP = (desc.flags & CLOTH_DAMPING) ? std::clamp(desc.damping_coefficient, 0.0f, 1.0f) : 0.0f;
    body->m_cfg.kPR = (desc.flags & CLOTH_PRESSURE) ? desc.pressure : 0.0f;
    // against rigid bodies by signed distance, Bullet's default
    body->m_cfg.collisions = (desc.flags & CLOTH_DISABLE_COLLISION) ? 0 : int(btSoftBody::fCollision::SDF_RS);
    // The static flag may have changed, which decides whether the body belongs in the world.
    sync_world();
}

// The single test for belonging in the world: there are nodes, the cloth is not frozen and it is
// not asleep. Whoever changes one of these calls sync_world afterwards.
bool Cloth::State::steps() const { return body && !(desc.flags & CLOTH_STATIC) && !sleeping; }

void Cloth::State::sync_world()
{
    // Acts only on a difference, so repeated calls neither add the body twice nor remove it twice.
    if (steps() == in_world)
        return;
    if (in_world) {
        leave_world();
        return;
    }
    scene.state().world->addSoftBody(body.get());
    in_world = true;
}

void Cloth::State::leave_world()
{
    if (in_world)
        scene.state().world->removeSoftBody(body.get());
    in_world = false;
}

// Has to run before Bullet steps the world, as the step reads both the gravity and the held nodes'
// places.
void Cloth::State::before_step()
{
    if (!in_world)
        return;
    btVector3 acceleration = to_bt(desc.external_acceleration) + to_bt(desc.wind_acceleration);
    if (desc.flags & CLOTH_GRAVITY) // without it gravity is not there for the nodes at all
        acceleration += to_bt(scene.gravity());
    info.m_gravity = acceleration; // the cloth's own world info: other cloths keep theirs
    follow_bodies();
}

// Order matters: the bounds correct positions and speeds first, then the speeds decide on sleep,
// and the mesh data are written before the cloth may leave the world, so the caller keeps the
// final shape.
void Cloth::State::after_step(float dt)
{
    if (!in_world)
        return;
    if (desc.flags & CLOTH_VALIDBOUNDS)
        hold_outside_valid_bounds();
    float sleep_velocity = desc.sleep_linear_velocity;
    // A negative value in the description stands for the SDK's default.
    if (sleep_velocity < 0.0f)
        sleep_velocity = scene.sdk().parameter(PARAM_DEFAULT_SLEEP_LIN_VEL);
    float fastest = 0.0f;
    // Squared speeds, compared with the squared limit below. With a limit of 0.15, a fastest node
    // at 0.1 gives 0.01 < 0.0225 and the counter runs down; from 0.4 at a step of 0.02 that takes
    // about 20 quiet steps. A single faster node sets the counter back to its full value.
    for (int i = 0; i < body->m_nodes.size(); ++i)
        fastest = std::max(fastest, body->m_nodes[i].m_v.length2());
    // the fastest node decides, as one speed decides for a body
    wake_left = fastest < sleep_velocity * sleep_velocity ? wake_left - dt : desc.wake_up_counter;
    write_mesh_data();
    info.m_sparsesdf.GarbageCollect(); // Bullet's distance cache grows every step otherwise
    if (wake_left <= 0.0f) {
        sleeping = true;
        sync_world();
    }
}

void Cloth::State::hold_outside_valid_bounds()
{
    // The box includes its faces. A node past it on any axis is held as a whole, so it does not
    // slide along the boundary.
    const Bounds3 &b = desc.valid_bounds;
    for (int i = 0; i < body->m_nodes.size(); ++i) {
        btSoftBody::Node &n = body->m_nodes[i];
        const btVector3 &x = n.m_x;
        if (x.x() < b.min.x || x.y() < b.min.y || x.z() < b.min.z || x.x() > b.max.x || x.y() > b.max.y ||
            x.z() > b.max.z) {
            n.m_x = n.m_q; // where it was before the step
            n.m_v.setZero();
        }
    }
}

// Needs a body. Each buffer and each counter is optional, and writing stops at its capacity: with
// 120 nodes and room for 100, the positions end at 100 and vertex_count says 100.
void Cloth::State::write_mesh_data()
{
    bounds = Bounds3{};
    const MeshData &m = desc.mesh_data;
    const uint32_t count = uint32_t(body->m_nodes.size());
    for (uint32_t i = 0; i < count; ++i) {
        const btSoftBody::Node &n = body->m_nodes[int(i)];
        const Vec3 x = from_bt(n.m_x);
        bounds.min = {std::min(bounds.min.x, x.x), std::min(bounds.min.y, x.y), std::min(bounds.min.z, x.z)};
        bounds.max = {std::max(bounds.max.x, x.x), std::max(bounds.max.y, x.y), std::max(bounds.max.z, x.z)};
        if (i >= m.max_vertices) // the bounds still count every node
            continue;
        if (m.positions)
            put(m.positions, m.position_stride, i, x);
        if (m.normals)
            put(m.normals, m.normal_stride, i, from_bt(n.m_n));
        if (m.parent_indices && i < m.max_parent_indices)
            put(m.parent_indices, m.parent_index_stride, i, parents[i]);
    }
    if (m.vertex_count)
        *m.vertex_count = std::min(count, m.max_vertices);
    if (m.parent_index_count)
        *m.parent_index_count = std::min(count, m.max_parent_indices);
    // Faces change their corners when a vertex is torn, so the indices are written anew along with
    // the positions.
    write_indices();
}

void Cloth::State::write_indices()
{
    const MeshData &m = desc.mesh_data;
    if (!m.indices)
        return;
    const uint32_t count = std::min(uint32_t(body->m_faces.size()) * 3, m.max_indices);
    for (uint32_t i = 0; i < count; ++i) {
        // Three indices a face: i = 7 is corner 1 of face 2.
        const uint32_t index = uint32_t(node_index(*body, body->m_faces[int(i / 3)].m_n[i % 3]));
        if (m.flags & MeshData::SIXTEEN_BIT_INDICES)
            put(m.indices, m.index_stride, i, uint16_t(index));
        else
            put(m.indices, m.index_stride, i, index);
    }
    if (m.index_count)
        *m.index_count = count;
}

// Bullet resets every rest length when told its constants are stale, so
// mass and topology changes refresh only what depends on them.
void Cloth::State::refresh_constants()
{
    // A link's constant combines the inverse masses of its two ends with its stiffness, so it goes
    // stale whenever a node's mass changes.
    body->updateLinkConstants();
    // appendLink raises this flag; left set, it would make the next step take the current,
    // stretched lengths as rest lengths.
    body->m_bUpdateRtCst = false;
}

void Cloth::State::set_inverse_mass(uint32_t vertex)
{
    // Three things hold a node: a pin to a world position, a one-way anchor, or having no mass. It
    // reads followers, pinned and masses, so those must be up to date before the call. A free node
    // of mass 0.25 gets an inverse mass of 4.
    const bool follows = std::any_of(followers.begin(), followers.end(), [vertex](const Anchor &a) { return a.node == vertex; });
    const bool held = pinned[vertex] || follows || masses[vertex] <= 0.0f;
    body->m_nodes[int(vertex)].m_im = held ? 0.0f : 1.0f / masses[vertex]; // no inverse mass is how Bullet holds a node
}

// Two-way anchors are Bullet's, which push their body back. Bullet scales
// the node's share by the influence too, so one-way anchors are the
// layer's own: the node is held (no mass) and placed on its body each step.
void Cloth::State::rebuild_anchors()
{
    wake(desc.wake_up_counter); // what holds the cloth changed: it moves again
    body->m_anchors.clear();
    for (int i = 0; i < body->m_nodes.size(); ++i)
        body->m_nodes[i].m_battach = 0; // appendAnchor marks them again
    // Sorted afresh from the anchors list each time, so removing an entry there and calling this
    // is enough to release a node.
    followers.clear();
    for (const Anchor &a : anchors)
        if (a.influence > 0.0f)
            body->appendAnchor(int(a.node), a.body, a.local, false, a.influence);
        else
            followers.push_back(a);
    // Every node, not just the anchored ones: a node that has lost its one-way anchor must get its
    // mass back.
    for (uint32_t i = 0; i < uint32_t(body->m_nodes.size()); ++i)
        set_inverse_mass(i);
    refresh_constants();
}

void Cloth::State::follow_bodies()
{
    for (const Anchor &a : followers) {
        btSoftBody::Node &node = body->m_nodes[int(a.node)];
        // The anchor point is stored in the body's frame, so it turns and moves with the body.
        node.m_x = a.body->getWorldTransform() * a.local;
        // Takes in the body's spin as well as its travel, so the node keeps moving with its body
        // during the step.
        node.m_v = a.body->getVelocityInLocalPoint(node.m_x - a.body->getCenterOfMassPosition());
    }
}

// Only records the anchor; the caller runs rebuild_anchors when done, so attaching many nodes
// costs one rebuild.
void Cloth::State::anchor(uint32_t vertex, const Shape &shape, const btVector3 &world_point, uint32_t flags)
{
    btRigidBody *rigid = shape.actor().bullet_body();
    // Fixed in the body's frame at this moment; the node keeps this place on the body from then
    // on.
    const btVector3 local = rigid->getWorldTransform().inverse() * world_point;
    // one-way anchors are the layer's own (see rebuild_anchors)
    anchors.push_back({vertex, shape.handle(), rigid, local, (flags & CLOTH_ATTACHMENT_TWOWAY) ? 1.0f : 0.0f});
}

void Cloth::State::forget(const btRigidBody *rigid)
{
    // Stops when nothing was erased, so the loss of an unrelated body does not wake the cloth.
    // Anchors keep plain body pointers, so this has to be called before the rigid body is
    // destroyed.
    if (!body || std::erase_if(anchors, [rigid](const Anchor &a) { return a.body == rigid; }) == 0)
        return;
    rebuild_anchors();
}

void Cloth::State::wake(float counter)
{
    wake_left = counter;
    // A counter of 0 or less puts the cloth to sleep instead of waking it.
    sleeping = counter <= 0.0f;
    sync_world();
}

// Guards access by vertex number: false for a cloth without nodes as well as for a number past the
// end.
bool Cloth::State::has(uint32_t vertex) const { return body && vertex < uint32_t(body->m_nodes.size()); }

void Cloth::State::push(btSoftBody::Node &node, const btVector3 &amount, int32_t mode)
{
    if (node.m_im <= 0.0f)
        return; // held nodes do not move
    // For a node of mass 0.5 and an amount of 2, a velocity change adds 2 to the speed and an
    // impulse adds 4. Any other mode collects in the force, which Bullet applies over the next
    // step.
    if (mode == FORCE_MODE_VELOCITY_CHANGE)
        node.m_v += amount;
    else if (mode == FORCE_MODE_IMPULSE)
        node.m_v += amount * node.m_im;
    else
        node.m_f += amount;
}

// The new vertex takes the triangles on the normal's positive side; links
// to corners of those only follow it, links to corners on both sides are
// doubled.
void Cloth::State::split(uint32_t vertex, const btVector3 &normal)
{
    // The mass is shared so that tearing leaves the cloth's total unchanged: a vertex of 0.4
    // becomes two of 0.2.
    const btScalar half = masses[vertex] * 0.5f;
    const btVector3 at = body->m_nodes[int(vertex)].m_x; // the nodes may move when one is added
    body->appendNode(at, half);
    const uint32_t added = uint32_t(body->m_nodes.size()) - 1;
    // Taken only after appendNode, which may move the node array; Bullet redirects the pointers in
    // its own links and faces when it does.
    btSoftBody::Node *old_node = &body->m_nodes[int(vertex)], *new_node = &body->m_nodes[int(added)];
    new_node->m_v = old_node->m_v;
    new_node->m_n = old_node->m_n;
    masses[vertex] = half;
    masses.push_back(half);
    parents.push_back(vertex);
    // The new vertex starts unpinned and without anchors; those stay with the old vertex number.
    pinned.push_back(0);
    // Both calls index masses and pinned, so they come after the new entries are in place.
    set_inverse_mass(vertex);
    set_inverse_mass(added);
    // Corners of the triangles on each side. If vertex 4 has triangle 4,1,2 on the positive side
    // and 4,2,3 on the other, and 5 is the new vertex, link 4-1 becomes 5-1, link 4-3 stays, and
    // 4-2 stays and is joined by a new 5-2.
    std::unordered_set<const btSoftBody::Node *> moved, kept;
    for (int f = 0; f < body->m_faces.size(); ++f) {
        btSoftBody::Face &face = body->m_faces[f];
        int corner = face.m_n[0] == old_node ? 0 : face.m_n[1] == old_node ? 1 : face.m_n[2] == old_node ? 2 : -1;
        if (corner < 0)
            continue;
        const btVector3 centre = (face.m_n[0]->m_x + face.m_n[1]->m_x + face.m_n[2]->m_x) / 3.0f;
        // A triangle whose centre lies exactly on the plane stays with the old vertex.
        const bool positive = (centre - old_node->m_x).dot(normal) > 0.0f;
        // Collected before the corner is replaced below, so the sets name the nodes as the links
        // still know them.
        for (btSoftBody::Node *n : face.m_n)
            (positive ? moved : kept).insert(n);
        if (positive)
            face.m_n[corner] = new_node;
    }
    // Counted beforehand, so the links appended in the loop are not visited themselves.
    const int links = body->m_links.size();
    for (int l = 0; l < links; ++l) {
        btSoftBody::Link &link = body->m_links[l];
        const int end = link.m_n[0] == old_node ? 0 : link.m_n[1] == old_node ? 1 : -1;
        // Links to nodes outside the moved triangles stay as they are, including bending links
        // that reach across to a far corner.
        if (end < 0 || !moved.count(link.m_n[1 - end]))
            continue;
        if (!kept.count(link.m_n[1 - end])) {
            link.m_n[end] = new_node;
            continue;
        }
        // Read before appendLink, which may move the link array and which measures the new link at
        // its present length. Copying the old rest length keeps a stretched edge from becoming
        // longer for good; m_c1 is its square, 0.01 for a rest length of 0.1.
        const btScalar rest = link.m_rl;
        body->appendLink(new_node, link.m_n[1 - end], link.m_material, false);
        body->m_links[body->m_links.size() - 1].m_rl = rest;
        body->m_links[body->m_links.size() - 1].m_c1 = rest * rest;
    }
    refresh_constants();
    rebuild_anchors();
    // The caller sees the new vertex and the changed triangles without waiting for a step.
    write_mesh_data();
}

// ------------------------------------------------------------------ Cloth

// Built once the state is in place: adding the soft body to the world asks
// the pair filter, which reads the state.
Cloth::Cloth(Scene &scene, const ClothDesc &desc) : _state(new State(scene, *this, desc))
{
    // cloth_mesh has to point to a Mesh. Without one the body stays null, and the methods that
    // need nodes return early or give empty values.
    if (desc.cloth_mesh)
        _state->build(*static_cast<const Mesh *>(desc.cloth_mesh));
}

// Defined here because the header only declares State, and destroying the unique_ptr needs the
// full type.
Cloth::~Cloth() = default;

Scene &Cloth::scene() const { return _state->scene; }
const ClothDesc &Cloth::desc() const { return _state->desc; }
// A change made through this counts only where the value is read again. Accelerations, valid
// bounds and mesh data are read around each step; friction and stiffness only when the cloth is
// built; flags need set_flags.
ClothDesc &Cloth::values() { return _state->desc; }
uint32_t Cloth::flags() const { return _state->desc.flags; }

void Cloth::set_flags(uint32_t flags)
{
    _state->desc.flags = flags;
    // Cleared before apply_flags, whose sync_world looks at it; a cloth that was asleep and is no
    // longer static then returns to the world at once.
    _state->sleeping = false;
    _state->wake_left = _state->desc.wake_up_counter;
    _state->apply_flags();
}

Bounds3 Cloth::valid_bounds() const { return _state->desc.valid_bounds; }
void Cloth::set_valid_bounds(const Bounds3 &bounds) { _state->desc.valid_bounds = bounds; }
void Cloth::set_external_acceleration(const Vec3 &acceleration) { _state->desc.external_acceleration = acceleration; }
Bounds3 Cloth::world_bounds() const { return _state->body ? _state->bounds : Bounds3{}; }
btSoftBody *Cloth::soft_body() const { return _state->body.get(); }
uint32_t Cloth::vertex_count() const { return _state->body ? uint32_t(_state->body->m_nodes.size()) : 0; }

Vec3 Cloth::position(uint32_t vertex) const
{
    return _state->has(vertex) ? from_bt(_state->body->m_nodes[int(vertex)].m_x) : Vec3{};
}

Vec3 Cloth::velocity(uint32_t vertex) const
{
    return _state->has(vertex) ? from_bt(_state->body->m_nodes[int(vertex)].m_v) : Vec3{};
}

// Tests each triangle against the current nodes and does not ask the Bullet world, so it also
// finds a sleeping or static cloth. hit and vertex are written only when it returns true.
bool Cloth::raycast(const Ray &ray, Vec3 &hit, uint32_t &vertex) const
{
    const btSoftBody *body = _state->body.get();
    const btVector3 origin = to_bt(ray.orig), dir = to_bt(ray.dir);
    if (!body || dir.length2() == 0.0f)
        return false;
    float nearest = -1.0f;
    int face = -1;
    for (int f = 0; f < body->m_faces.size(); ++f) {
        const btSoftBody::Face &t = body->m_faces[f];
        const float d = ray_triangle(origin, dir, t.m_n[0]->m_x, t.m_n[1]->m_x, t.m_n[2]->m_x);
        // Negative distances are misses or triangles behind the origin. On equal distances the
        // earlier face stays.
        if (d >= 0.0f && (face < 0 || d < nearest)) {
            nearest = d;
            face = f;
        }
    }
    if (face < 0)
        return false;
    const btVector3 point = origin + dir * nearest;
    const btSoftBody::Face &t = body->m_faces[face];
    int corner = 0;
    for (int k = 1; k < 3; ++k)
        if (t.m_n[k]->m_x.distance2(point) < t.m_n[corner]->m_x.distance2(point))
            corner = k;
    hit = from_bt(point);
    vertex = uint32_t(node_index(*body, t.m_n[corner]));
    return true;
}

bool Cloth::is_sleeping() const { return _state->sleeping; }
void Cloth::wake_up(float wake_counter) { _state->wake(wake_counter); }

void Cloth::put_to_sleep()
{
    // The body leaves the world but is kept, so positions can still be read and the cloth can wake
    // in the same shape.
    _state->sleeping = true;
    _state->sync_world();
}

void Cloth::attach_vertex_to_global_position(uint32_t vertex, const Vec3 &position)
{
    State &s = *_state;
    if (!s.has(vertex))
        return;
    btSoftBody::Node &node = s.body->m_nodes[int(vertex)];
    // The previous position is set too, so the jump is not taken for motion.
    node.m_x = node.m_q = to_bt(position);
    node.m_v.setZero();
    // Recorded apart from the node's mass, so the pin survives later calls to rebuild_anchors.
    s.pinned[vertex] = 1;
    s.set_inverse_mass(vertex);
    s.refresh_constants();
    s.wake(s.desc.wake_up_counter);
}

void Cloth::attach_to_shape(const Shape &shape, uint32_t flags)
{
    State &s = *_state;
    const auto *convex = dynamic_cast<const btConvexShape *>(shape.bullet_shape()); // GJK measures convex shapes only
    if (!s.body || !convex)
        return;
    const btTransform pose = to_bt(shape.global_pose());
    for (uint32_t i = 0; i < vertex_count(); ++i) {
        const btVector3 &x = s.body->m_nodes[int(i)].m_x;
        btGjkEpaSolver2::sResults result;
        // The distance is negative inside the shape. With a thickness of 0.01, a node 0.008
        // outside is attached as well and one at 0.02 is not.
        if (btGjkEpaSolver2::SignedDistance(x, 0.0f, convex, pose, result) <= s.desc.thickness)
            s.anchor(i, shape, x, flags);
    }
    s.rebuild_anchors();
}

void Cloth::attach_to_colliding_shapes(uint32_t flags)
{
    State &s = *_state;
    if (!s.body)
        return;
    for (int c = 0; c < s.body->m_rcontacts.size(); ++c) {
        const btSoftBody::RContact &contact = s.body->m_rcontacts[c];
        Actor *actor = actor_of(contact.m_cti.m_colObj);
        // Contacts with objects that have no actor or no shape are passed over, as an anchor needs
        // a shape to name.
        if (actor && actor->shape_count() > 0)
            // Bullet's contact names the body, not the child shape
            s.anchor(uint32_t(node_index(*s.body, contact.m_node)), *actor->shape(0), contact.m_node->m_x, flags);
    }
    s.rebuild_anchors();
}

void Cloth::attach_vertex_to_shape(uint32_t vertex, const Shape &shape, const Vec3 &local_position, uint32_t flags)
{
    State &s = *_state;
    if (!s.has(vertex))
        return;
    // Goes through world space because a shape may sit away from its body's origin: without
    // rotation, a shape 1 above it and a local point 0.5 above the shape are stored as 1.5 above
    // the body.
    s.anchor(vertex, shape, to_bt(shape.global_pose()) * to_bt(local_position), flags);
    s.rebuild_anchors();
}

void Cloth::free_vertex(uint32_t vertex)
{
    State &s = *_state;
    if (!s.has(vertex))
        return;
    // Ends both kinds of hold, the pin and every anchor of this vertex, before the rebuild works
    // out its mass again.
    s.pinned[vertex] = 0;
    std::erase_if(s.anchors, [vertex](const Anchor &a) { return a.node == vertex; });
    s.rebuild_anchors();
}

void Cloth::detach_from_shape(const Shape &shape)
{
    State &s = *_state;
    if (!s.body)
        return;
    const Handle<Shape> handle = shape.handle();
    // Matched by shape handle, so anchors to other shapes of the same body remain, and so do pins
    // to world positions.
    std::erase_if(s.anchors, [&handle](const Anchor &a) { return a.shape == handle; });
    s.rebuild_anchors();
}

void Cloth::add_force_at_vertex(const Vec3 &force, uint32_t vertex, int32_t mode)
{
    State &s = *_state;
    if (!s.has(vertex))
        return;
    s.push(s.body->m_nodes[int(vertex)], to_bt(force), mode);
    // Brings a sleeping cloth back into the world, where the push can take effect.
    s.wake(s.desc.wake_up_counter);
}

void Cloth::add_force_at_pos(const Vec3 &position, float magnitude, float radius, int32_t mode)
{
    State &s = *_state;
    // Written as a negation so that a NaN radius is turned away too.
    if (!s.body || !(radius > 0.0f))
        return;
    const btVector3 centre = to_bt(position);
    for (int i = 0; i < s.body->m_nodes.size(); ++i) {
        btSoftBody::Node &node = s.body->m_nodes[i];
        const btVector3 away = node.m_x - centre;
        const float d = away.length();
        // A node exactly at the centre has no direction to be pushed in and is left out. With
        // magnitude 10 and radius 2, a node 0.5 away gets 10 * (1 - 0.25) = 7.5.
        if (d > 0.0f && d < radius)
            s.push(node, away / d * (magnitude * (1.0f - d / radius)), mode);
    }
    s.wake(s.desc.wake_up_counter);
}

bool Cloth::tear_vertex(uint32_t vertex, const Vec3 &normal)
{
    State &s = *_state;
    if (!s.has(vertex))
        return true; // nothing to tear
    // Checked before split, so a refused tear leaves the cloth untouched. At a capacity of 200,
    // the tear that makes vertex 200 succeeds and the next one returns false.
    if (vertex_count() >= s.capacity) // the room set at creation is used up
        return false;
    s.split(vertex, to_bt(normal));
    return true;
}

} // namespace vko::px
