#pragma once

// The soldier of tests/data/soldier in a start-up tree: the test
// character's animation files, the soldier's set, machine, modifiers, unit
// and object files, and its model, whose objects are its set's bones with
// the hips on top.

#include "startuptree.h"

#include "tests/support/modelfile.h"

#include <filesystem>
#include <string>

namespace vko_e2e {

inline std::string soldier_model()
{
    vko::testing::ModelFile file;
    const uint32_t hips = file.node("hips", 0, {0, 0, 100});
    const uint32_t spine = file.node("spine", hips, {0, 0, 20});
    const uint32_t arm = file.node("arm", spine, {20, 0, 20});
    file.node("hand", arm, {20, 0, 0});
    const uint32_t thigh = file.node("thigh", hips, {10, 0, -10});
    const uint32_t knee = file.node("knee", thigh, {0, 0, -45});
    file.node("foot", knee, {0, 0, -45});
    return file.bytes();
}

// A tree whose context reads the definitions and machines of the soldier.
inline void add_soldier(StartupTree &server)
{
    server.add_application_data();
    std::filesystem::copy(std::string(VKO_TEST_DATA_DIR) + "/animation", server.tree / "data/animation",
                          std::filesystem::copy_options::recursive);
    std::filesystem::copy(std::string(VKO_TEST_DATA_DIR) + "/soldier", server.tree.path(),
                          std::filesystem::copy_options::overwrite_existing |
                              std::filesystem::copy_options::recursive);
    server.tree.write("models/soldier.vesko", soldier_model());
}

inline const char *const SOLDIER_CONTEXT =
    "<context><animations def=\"data\\animation\\def\" state_machine=\"data\\animation\\machines\"/></context>";

} // namespace vko_e2e
