/*
 * Draws a model by queueing its technique atoms on batchers instead of sending them to the device.
 * Building the atoms registers the instance with the batcher manager; each draw then looks up the
 * batchers of the current technique, writes one view depth into the atoms and queues them by
 * position. The draws depend on the rendering environment's current technique and camera and on
 * the manager's pass slot.
 */
#include "veskox/render/modelinstance.h"

#include "veskox/device/renderingenvironment.h"
#include "veskox/render/atombatcher.h"
#include "veskox/render/atombatchermanager.h"
#include "veskox/scene/bones.h"
#include "veskox/scene/camera.h"

namespace vko::atombatcher {

ModelInstance::ModelInstance(const Model &source, idstring instance_struct, idstring instance_group)
    : Model(source), _instance_struct(instance_struct), _instance_group(instance_group)
{
    rebind_copy();
}

// The batcher pointers are copied along, so the copy queues on the same batchers as its source.
ModelInstance::ModelInstance(const ModelInstance &source)
    : Model(source), _batchers(source._batchers), _instance_struct(source._instance_struct),
      _instance_group(source._instance_group)
{
    rebind_copy();
}

bool ModelInstance::is_kind_of(uint32_t type_id) const
{
    return type_id == TYPE_ID || type_id == INSTANCE_KIND_ID || Model::is_kind_of(type_id);
}

PersistentObject *ModelInstance::clone() const { return new ModelInstance(*this); }

void ModelInstance::build_technique_atoms()
{
    // The base builds the lists first, so they exist when the manager is handed the instance.
    Model::build_technique_atoms();
    if (AtomBatcherManager *manager = AtomBatcherManager::instance())
        manager->add_instance(*this, _instance_struct, _instance_group);
}

const std::vector<AtomBatcher *> *ModelInstance::current_batchers() const
{
    const RenderingEnvironment *environment = RenderingEnvironment::instance();
    const int32_t t = environment ? environment->current().template_index : 0;
    // With three technique entries, index 3 gives null, as does an entry whose list is empty, so
    // callers test only for null.
    if (t < 0 || static_cast<size_t>(t) >= _batchers.size() || _batchers[t].empty()) // not batched in this technique
        return nullptr;
    return &_batchers[t];
}

// Along the current camera's view axis; 0 without a camera.
float ModelInstance::view_depth() const
{
    const RenderingEnvironment *environment = RenderingEnvironment::instance();
    const Camera *camera = environment ? environment->current().camera : nullptr;
    if (!camera)
        return 0.0f;
    const Matrix4 &m = camera->view_matrix();
    const Vector3 p = world_matrix().translation();
    // Third column of the view matrix with the translation in row 3: with an identity rotation,
    // m[3][2] = -10 and an origin at z = 4, the result is -6.
    return m.m[0][2] * p.x + m.m[1][2] * p.y + m.m[2][2] * p.z + m.m[3][2]; // the view's z of the origin only
}

void ModelInstance::render(RenderDevice *)
{
    AtomBatcherManager *manager = AtomBatcherManager::instance();
    const std::vector<AtomBatcher *> *batchers = current_batchers();
    if (!batchers || !manager || manager->pass_slot() == -1) // outside a batching pass
        return;
    const float depth = view_depth();
    // The batch reads the skin when it draws, later in the frame: bring it up to date now.
    if (bones)
        bones->update_skin_matrices();
    const int32_t t = RenderingEnvironment::instance()->current().template_index;
    std::vector<RenderAtomRecord> &atoms = technique_atom_lists()[t];
    // Atom k belongs to batcher k; the shorter list ends the loop, so five atoms over three
    // batchers queue three.
    for (size_t k = 0; k < atoms.size() && k < batchers->size(); ++k) {
        atoms[k].view_depth = depth;
        (*batchers)[k]->queue(&atoms[k], manager->pass_slot());
    }
}

void ModelInstance::render_with_template(RenderDevice *, RenderTemplate *render_template)
{
    AtomBatcherManager *manager = AtomBatcherManager::instance();
    const std::vector<AtomBatcher *> *batchers = current_batchers();
    if (!batchers || !manager)
        return;
    const float depth = view_depth();
    if (bones)
        bones->update_skin_matrices();
    // These are the model's plain atoms, not the technique's list, though the batchers are still
    // those of the current technique.
    std::vector<RenderAtomRecord> &atoms = atom_list();
    for (size_t k = 0; k < atoms.size() && k < batchers->size(); ++k) {
        atoms[k].view_depth = depth;
        (*batchers)[k]->queue(&atoms[k], manager->pass_slot());
        (*batchers)[k]->set_render_template_override(render_template);
    }
}

} // namespace vko::atombatcher
