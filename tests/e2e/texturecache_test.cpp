// The texture cache as the server's scripts reach it: the global, a
// retrieval by name and a streamed request that calls back in a later frame.

#include "harness.h"
#include "startuptree.h"

#include "tests/support/textureindex.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using vko_e2e::ServerRun;
using vko_e2e::StartupTree;

std::string both(const ServerRun &run) { return "stdout:\n" + run.out + "\nstderr:\n" + run.err; }

// The callback sets the global called, and update quits on it; the limit of 600 frames ends the
// run if the callback stays away, and the test then fails on the missing line instead of hanging.
// id_text pads an id to eight digits, so 0xabc prints as 00000abc, since a printed id may lack its
// leading zeros.
const char *const BOOT = R"(
local function id_text(t)
    local digits = string.match(tostring(t), '0x(%x+)') or '?'
    return string.rep('0', 8 - #digits) .. digits
end
local function show(what, v)
    local class = getmetatable(v)
    print(what .. ' = ' .. tostring(rawget(class, 'type_name')) .. ' ' .. id_text(rawget(class, 'type_id')))
end
frames = 0
function init()
    show('global TextureCache', TextureCache)
    local texture = TextureCache:retrieve('rock', 'NORMAL')
    show('retrieve', texture)
    TextureCache:unretrieve(texture)
    TextureCache:request('rock', 'NORMAL', function(name)
        print('called back with ' .. name .. ' after ' .. frames .. ' frames')
        called = true
    end)
    print('requested after ' .. frames .. ' frames')
end
function update()
    frames = frames + 1
    if called or frames > 600 then Application:quit() end
end
function render() end
)";

TEST(TextureCacheThroughTheServer, RetrievesByNameAndCallsBackInALaterFrame)
{
    StartupTree server;
    server.add_application_data();
    // The info file, the index and the texture file must be in place before the server starts; the
    // name rock ties the index entry to the file and to the script's calls.
    server.tree.write("db/info.xml", vko::testing::TEXTURE_INDEX_INFO);
    server.tree.write("compiled/win32/index.bdb", vko::testing::texture_index({"rock"}));
    server.tree.write(vko::testing::texture_path("rock"), "pixels of a rock");
    server.tree.write(vko_e2e::BOOT_PROGRAM, BOOT);
    const ServerRun run = server.run(VKO_SERVER_BINARY, {});
    ASSERT_EQ(run.exit_code, 0) << both(run);
    // Each search begins where the previous line was found, so the lines must appear in this
    // order. A miss leaves the test at once, before npos could become the next starting point.
    size_t at = 0;
    for (const char *line : {"global TextureCache = TextureCache cfb8c84d\n", "retrieve = ScriptableTexture 9514fbc5\n",
                             "requested after 0 frames\n", "Finished downloading: rock\n", "called back with rock after "}) {
        SCOPED_TRACE(line);
        const size_t found = run.out.find(line, at);
        ASSERT_NE(found, std::string::npos) << both(run);
        at = found;
    }
    // The script raises its frame count at the start of update, so a callback from inside request,
    // or before the first update, would report 0 frames.
    EXPECT_EQ(run.out.find("called back with rock after 0 frames"), std::string::npos) << both(run);
    EXPECT_EQ(run.out.find("[TextureCache]"), std::string::npos) << both(run);
}

} // namespace
