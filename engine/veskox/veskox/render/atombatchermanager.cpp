/*
 * Turns the atoms of model instances into shared batchers and draws those that received atoms in a
 * frame. Structs are read first, because registering an instance looks its struct up by name and
 * passes it to each new batcher. Registration builds a key per atom, finds or makes the batcher in
 * the map, and hands the instance raw pointers; the map remains the owner. Batchers put themselves
 * on the render list when atoms arrive, and rendering or purging empties it.
 */
#include "veskox/render/atombatchermanager.h"

#include "veskox/device/geometryproducer.h"
#include "veskox/device/rendertemplatedatabase.h"
#include "veskox/files/virtualfilesystem.h"
#include "veskox/persistent/objectdatabase.h"
#include "veskox/render/atombatcher.h"
#include "veskox/render/instanceparameters.h"
#include "veskox/render/modelinstance.h"
#include "veskox/render/statstext.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"
#include "veskox/vesko.h"
#include "veskox/xml/xmldocument.h"

#include <ostream>
#include <tuple>

namespace vko::atombatcher {

namespace {

// The source and the lines these checks report, as they have always read:
// handlers match on them, so each is named once.
constexpr const char SOURCE[] = "engine/veskox/veskox/render/atombatchermanager.cpp";
// A fixed number to report, not this file's real line: it stays as it is when the check moves.
constexpr int MATERIAL_TEMPLATE_LINE = 109;

// Integers have a total order, which "<" on pointers to unrelated objects does not promise.
uintptr_t address(const void *p) { return reinterpret_cast<uintptr_t>(p); }

} // namespace

// Addresses unsigned, the index range signed: the two agree below 2^31.
bool BatcherKey::operator<(const BatcherKey &other) const
{
    // The database is left out, so grouped instances from different files can match. Names compare
    // by the address of their text: equal names must share one address, and the map's order is not
    // alphabetical.
    const auto words = [](const BatcherKey &k) {
        return std::make_tuple(address(k.geometry), address(k.indices), address(k.group.c_str()),
                               address(k.material.c_str()), static_cast<int32_t>(k.first_index),
                               static_cast<int32_t>(k.primitive_count));
    };
    return words(*this) < words(other);
}

AtomBatcherManager::AtomBatcherManager(const std::string &instance_structures_file) : _file(instance_structures_file)
{
    publish_instance();
    VirtualFileSystem *files = VirtualFileSystem::instance();
    // Without a file system, or when the file is missing or fails to parse, construction still
    // succeeds and every struct lookup gives null.
    if (!_file.empty() && files && files->exists(_file)) {
        XMLDocument document;
        if (document.parse_from_file(_file, 0))
            read_structs(document);
    }
    if (StatsText *texts = StatsText::instance())
        texts->stream("atombatcher", 0.04f, -0.9f, -0.9f);
}

AtomBatcherManager::~AtomBatcherManager()
{
    // Withdrawn first, so the singleton is no longer found during teardown. Then the raw pointers
    // go before the batchers they name, and the structs last, since batchers were built from them.
    withdraw_instance();
    _render_list.clear();
    _batchers.clear();
    _structs.clear();
}

void AtomBatcherManager::read_structs(const XMLNode &root)
{
    for (XMLNode *child : root.children(XMLNode::ELEMENT)) {
        if (child->name() != idstring("instance_struct") || !child->has_parameter(idstring("name")))
            continue;
        auto structure = std::make_unique<InstanceParameters>();
        // A struct that fails to load does not take its name, so a later element with that name
        // can still be used.
        if (!structure->load_xml(*child))
            continue;
        // An existing name keeps its object, so reading another document never invalidates struct
        // pointers already handed out.
        _structs.emplace(child->parameter_idstring(idstring("name"), idstring()), std::move(structure));
    }
}

const InstanceParameters *AtomBatcherManager::instance_struct(idstring name) const
{
    const auto found = _structs.find(name);
    return found != _structs.end() ? found->second.get() : nullptr;
}

void AtomBatcherManager::add_instance(ModelInstance &instance, idstring struct_name, idstring group_name)
{
    const InstanceParameters *structure = instance_struct(struct_name);
    if (!structure) {
        ERR << "[AtomBatcherManager::add_instance] Failed finding instance struct: " << struct_name.s() << std::endl;
        return;
    }
    Vesko *root = Vesko::instance();
    // Without a root there are no techniques, and the instance is given an empty list.
    const size_t techniques = root ? root->render_template_database().techniques().size() : 0;
    const bool grouped = !group_name.s().empty();
    std::vector<std::vector<AtomBatcher *>> lists(techniques);
    for (size_t t = 0; t < techniques && t < instance.technique_atoms().size(); ++t) {
        const std::vector<RenderAtomRecord> &atoms = instance.technique_atoms()[t];
        if (atoms.empty())
            continue;
        // The first atom's producers stand for the whole technique; within it only index range and
        // material tell atoms apart.
        GeometryProducer *g = atoms.front().geometry_producers.empty() ? nullptr : atoms.front().geometry_producers.front();
        IndexProducer *i = atoms.front().index_producer;
        for (const RenderAtomRecord &atom : atoms) {
            Material *material = atom.shader_parameters ? atom.shader_parameters->material() : nullptr;
            // A group batches instances of different meshes: the mesh is no part of its key.
            const BatcherKey key{grouped ? nullptr : g,
                                 grouped ? nullptr : i,
                                 group_name,
                                 material ? material->name() : idstring(),
                                 atom.first_index,
                                 atom.primitive_count,
                                 g ? g->database() : nullptr};
            // An atom without a geometry producer has no database and fails here, before the map
            // is touched.
            VKO_ASSERT(key.database, "no object database");
            // Inserts an empty slot for a new key. References into a std::map survive later
            // insertions, so this one can be filled below.
            std::unique_ptr<AtomBatcher> &batcher = _batchers[key];
            if (!batcher) {
                const idstring template_name = material ? material->render_template_name() : idstring();
                if (template_name.s().empty()) {
                    // The empty slot is removed before the error is raised, or a null batcher
                    // would stay in the map. The erase ends the life of the reference too, so the
                    // message uses only the key and the atom.
                    _batchers.erase(key);
                    raise_assertion(SOURCE, MATERIAL_TEMPLATE_LINE, "material->render_template_name().nonempty()",
                                    "Material " + key.material.s() + " has no render template " + " in atom " +
                                        atom.name.s());
                }
                // Mesh and struct come from the first instance with this key. Later ones share the
                // result even if they name another struct.
                batcher = std::make_unique<AtomBatcher>(*this, atom, *structure, template_name);
                batcher->set_name(idstring(("AtomBatcher::" + (grouped ? group_name : instance.name()).s() +
                                            "::" + key.material.s()).c_str()));
            }
            // One entry per atom, in atom order, even when two atoms share a batcher.
            lists[t].push_back(batcher.get());
        }
    }
    // Handed over only when all atoms have succeeded, so an error on the way leaves the instance's
    // lists unchanged.
    instance.set_batchers(std::move(lists));
}

void AtomBatcherManager::render(RenderDevice *device)
{
    // No batcher may join the list during this loop, since growing the vector would invalidate the
    // iteration.
    for (AtomBatcher *batcher : _render_list)
        batcher->render(device, _pass_slot);
    _render_list.clear(); // batchers with instances queued join it again next frame
}

void AtomBatcherManager::purge(const std::set<ObjectDatabase *> &keep)
{
    for (auto it = _batchers.begin(); it != _batchers.end();) {
        // A grouped batcher counts as part of the file whose instance created it, whoever else
        // uses it. An empty set drops every batcher.
        if (keep.count(it->first.database) == 0)
            it = _batchers.erase(it);
        else
            ++it;
    }
    _render_list.clear(); // it may name batchers just purged
}

} // namespace vko::atombatcher
