// The texture cache as the server's scripts reach it: the global, a
// retrieval by name and a streamed request that calls back in a later frame.

#include "harness.h"
#include "startuptree.h"

#include "tests/support/databasetesting.h"
#include "tests/support/memoryarchive.h"
#include "tests/support/tempdir.h"
#include "veskox/device/textureproperties.h"
#include "veskox/files/diskfilesystem.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using vko_e2e::ServerRun;
using vko_e2e::StartupTree;

std::string both(const ServerRun &run) { return "stdout:\n" + run.out + "\nstderr:\n" + run.err; }

const char *const INFO = "<database name=\"main\"><declare_property name=\"platform\" values=\"win32\"/>"
                         "<declare_property name=\"localization\" values=\"english\"/>"
                         "<resolution_order property0=\"platform\" property1=\"localization\"/></database>";

// A compiled index with the texture "rock" at texture/r/rock.tga.
std::string index_with_a_texture()
{
    vko::TextureProperties::register_creator();
    vko::testing::TempDir scratch;
    vko::DiskFileSystem files(scratch.path());
    vko::Database database(false, &files, "db");
    vko::testing::read_info_text(database, INFO);
    vko::DatabaseEntry entry = vko::testing::letter_entry("texture", "rock", {}, "tga");
    auto properties = std::make_unique<vko::TextureProperties>();
    properties->width = 64;
    properties->height = 32;
    properties->color_map = true;
    entry.set_custom_data(std::move(properties));
    database.add_entry(entry, false, true);
    vko::Archive out = vko::testing::writable_archive();
    database.save_binary(out);
    return vko::testing::archive_bytes(out);
}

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
    server.tree.write("db/info.xml", INFO);
    server.tree.write("compiled/win32/index.bdb", index_with_a_texture());
    server.tree.write("texture/r/rock.tga", "pixels of a rock");
    server.tree.write(vko_e2e::BOOT_PROGRAM, BOOT);
    const ServerRun run = server.run(VKO_SERVER_BINARY, {});
    ASSERT_EQ(run.exit_code, 0) << both(run);
    size_t at = 0;
    for (const char *line : {"global TextureCache = TextureCache cfb8c84d\n", "retrieve = ScriptableTexture 9514fbc5\n",
                             "requested after 0 frames\n", "Finished downloading: rock\n", "called back with rock after "}) {
        SCOPED_TRACE(line);
        const size_t found = run.out.find(line, at);
        ASSERT_NE(found, std::string::npos) << both(run);
        at = found;
    }
    EXPECT_EQ(run.out.find("called back with rock after 0 frames"), std::string::npos) << both(run);
    EXPECT_EQ(run.out.find("[TextureCache]"), std::string::npos) << both(run);
}

} // namespace
