// A navigation graph saved and loaded through the server, on the sample tree
// with its level: a program builds static nodes on the floor, searches and
// saves the graph into the user folder; the next program loads it into
// another graph and finds the same path. Names that leave the folder are
// refused as script errors the program catches.

#include "harness.h"
#include "startuptree.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

using vko_e2e::ServerRun;
using vko_e2e::StartupTree;

// The point count comes first in the text because the test reads it back as a number. Coordinates
// are printed to one decimal, so smaller differences between the two paths do not show. Both
// programs call ground(), which gives them the same level and floor, and both search between the
// same A and B.
const char *const PATH_TEXT = R"(
function path_text(path)
    local parts = {}
    for i, p in ipairs(path) do parts[i] = string.format('(%.1f %.1f %.1f)', p.x, p.y, p.z) end
    return #path .. ' ' .. table.concat(parts, ' ')
end
function ground()
    World:load('data/levels/sample.xml')
    Application:set_forced_timestep(1 / 60)
    World:spawn_unit('floor', Vector3(0, 0, 0), Rotation())
end
A, B = Vector3(-400, 0, 0), Vector3(400, 100, 0)
-- The call's error, caught as scripts here catch them.
function attempt(f) return coroutine.resume(coroutine.create(f)) end
)";

// The grid has 9 by 5 = 45 nodes, placed at z = 10 and slammed to the floor. The order matters:
// the first save is tried before build_static to get the refusal, the search and the good save
// follow the build, and exec comes last because it hands over to the second program.
const char *const FIRST = R"(
function init() ground() end
frame = 0
function update()
    frame = frame + 1
    if frame == 10 then
        local g = Search:nav('c')
        g:set_slam(200, 400)
        for x = -400, 400, 100 do
            for y = -200, 200, 100 do g:add_static(Vector3(x, y, 10)) end
        end
        local ok, message = attempt(function() g:save('nav/x.nav') end)
        show('unbuilt', ok, message:find('[NavGraph] Navgraph not built before save', 1, true) ~= nil)
        g:build_static()
        print('first: ' .. path_text(g:search(A, B)))
        g:save('nav/x.nav')
        ok, message = attempt(function() g:save('../x.nav') end)
        show('outside', ok, message:find('not a name inside the folder', 1, true) ~= nil)
        Application:exec('second')
    end
end
function render() end
)";

// Adds no nodes of its own and uses a graph with another name, so the path it prints must come
// from the file. The island is asked for at the path's second point, the first one after the
// start.
const char *const SECOND = R"(
function init() ground() end
frame = 0
function update()
    frame = frame + 1
    if frame == 10 then
        local m = Search:nav('m')
        m:load('nav/x.nav')
        print('second: ' .. path_text(m:search(A, B)))
        show('island after the load', m:island(m:search(A, B)[2]))
        Application:quit()
    end
end
function render() end
)";

TEST(NavGraphFilesThroughTheServer, ASavedGraphLoadsIntoAnotherAndFindsTheSamePath)
{
    StartupTree server(nullptr);
    server.add_sample();
    // Each program is a file of its own, so the helpers are put in front of both.
    const std::string common = std::string(vko_e2e::SHOW_ANSWERS) + PATH_TEXT;
    server.tree.write(vko_e2e::BOOT_PROGRAM, common + FIRST);
    server.tree.write(vko_e2e::program_file("second"), common + SECOND);
    const ServerRun run = server.run(VKO_SERVER_BINARY, {"-q"}, {}, 120);
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    // The two path lines are matched by their prefix alone; their contents are compared with each
    // other below instead of with fixed coordinates. The loaded graph answers island -1 for a node
    // it has just searched through.
    vko_e2e::expect_in_order(run.out, {"unbuilt = false, true\n", "first: ", "outside = false, true\n", "second: ",
                                       "island after the load = -1\n"});
    const size_t first = run.out.find("first: "), second = run.out.find("second: ");
    // Stops before second is used as an offset: npos + 8 would wrap round to 7 and cut out
    // unrelated text.
    ASSERT_NE(second, std::string::npos) << run.out << run.err;
    // Takes what follows the 7 characters of "first: " up to the line's end. With the prefix at
    // 100 and the newline at 150 that is 150 - 100 - 7 = 43 characters from 107. The line below
    // does the same with 8.
    const std::string first_path = run.out.substr(first + 7, run.out.find('\n', first) - first - 7);
    const std::string second_path = run.out.substr(second + 8, run.out.find('\n', second) - second - 8);
    EXPECT_EQ(second_path, first_path);
    // stoi reads the leading count and stops at the space after it. More than 3 points means the
    // two ends and at least two nodes, so a straight jump from A to B would not pass.
    EXPECT_GT(std::stoi(first_path), 3) << first_path; // ends and nodes between
    const std::string saved = server.user_data.path() + "corvalen/nav/x.nav";
    ASSERT_TRUE(std::filesystem::exists(saved)) << run.out;
    std::ifstream file(saved, std::ios::binary);
    // Zeroed first, so a file that is too short leaves 0 and fails the check. Only the first byte
    // is compared, which holds the 3 when the low byte is written first.
    char version[4] = {};
    file.read(version, 4);
    EXPECT_EQ(version[0], 3);
    EXPECT_FALSE(std::filesystem::exists(server.tree.path() + "nav/x.nav")) << "the data tree gets no writes";
}

} // namespace
