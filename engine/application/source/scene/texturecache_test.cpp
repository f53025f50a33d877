/*
 * Drives the texture cache from Lua snippets and through direct calls, then reads the outcome from
 * its reference counts, its pending counters and the captured log channels. A count of -1 means
 * the name is not cached, while 0 means it is cached without a user, as after a finished request.
 * In the streaming tests the reads end when the FileRequestManager is flushed, and cache.update()
 * then runs the callbacks. Script globals such as a, b and t outlive a single run call, so later
 * snippets and texture_of can look them up again.
 */
#include "scene/texturecache.h"

#include "scene/scriptabletexture.h"

#include "tests/support/channelcapture.h"
#include "tests/support/databasetesting.h"
#include "tests/support/errortext.h"
#include "tests/support/memoryfilesystem.h"
#include "tests/support/scripttesting.h"
#include "tests/support/texturecachescripts.h"
#include "veskox/config/database.h"
#include "veskox/device/renderdevice.h"
#include "veskox/device/renderdeviceresourceinterface.h"
#include "veskox/device/renderingenvironment.h"
#include "veskox/device/texture.h"
#include "veskox/device/textureproperties.h"
#include "veskox/files/virtualfilesystem.h"
#include "veskox/image/generalimageparser.h"
#include "veskox/render/material.h"
#include "veskox/scene/renderstatefreezer.h"
#include "veskox/script/scripthost.h"
#include "veskox/script/scriptref.h"
#include "veskox/script/scriptvalue.h"
#include "veskox/streaming/filerequestmanager.h"
#include "veskox/utility/debugstream.h"

#include "lauxlib.h"
#include "lua.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using vko::idstring;
using vko::TextureCache;
using vko::testing::ChannelCapture;

using TextureCacheScripts = vko::testing::TextureCacheScripts;

TEST_F(TextureCacheScripts, RetrievalsShareOneCountedTexture)
{
    run("a = TextureCache:retrieve('rock', 'NORMAL') b = TextureCache:retrieve('rock', 'NORMAL')");
    vko::Texture *rock = texture_of("a");
    ASSERT_NE(rock, nullptr);
    EXPECT_EQ(texture_of("b"), rock);
    EXPECT_EQ(cache.reference_count(idstring("rock")), 2);
    EXPECT_EQ(run("return a.type_name"), "ScriptableTexture");
    EXPECT_EQ(rock->type_id(), vko::SimpleTexture::TYPE_ID);
    EXPECT_EQ(rock->name(), idstring("rock"));
    EXPECT_TRUE(rock->color_map);
    EXPECT_EQ(rock->category, idstring("terrain"));
    // The size comes from the metadata, the format from the file later.
    EXPECT_EQ(rock->info(), (vko::ImageInfo{32, 512, 256, 0, 0}));
    auto *parser = dynamic_cast<vko::GeneralImageParser *>(dynamic_cast<vko::SimpleTexture &>(*rock).producer());
    ASSERT_NE(parser, nullptr);
    // The path is the database entry's and not built from the name alone: rock sits in a
    // subfolder, and as a .tga.
    EXPECT_EQ(parser->file_name(), "texture\\r\\rock.tga");

    // Giving back a takes the count from 2 to 1 and empties only that script object; b still holds
    // the shared texture.
    run("TextureCache:unretrieve(a)");
    EXPECT_EQ(cache.reference_count(idstring("rock")), 1);
    EXPECT_EQ(texture_of("a"), nullptr);
    // The first call drops the last user and destroys the texture. The repeated b, by now empty,
    // and the nil must both be accepted quietly.
    run("TextureCache:unretrieve(b) TextureCache:unretrieve(b) TextureCache:unretrieve(nil)");
    EXPECT_EQ(cache.reference_count(idstring("rock")), -1);
    // A destroyed name is not remembered: retrieving it again makes a new texture whose count
    // starts at 1.
    run("c = TextureCache:retrieve('rock', 'NORMAL')");
    EXPECT_EQ(cache.reference_count(idstring("rock")), 1);
    EXPECT_NE(texture_of("c"), nullptr);
}

