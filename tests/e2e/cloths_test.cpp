// Units whose object files hold a cloth: scripts reach the cloth through
// its unit, before any simulation; a cloth the reader refuses fails its
// unit's spawn with a line naming the cloth, and the server runs on.

#include "harness.h"
#include "startuptree.h"

#include "tests/support/modelfile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

using vko_e2e::ServerRun;
using vko_e2e::StartupTree;

const char *const PROGRAM = R"(
function init()
    World:load('data/levels/none.xml')
    local flag = World:spawn_unit('flag', Vector3(), Rotation())
    local c = flag:cloth(0)
    show('cloth', c.type_name, c.type_id, Cloth.type_id)
    missing(Cloth, 'name unit min max center group_num_vertices group_vertex')
    show('cloths', flag:num_cloths(), flag:get_cloth_index('banner'), flag:get_cloth_index('none'), flag:cloth(1))
    show('banner', c:name(), c:unit() == flag)
    show('bounds', c:min(), c:max())
    show('top', c:group_num_vertices('top'))
    local ok, message = coroutine.resume(coroutine.create(function() return c:group_vertex('top', 0) end))
    show('outside the group', ok, message)
    show('bad flag', World:spawn_unit('bad_flag', Vector3(), Rotation()))
end
)";

TEST(Cloths, ScriptsReachAUnitsClothAndABadClothFailsOnlyItsSpawn)
{
    StartupTree server;
    server.add_application_data();
    std::filesystem::copy(vko_e2e::test_data("cloth"), server.tree.path(),
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
    server.tree.write("models/crate.vesko", vko::testing::crate_file().bytes());
    server.tree.write(vko_e2e::BOOT_PROGRAM, std::string(vko_e2e::SHOW_ANSWERS) + vko_e2e::MISSING_METHODS +
                                                 PROGRAM + vko_e2e::QUIT_AFTER_FIRST_FRAME);
    const ServerRun run = server.run(VKO_SERVER_BINARY, {});
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    vko_e2e::expect_in_order(run.out, {
                                          "cloth = Cloth, userdata: 0x6eb83882, userdata: 0x6eb83882\n",
                                          "Cloth lacks = 0, \n",
                                          "cloths = 1, 0, -1, nil\n",
                                          "banner = banner, true\n",
                                          "bounds = Vector3(1, 1, 1), Vector3(-1, -1, -1)\n",
                                          "top = 0\n",
                                          "outside the group = false, ",
                                          "bad flag = nil\n",
                                      });
    EXPECT_NE(run.err.find("[SceneModelLoader] Bad cloth banner in file units\\props\\bad_flag.xml: "
                           "[ClothDesc] Cloth banner needs a grid distance above 0"),
              std::string::npos)
        << run.err;
}

} // namespace
