#pragma once

// The textures the game asks for by database name, shared and counted:
// every retrieval of a name answers its one texture and counts a user,
// every release drops one, and the last release destroys it. Scripts may
// also request a texture ahead of use: its file is streamed in, the
// texture made when the bytes are there, and the script's callback called
// at the cache's next update (once per rendered frame).
//
// Main thread only. While rendering is deferred, textures given back and
// requests that finished wait for the render-state freezer's flush.

#include "veskox/collections/symboltable.h"
#include "veskox/fonts/texturesource.h"
#include "veskox/scene/renderstatefreezer.h"
#include "veskox/script/scriptclass.h"
#include "veskox/utility/singleton.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vko {

class DatabaseEntry;
class FileRequest;
class GeneralImageParser;
class ScriptCallback;
class Texture;
class TextureCache;
class TextureRequest;
VKO_SCRIPT_CLASS(TextureCache, "TextureCache", NoScriptBase);

class TextureCache : public Singleton<TextureCache>,
                     public ScriptReferenceBase,
                     public ScriptReference<TextureCache>,
                     public RenderStateObject,
                     public TextureSource {
public:
    static constexpr uint32_t TYPE_ID = 0xCFB8C84D;
    VKO_SCRIPT_OBJECT(TextureCache, push_cached_handle)

    // Script texts "NORMAL", "CUBEMAP" and "VOLUMEMAP"; any other is NORMAL.
    enum Type : int32_t { NORMAL = 0, CUBEMAP = 1, VOLUMEMAP = 2 };
    static int32_t type_of(idstring text);

    // A cached texture and what feeds it; the texture goes first.
    struct Entry {
        Entry();
        ~Entry();
        std::vector<std::unique_ptr<GeneralImageParser>> parsers;
        std::unique_ptr<Texture> texture;
    };

    // Registers the texture metadata of resource databases; becomes the
    // engine's texture source.
    TextureCache();
    // Textures still counted once are destroyed; others are left alone.
    ~TextureCache() override;

    // The name's texture with one more user, made on first use (and handed
    // to the render device when prepare is set); null when it cannot be.
    Texture *retrieve_texture(idstring name, bool prepare, int32_t type) override;
    // Unknown textures are ignored by both.
    void add_reference(Texture *texture);
    void release(Texture *texture) override;
    // A finished request becomes a cached texture without users; the
    // request is deleted.
    void add_request(TextureRequest *request);

    // Calls the callbacks of the requests that finished since.
    void update();
    // Releases what "unretrieve" gave back while rendering was deferred.
    void sync(uint32_t flags) override;

    // A cached name calls back at once; another is read in the background
    // and calls back at the first update after its file was read; a name
    // without database entry is logged and dropped. The callback may be
    // empty.
    void request(idstring name, int32_t type, std::unique_ptr<ScriptCallback> callback);
    // Releases now, or at the freezer's next flush while rendering is
    // deferred.
    void unretrieve(Texture *texture);

    // A texture of the name outside the cache and its counts, for an owner
    // that keeps its own (a sweeper's trail); null, with an ERR line, when
    // the database has no such texture.
    static std::unique_ptr<Entry> create_texture(idstring name, bool prepare, int32_t type);

    // The users of a cached name; -1 when it is not cached.
    int32_t reference_count(idstring name) const;
    // The cached texture of the name, without counting; null when none.
    Texture *cached_texture(idstring name) const;
    size_t pending_request_count() const { return _pending_requests.size(); }
    size_t pending_release_count() const { return _pending_releases.size(); }
    size_t completed_callback_count() const { return _completed_callbacks.size(); }

    // Called by a request whose file has been read.
    void request_completed(TextureRequest &request);

private:
    struct Named {
        std::unique_ptr<Entry> entry;
        int32_t count = 0;
    };
    using Names = std::map<idstring, Named>;

    Texture *insert(idstring name, std::unique_ptr<Entry> entry, int32_t count);
    void erase(Names::iterator position);

    Names _names;
    std::map<Texture *, Names::iterator> _textures;
    std::vector<std::unique_ptr<TextureRequest>> _pending_requests;
    std::vector<Texture *> _pending_releases;
    std::vector<std::unique_ptr<ScriptCallback>> _completed_callbacks;
};

// One texture file read in the background for a script's request.
class TextureRequest : public RenderStateObject {
public:
    // Starts reading the entry's file at once.
    TextureRequest(TextureCache &cache, idstring name, const DatabaseEntry &entry, int32_t type,
                   std::unique_ptr<ScriptCallback> callback);
    // Cancels the read when it is still under way.
    ~TextureRequest() override;

    // Logs "Finished downloading: " and hands the request to the cache.
    void sync(uint32_t flags) override;

    const std::string &path() const { return _path; }
    idstring name() const { return _name; }
    int32_t type() const { return _type; }
    FileRequest &file_request() const { return *_file_request; }
    // The callback, taken out once its request completes.
    std::unique_ptr<ScriptCallback> take_callback() { return std::move(_callback); }

private:
    static void completed(FileRequest *request, void *self);

    std::string _path;
    idstring _name;
    int32_t _type;
    std::unique_ptr<FileRequest> _file_request;
    TextureCache &_cache;
    std::unique_ptr<ScriptCallback> _callback;
};

} // namespace vko
