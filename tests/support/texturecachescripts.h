#pragma once

// A main database with texture entries and their files in memory, a script
// program that sees a texture cache as "TextureCache", and the null device:
// for the cache's tests and for those of what hands its textures around.

#include "scene/texturecache.h"
#include "scene/scriptabletexture.h"
#include "veskox/config/database.h"
#include "veskox/device/renderdevice.h"
#include "veskox/device/renderdeviceresourceinterface.h"
#include "veskox/device/textureproperties.h"
#include "veskox/files/virtualfilesystem.h"
#include "veskox/script/scripthost.h"
#include "veskox/streaming/filerequestmanager.h"
#include "veskox/utility/error.h"

#include "tests/support/databasetesting.h"
#include "tests/support/memoryfilesystem.h"
#include "tests/support/scripttesting.h"

#include "lua.h"

#include <memory>
#include <string>

namespace vko::testing {

class TextureCacheScripts : public vko::testing::ScriptTest {
protected:
    void SetUp() override
    {
        vfs.set_root(&files, false);
        vko::testing::read_info_text(main, "<database/>");
        add_texture("rock", "texture/r/rock.tga", 512, 256, true, "terrain");
        for (const char *name : {"sky", "a", "b", "c"})
            add_texture(name, std::string("texture/") + name + ".dds", 0, 0, false, "");
        // A path out of the database's directory is no entry.
        add_texture("outside", "../outside.dds", 0, 0, false, "");
        host = std::make_unique<vko::ScriptHost>(vko::ScriptHost::Settings{}, [this](vko::LuaInterpreter &lua) {
            cache.push(lua.state());
            lua_setglobal(lua.state(), "TextureCache");
        });
        host->start_program([](vko::LuaInterpreter &) {});
    }
    void TearDown() override
    {
        host.reset();
        vko::FileRequestManager::destroy_instance();
    }

    void add_texture(const char *name, const std::string &path, int32_t width, int32_t height, bool color_map,
                     const char *category)
    {
        vko::DatabaseEntry entry(idstring("texture"), idstring(name), {}, idstring(""), path);
        auto properties = std::make_unique<vko::TextureProperties>();
        properties->width = width;
        properties->height = height;
        properties->color_map = color_map;
        properties->category = idstring(category);
        entry.set_custom_data(std::move(properties));
        main.add_entry(entry, false, true);
        files.add(path, "file of " + std::string(name));
    }

    std::string run(const std::string &code) { return vko::testing::run(host->main(), code.c_str()); }
    // The error a chunk raised, or "none".
    std::string error_of(const std::string &code)
    {
        lua_State *L = host->main().state();
        const int top = lua_gettop(L);
        std::string error = "none";
        try {
            host->main().run_string(code.c_str());
        } catch (const vko::ErrorWithCStack &raised) {
            error = raised.what();
        }
        lua_settop(L, top);
        return error;
    }
    // The texture a script global holds.
    vko::Texture *texture_of(const char *global)
    {
        lua_State *L = host->main().state();
        lua_getglobal(L, global);
        vko::ScriptableTexture *texture = vko::script::resolve<vko::ScriptableTexture>(L, -1);
        lua_pop(L, 1);
        return texture ? texture->texture() : nullptr;
    }

    vko::testing::MemoryFileSystem files;
    vko::VirtualFileSystem vfs;
    vko::MainDatabase main{false, &vfs, ""};
    vko::RenderDeviceResourceInterface resources;
    vko::NilRenderDevice device;
    TextureCache cache;
    vko::ScriptableTexture recorded{nullptr}; // its class is known to the program
    std::unique_ptr<vko::ScriptHost> host;
};

} // namespace vko::testing