TEST_F(TextureCacheScripts, KindsFollowTheTypeText)
{
    // Each row uses a name of its own, because a name already cached would answer with its
    // existing texture whatever type the row asks for.
    const struct {
        const char *name;
        const char *call;
        uint32_t kind;
        size_t producers;
    } cases[] = {
        {"normal", "TextureCache:retrieve('sky', 'NORMAL')", vko::SimpleTexture::TYPE_ID, 1},
        {"unknown type text", "TextureCache:retrieve('a', 'SHINY')", vko::SimpleTexture::TYPE_ID, 1},
        {"no type", "TextureCache:retrieve('b')", vko::SimpleTexture::TYPE_ID, 1},
        {"cube", "TextureCache:retrieve('c', 'CUBEMAP')", vko::CubicTexture::TYPE_ID, 1},
        {"volume of three with a doubled separator", "TextureCache:retrieve('a;b;;c', 'VOLUMEMAP')",
         vko::VolumetricTexture::TYPE_ID, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        run(std::string("t = ") + c.call);
        vko::Texture *texture = texture_of("t");
        ASSERT_NE(texture, nullptr);
        EXPECT_EQ(texture->type_id(), c.kind);
        if (auto *cube = dynamic_cast<vko::CubicTexture *>(texture)) {
            // A cube texture gets its one producer on face 0 and the other faces stay null, so
            // code walking the faces has to allow for null.
            EXPECT_NE(cube->faces[0], nullptr);
            for (size_t face = 1; face < vko::CubicTexture::FACE_COUNT; ++face)
                EXPECT_EQ(cube->faces[face], nullptr);
        }
        if (auto *volume = dynamic_cast<vko::VolumetricTexture *>(texture)) {
            ASSERT_EQ(volume->slices.size(), c.producers);
            // The empty piece between the doubled semicolons takes no slice: 'a;b;;c' gives a, b
            // and c at 0, 1 and 2, so the last file is found at index 2.
            EXPECT_EQ(dynamic_cast<vko::GeneralImageParser &>(*volume->slices[2]).file_name(), "texture\\c.dds");
        }
    }
}

TEST_F(TextureCacheScripts, NamesWithoutEntryGiveAnEmptyScriptTexture)
{
    // A failed retrieval still hands the script an object, only without a texture behind it. The
    // number 7 is no name and is logged as an empty one. For a volume, one missing slice fails the
    // whole, and the log shows the full text rather than the slice at fault.
    const struct {
        const char *call;
        const char *logged;
    } cases[] = {
        {"TextureCache:retrieve('ghost', 'NORMAL')", "ghost"},
        {"TextureCache:retrieve(7, 'NORMAL')", ""},
        {"TextureCache:retrieve('outside', 'NORMAL')", "outside"},
        {"TextureCache:retrieve('a;ghost;c', 'VOLUMEMAP')", "a;ghost;c"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.call);
        ChannelCapture errors(vko::ERR);
        run(std::string("t = ") + c.call);
        EXPECT_EQ(run("return t.type_name"), "ScriptableTexture");
        EXPECT_EQ(texture_of("t"), nullptr);
        EXPECT_EQ(errors.text(), std::string("[TextureCache] Failed creating texture ") + c.logged + "\n");
    }
    // The slices of the failed volume leave nothing behind under their own names, even though a
    // has an entry.
    EXPECT_EQ(cache.reference_count(idstring("a")), -1);
}

TEST_F(TextureCacheScripts, RequestsOfCachedNamesCallBackAtOnce)
{
    run("t = TextureCache:retrieve('rock', 'NORMAL')");
    // The name alone decides: rock is cached as a normal texture, yet a CUBEMAP request for it is
    // answered too. The callback runs inside the request call, so got is already set when the same
    // snippet returns it.
    EXPECT_EQ(run("local got; TextureCache:request('rock', 'CUBEMAP', function(name) got = name end) return got"),
              "rock");
    EXPECT_EQ(cache.pending_request_count(), 0u);
    EXPECT_EQ(error_of("TextureCache:request('rock', 'NORMAL', nil)"), "none");
}

TEST_F(TextureCacheScripts, StreamedRequestsCallBackAtTheNextUpdate)
{
    run("calls = {} function remember(name) calls[#calls + 1] = name end");
    run("TextureCache:request('sky', 'NORMAL', remember)");
    EXPECT_EQ(cache.pending_request_count(), 1u);
    // A name still being read does not count as cached.
    EXPECT_EQ(cache.reference_count(idstring("sky")), -1);
    {
        ChannelCapture info(vko::INF);
        // The flush finishes the read, which logs the line and moves the texture into the cache,
        // but the callback is only queued: #calls is still 0 afterwards.
        vko::FileRequestManager::instance()->flush();
        EXPECT_EQ(info.text(), "Finished downloading: sky\n");
    }
    EXPECT_EQ(cache.pending_request_count(), 0u);
    EXPECT_EQ(cache.reference_count(idstring("sky")), 0);  // cached, nobody's yet
    EXPECT_EQ(run("return #calls"), "0");
    cache.update();
    // The second update shows that a callback is dropped once called; otherwise #calls would be 2.
    cache.update();
    EXPECT_EQ(run("return #calls .. ' ' .. calls[1]"), "1 sky");

    // A retrieval counts it, and its release ends it.
    run("t = TextureCache:retrieve('sky', 'NORMAL') TextureCache:unretrieve(t)");
    // The count went from 0 to 1 with the retrieval and back to 0 with the release, and that step
    // down is what removes the name.
    EXPECT_EQ(cache.reference_count(idstring("sky")), -1);
}

TEST_F(TextureCacheScripts, AThousandFinishedRequestsLeaveNonePending)
{
    // Requests for a name that is not cached yet are not merged, so a alone accounts for 1000 of
    // the 1001 pending ones.
    run("count = 0 for i = 1, 1000 do TextureCache:request('a', 'NORMAL', function() count = count + 1 end) end"
        " TextureCache:request('b', 'NORMAL', nil)");
    EXPECT_EQ(cache.pending_request_count(), 1001u);
    vko::FileRequestManager::instance()->flush();
    EXPECT_EQ(cache.pending_request_count(), 0u);
    // All the requests for a end in one cached texture, yet each keeps its own callback. The nil
    // callback of b queues nothing, hence 1000 and not 1001.
    EXPECT_EQ(cache.completed_callback_count(), 1000u);
    cache.update();
    EXPECT_EQ(run("return count"), "1000");
    EXPECT_EQ(cache.reference_count(idstring("a")), 0);
    EXPECT_EQ(cache.reference_count(idstring("b")), 0);
}

TEST_F(TextureCacheScripts, RequestsWithoutEntryOrOfWrongShapeAreRefused)
{
    {
        // A missing entry is only logged and the script runs on, whereas a wrong number of
        // arguments, below, raises a script error.
        ChannelCapture errors(vko::ERR);
        run("TextureCache:request('ghost', 'NORMAL', print)");
        EXPECT_EQ(errors.text(), "[TextureCache] Failed requesting texture ghost for stream download\n");
    }
    EXPECT_EQ(cache.pending_request_count(), 0u);
    // Two and four arguments are both refused. A request without a callback has to pass nil
    // explicitly, since Lua counts a trailing nil as an argument.
    for (const char *call : {"TextureCache:request('sky', 'NORMAL')", "TextureCache:request('sky', 'NORMAL', nil, 1)"}) {
        SCOPED_TRACE(call);
        EXPECT_NE(error_of(call).find(" args.size() == 3 [TextureCache::request] Takes three parameters: <name, type, "
                                      "callback>"),
                  std::string::npos);
    }
    EXPECT_EQ(cache.pending_request_count(), 0u);
}

// Only simple and cube textures are streamed: a volume request is logged
// when it finishes, and the run goes on.
TEST_F(TextureCacheScripts, AVolumeRequestEndsInAnErrorLine)
{
    run("TextureCache:request('c', 'VOLUMEMAP', nil)");
    ChannelCapture errors(vko::ERR);
    vko::FileRequestManager::instance()->flush();
    EXPECT_NE(errors.text().find(" false [TextureCache::add_request] Unsupported texture type\n"), std::string::npos);
    EXPECT_EQ(cache.pending_request_count(), 0u);
    EXPECT_EQ(cache.reference_count(idstring("c")), -1);
}

TEST_F(TextureCacheScripts, AnUnfinishedRequestCannotBeAdded)
{
    // Built directly, outside the cache's pending list, and never flushed, so its file is still
    // unread. The check has to stop add_request before it takes the request over, because this one
    // lives on the stack; its destructor then cancels the read.
    vko::TextureRequest request(cache, idstring("sky"), *main.lookup(idstring("texture"), idstring("sky")), 0, nullptr);
    EXPECT_EQ(request.path(), "texture\\sky.dds");
    EXPECT_NE(vko::testing::message_of<vko::ErrorWithCStack>([&] { cache.add_request(&request); })
                  .find(" request->_request->completed() request not completed"),
              std::string::npos);
}

// While rendering is deferred, textures given back and finished requests
// wait for the freezer: one notification however many wait.
TEST_F(TextureCacheScripts, DeferredRenderingWaitsForTheFreezer)
{
    vko::RenderStateFreezer freezer(true);
    vko::RenderingEnvironment environment(true);
    run("a = TextureCache:retrieve('rock', 'NORMAL') b = TextureCache:retrieve('sky', 'NORMAL')");
    run("TextureCache:unretrieve(a) TextureCache:unretrieve(b)");
    // The scripts have given both textures back, but each keeps its count of 1 until the flush.
    // The two waiting releases share one registration with the freezer, so dynamic_count is 1.
    EXPECT_EQ(cache.reference_count(idstring("rock")), 1);
    EXPECT_EQ(cache.pending_release_count(), 2u);
    EXPECT_EQ(freezer.dynamic_count(), 1u);

    run("TextureCache:request('c', 'NORMAL', nil)");
    {
        // The file has been read here, yet nothing is logged and the request stays pending: its
        // completion is put off to the freezer as well.
        ChannelCapture info(vko::INF);
        vko::FileRequestManager::instance()->flush();
        EXPECT_EQ(info.text(), "");
    }
    EXPECT_EQ(cache.pending_request_count(), 1u);
    ChannelCapture info(vko::INF);
    // One flush does all the waiting work: rock and sky go from 1 to 0 and are destroyed, and c
    // becomes a cached texture without users.
    freezer.flush(false);
    EXPECT_EQ(info.text(), "Finished downloading: c\n");
    EXPECT_EQ(cache.pending_request_count(), 0u);
    EXPECT_EQ(cache.pending_release_count(), 0u);
    EXPECT_EQ(cache.reference_count(idstring("rock")), -1);
    EXPECT_EQ(cache.reference_count(idstring("sky")), -1);
    EXPECT_EQ(cache.reference_count(idstring("c")), 0);
}

// Code that counts textures itself: unknown textures are ignored, and a
// texture nobody retrieved never goes below 0.
TEST_F(TextureCacheScripts, CountsNeverGoBelowZero)
{
    vko::Texture *rock = cache.retrieve_texture(idstring("rock"), false, TextureCache::NORMAL);
    cache.add_reference(rock);
    // The cache has never seen this texture. It lives on the stack, so release must leave it alone
    // and not try to destroy it.
    vko::SimpleTexture stranger;
    cache.add_reference(&stranger);
    cache.release(&stranger);
    EXPECT_EQ(cache.reference_count(idstring("rock")), 2);
    // The count goes from 2 to 1 to 0, and the second release destroys the texture; rock must not
    // be used after that.
    cache.release(rock);
    cache.release(rock);
    EXPECT_EQ(cache.reference_count(idstring("rock")), -1);

    run("TextureCache:request('sky', 'NORMAL', nil)");
    vko::FileRequestManager::instance()->flush();
    vko::Texture *sky = cache.cached_texture(idstring("sky"));
    ASSERT_NE(sky, nullptr);
    // Being at 0 does not destroy a texture, only dropping from 1 to 0 does. These releases find
    // the count at 0 already and change nothing, so the pointer stays valid and the next retrieval
    // answers the same texture.
    cache.release(sky);
    cache.release(sky);
    EXPECT_EQ(cache.reference_count(idstring("sky")), 0);
    EXPECT_EQ(cache.cached_texture(idstring("sky")), sky);
    EXPECT_EQ(cache.retrieve_texture(idstring("sky"), false, TextureCache::NORMAL), sky);
    cache.release(sky);
    EXPECT_EQ(cache.reference_count(idstring("sky")), -1);
    EXPECT_EQ(TextureCache::type_of(idstring("VOLUMEMAP")), TextureCache::VOLUMEMAP);
}

// A script texture from the cache fills a material's channel; the count
// stays the script texture's.
TEST_F(TextureCacheScripts, AMaterialTakesAScriptTexture)
{
    vko::Material material;
    lua_State *L = host->main().state();
    vko::script::register_class_in<vko::Material>(L);
    material.push(L);
    lua_setglobal(L, "m");
    run("t = TextureCache:retrieve('sky', 'NORMAL') m:set_texture('opacity_texture', t)");
    vko::Texture *sky = cache.cached_texture(idstring("sky"));
    ASSERT_NE(sky, nullptr);
    EXPECT_EQ(material.textures[3], sky);
    // The material holds the texture without counting a user, so the 1 comes from the retrieval
    // alone.
    EXPECT_EQ(cache.reference_count(idstring("sky")), 1);
    EXPECT_EQ(run("return m:texture_type('opacity_texture')"), "normal");
    // Being a script object is not enough: the cache itself is refused as a texture.
    EXPECT_NE(error_of("m:set_texture('opacity_texture', TextureCache)"), "none");
    // Drops the only user and destroys sky, so the checks on the material's channel have to come
    // before it.
    run("TextureCache:unretrieve(t)");
}

} // namespace
