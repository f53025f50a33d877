// Instance-struct files as start-up reads them, and the per-instance lists
// a draw of three atoms fills from each struct read. Any bytes end in
// structs or in the engine's error, never in a crash or a hang; every
// struct kept can take an atom, its variables have known kinds, and each
// list it fills holds a whole number of entries per atom.

#include "tests/support/memoryfilesystem.h"
#include "veskox/files/virtualfilesystem.h"
#include "veskox/render/atombatchermanager.h"
#include "veskox/render/instanceparameters.h"
#include "veskox/render/material.h"
#include "veskox/render/model.h"
#include "veskox/utility/debugstream.h"
#include "tests/fuzz/quietlog.h"

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <sstream>
#include <string>
#include <vector>

namespace {

using vko::atombatcher::InstanceParameters;

// An atom's parameters: its material answers every named value.
struct Entry : vko::ShaderParameterSource {
    vko::Material own_material;
    vko::Material *material() override { return &own_material; }
    vko::CustomSP *custom_sp() override { return &own_material; }
};

void check_fill(const InstanceParameters &structure)
{
    InstanceParameters parameters(structure);
    Entry entries[3];
    std::vector<vko::RenderAtomRecord> atoms(3);
    std::vector<vko::RenderAtomRecord *> queued;
    for (size_t i = 0; i < 3; ++i) {
        atoms[i].shader_parameters = &entries[i];
        queued.push_back(&atoms[i]);
    }
    try {
        parameters.fill(queued);
    } catch (const std::exception &) {
        return; // bones of atoms without a skinned model
    }
    for (const InstanceParameters::Variable &variable : parameters.variables()) {
        const vko::idstring name = variable.name;
        if (variable.kind == InstanceParameters::SCALAR && parameters.scalar_list(name).size() % 3 != 0)
            std::abort();
        if (variable.kind == InstanceParameters::VECTOR3 && parameters.vector3_list(name).size() % 3 != 0)
            std::abort();
        if (variable.kind == InstanceParameters::MATRIX4 && parameters.matrix4_list(name).size() % 3 != 0)
            std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    vko::fuzz::quiet_log({&vko::INF, &vko::WRN, &vko::ERR}); // the log lines of every input

    auto *files = new vko::testing::MemoryFileSystem();
    files->add("structs.xml", std::string(reinterpret_cast<const char *>(data), size));
    vko::VirtualFileSystem vfs;
    vfs.set_root(files, true);
    std::unique_ptr<vko::atombatcher::AtomBatcherManager> manager;
    try {
        manager = std::make_unique<vko::atombatcher::AtomBatcherManager>("structs.xml");
    } catch (const std::exception &) {
        return 0; // a file that does not parse
    }
    (void)manager->instance_struct_count();
    for (const char *name : {"S", "T", "crates"}) {
        const InstanceParameters *structure = manager->instance_struct(vko::idstring(name));
        if (!structure)
            continue;
        if (structure->instances_per_batch() < 1)
            std::abort();
        for (const InstanceParameters::Variable &variable : structure->variables()) {
            if (variable.kind < InstanceParameters::WORLD_TM || variable.kind > InstanceParameters::MATRIX4)
                std::abort();
        }
        check_fill(*structure);
    }
    return 0;
}
