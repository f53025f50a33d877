/*
 * Keeps one counted texture per name, made from the main database at once or streamed in by
 * request. `_names` owns the entries and their counts, while `_textures` leads from a texture back
 * to its name. `retrieve_texture` builds what is missing and counts a user. A `TextureRequest`
 * loads the file, then `add_request` enters the texture with no users, and `update` runs the
 * script's callback. With deferred rendering, finished requests and releases wait for the render
 * state to call `sync`.
 */
#include "scene/texturecache.h"

#include "scene/scriptabletexture.h"

#include "veskox/config/database.h"
#include "veskox/config/databaseentry.h"
#include "veskox/device/renderdeviceresourceinterface.h"
#include "veskox/device/renderingenvironment.h"
#include "veskox/device/texture.h"
#include "veskox/device/textureproperties.h"
#include "veskox/files/archive.h"
#include "veskox/files/datastore.h"
#include "veskox/image/generalimageparser.h"
#include "veskox/script/scriptref.h"
#include "veskox/streaming/filerequestmanager.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"
#include "veskox/utility/path.h"
#include "veskox/utility/text.h"

#include "lua.h"

#include <cstring>
#include <ostream>

namespace vko {

namespace {

const idstring TEXTURE_TYPE("texture");

// The source and the lines these checks report, as they have always read:
// handlers match on them, so each is named once.
constexpr const char SOURCE[] = "engine/application/source/scene/texturecache.cpp";
constexpr int DUPLICATE_TEXTURE_LINE = 79;
constexpr int REQUEST_COMPLETED_LINE = 217;
constexpr int UNSUPPORTED_TYPE_LINE = 227;
constexpr int REQUEST_ARGUMENTS_LINE = 355;

// A texture entry of the main database whose file lies inside it; the
// path it resolves to. A path leading out counts as no entry.
bool texture_entry(idstring name, DatabaseEntry &entry, std::string &path)
{
    MainDatabase::LookupResult found = MainDatabase::lookup_entry(TEXTURE_TYPE, name);
    if (found.database == nullptr || !found.entry.valid())
        return false;
    try {
        // Called only for its check; the returned path is not used.
        found.database->file_path(found.entry);  // refuses paths that leave the database
    } catch (const ErrorWithCStack &) {
        return false;
    }
    // Built before `found.entry` is moved out on the next line.
    path = resolve_relative_path(found.database->directory(), found.entry.path());
    entry = std::move(found.entry);
    return true;
}

TextureProperties properties_of(const DatabaseEntry &entry)
{
    // An entry without custom data, or with data of another type, gets default properties.
    const auto *properties = dynamic_cast<const TextureProperties *>(entry.custom_data());
    return properties != nullptr ? *properties : TextureProperties();
}

GeneralImageParser &add_parser(TextureCache::Entry &entry, uint32_t width, uint32_t height, const std::string &path)
{
    // Each parser is allocated separately, so the returned reference survives growth of the
    // vector. Volume slices depend on that, as they keep pointers to earlier parsers while more
    // are added.
    entry.parsers.push_back(std::make_unique<GeneralImageParser>(width, height));
    entry.parsers.back()->set_file_name(path);
    return *entry.parsers.back();
}

void prepare(Texture *texture)
{
    if (RenderDeviceResourceInterface *resources = RenderDeviceResourceInterface::instance())
        resources->prepare_texture(texture);
}

std::unique_ptr<Texture> simple_or_cube(int32_t type, GeneralImageParser &parser)
{
    // Whatever is not NORMAL becomes a cube, so callers rule out volume maps first. A cube map's
    // single file goes in as the first face.
    if (type == TextureCache::NORMAL)
        return std::make_unique<SimpleTexture>(&parser);
    auto cube = std::make_unique<CubicTexture>();
    cube->faces[0] = &parser;
    return cube;
}

[[noreturn]] void raise_duplicate(idstring name)
{
    raise_assertion(SOURCE, DUPLICATE_TEXTURE_LINE, "rit_res.second", std::string("Duplicate iterator added to TextureCache:") + name.c_str());
}

} // namespace

TextureCache::Entry::Entry() = default;
TextureCache::Entry::~Entry() = default;

// Any other text, the empty name included, means NORMAL, so a mistyped type is not reported.
int32_t TextureCache::type_of(idstring text)
{
    if (text == idstring("CUBEMAP"))
        return CUBEMAP;
    if (text == idstring("VOLUMEMAP"))
        return VOLUMEMAP;
    return NORMAL;
}

TextureCache::TextureCache()
{
    TextureProperties::register_creator();
    become_current();
    publish_instance();
}

TextureCache::~TextureCache()
{
    for (auto &[name, named] : _names) {
        // Giving up the pointer keeps the texture and its parsers alive. At a count of 1 or 0 the
        // entry is destroyed with `_names` below.
        if (named.count > 1)  // still counted by users that outlive the cache: theirs to end
            named.entry.release();
    }
    // Cleared before `_names`, because its values are positions in that container.
    _textures.clear();
    _names.clear();  // a texture a request made and nobody retrieved has no user either
    _completed_callbacks.clear();
    _pending_requests.clear();
}

// Each successful call adds one user, to be ended by one `unretrieve`. For a cached name the flag
// and type are ignored, and a requested texture goes from 0 to 1. A failure returns null and is
// not remembered, so the next call tries again.
Texture *TextureCache::retrieve_texture(idstring name, bool prepare_flag, int32_t type)
{
    const auto found = _names.find(name);
    if (found != _names.end()) {
        ++found->second.count;
        return found->second.entry->texture.get();
    }
    std::unique_ptr<Entry> entry = create_texture(name, prepare_flag, type);
    return entry ? insert(name, std::move(entry), 1) : nullptr;
}

// Builds an entry without registering it; `insert` does that. The parsers belong to the entry
// beside the texture that points to them, so the two live and go together.
std::unique_ptr<TextureCache::Entry> TextureCache::create_texture(idstring name, bool prepare_flag, int32_t type)
{
    auto entry = std::make_unique<Entry>();
    DatabaseEntry found;
    std::string path;
    if ((type == NORMAL || type == CUBEMAP) && texture_entry(name, found, path)) {
        const TextureProperties properties = properties_of(found);
        const uint32_t width = static_cast<uint32_t>(properties.width);
        const uint32_t height = static_cast<uint32_t>(properties.height);
        // Only a normal texture passes the size from its properties to the parser; cube maps and
        // volume slices start from 0 by 0.
        GeneralImageParser &parser = type == NORMAL ? add_parser(*entry, width, height, path)
                                                    : add_parser(*entry, 0, 0, path);
        entry->texture = simple_or_cube(type, parser);
        entry->texture->color_map = properties.color_map;
        entry->texture->category = properties.category;
        // The format stays unknown, so that the parser still describes the file.
        entry->texture->set_info(ImageInfo{PIXEL_FORMAT_UNKNOWN, width, height, 0, 0});
    } else if (type == VOLUMEMAP) {
        std::vector<std::string> pieces;
        // A volume map's name lists its slices: "a;b;c" makes three, in that order. One piece
        // without an entry fails the whole texture.
        split_string(pieces, name.s(), ";", false);
        auto volume = std::make_unique<VolumetricTexture>();
        bool complete = true;
        for (const std::string &piece : pieces) {
            if (!texture_entry(idstring(piece.c_str()), found, path)) {
                complete = false;
                break;
            }
            volume->slices.push_back(&add_parser(*entry, 0, 0, path));
        }
        if (complete)
            entry->texture = std::move(volume);
    }
    // Reached with no texture by a missing entry, an incomplete volume or an unknown type.
    if (!entry->texture) {
        ERR << "[TextureCache] Failed creating texture " << name.c_str() << std::endl;
        return nullptr;
    }
    entry->texture->set_name(name);
    if (prepare_flag)
        prepare(entry->texture.get());
    return entry;
}

// Registers the entry under both keys. `count` is 1 for a texture being retrieved and 0 for one
// that a request brought in. Callers have already made sure that the name is free.
Texture *TextureCache::insert(idstring name, std::unique_ptr<Entry> entry, int32_t count)
{
    Texture *texture = entry->texture.get();
    if (_textures.count(texture) != 0)
        raise_duplicate(name);
    const auto position = _names.emplace(name, Named{std::move(entry), count}).first;
    // Storing the position lets `release` go from a texture straight to its count and entry.
    _textures.emplace(texture, position);
    return texture;
}

void TextureCache::erase(Names::iterator position)
{
    // This has to come first: it reads the texture's address from the entry, which the next line
    // destroys.
    _textures.erase(position->second.entry->texture.get());
    _names.erase(position);
}

// A texture the cache does not know, null included, is ignored.
void TextureCache::add_reference(Texture *texture)
{
    const auto found = _textures.find(texture);
    if (found != _textures.end())
        ++found->second->second.count;
}

// Ends one use: 2 becomes 1, and 1 destroys the texture and its entry. Unknown textures and null,
// as left by a failed retrieval, do nothing.
void TextureCache::release(Texture *texture)
{
    const auto found = _textures.find(texture);
    if (found == _textures.end())
        return;
    int32_t &count = found->second->second.count;
    if (count == 1)
        erase(found->second);
    else if (count > 1)  // a requested texture nobody retrieved stays at 0
        --count;
}

// Turns a finished request into a cached texture. The request is destroyed when this returns or
// raises, so callers must not touch it afterwards.
void TextureCache::add_request(TextureRequest *request)
{
    // Out of the pending list first, so that it goes whatever happens.
    std::unique_ptr<TextureRequest> owned;
    for (std::unique_ptr<TextureRequest> &pending : _pending_requests) {
        if (pending.get() == request) {
            std::swap(pending, _pending_requests.back());  // the last one takes its place
            owned = std::move(_pending_requests.back());
            _pending_requests.pop_back();
            break;
        }
    }
    // The name may have been retrieved or streamed while this file was loading. The cached texture
    // then stays and the loaded bytes are dropped.
    if (_names.count(request->name()) == 0) {
        const FileRequest &file = request->file_request();
        if (file.status() != REQSTAT_DONE)
            raise_assertion(SOURCE, REQUEST_COMPLETED_LINE, "request->_request->completed()", "request not completed");
        const uint32_t size = file.loaded_size();
        void *bytes = ::operator new(size + 1);  // never a zero-byte allocation
        std::memcpy(bytes, file.buffer(), size);
        Archive input(request->path(), new ConstMemoryDataStore(bytes, size, true), 0, size, false);
        auto entry = std::make_unique<Entry>();
        entry->parsers.push_back(std::make_unique<GeneralImageParser>(input));
        GeneralImageParser &parser = *entry->parsers.back();
        parser.set_file_name(request->path());
        // Volume maps consist of several files and a request loads one, so they are refused here.
        if (request->type() != NORMAL && request->type() != CUBEMAP)
            raise_assertion(SOURCE, UNSUPPORTED_TYPE_LINE, "false", "[TextureCache::add_request] Unsupported texture type");
        entry->texture = simple_or_cube(request->type(), parser);
        entry->texture->set_name(request->name());
        prepare(entry->texture.get());
        // Enters with no users; the first `retrieve_texture` raises the count to 1.
        insert(request->name(), std::move(entry), 0);
    }
}

void TextureCache::request_completed(TextureRequest &request)
{
    // Moved out before anything else, since `sync` destroys the request. `update` runs it later.
    if (std::unique_ptr<ScriptCallback> callback = request.take_callback())
        _completed_callbacks.push_back(std::move(callback));
    if (RenderingEnvironment::deferred_rendering()) {
        notify_render_state(&request, 0);
        return;
    }
    // Without deferred rendering the texture is made right here, and `request` is gone once this
    // returns.
    request.sync(0);
}

// Only finished textures count as present: two requests for one name made before either arrives
// both stream, and `add_request` keeps the first. A name without an entry is logged and its
// callback is dropped uncalled.
void TextureCache::request(idstring name, int32_t type, std::unique_ptr<ScriptCallback> callback)
{
    if (_names.count(name) != 0) {
        if (callback && callback->function().valid()) {
            // An already cached texture answers at once, within this call, with the same argument
            // a streamed one would pass.
            callback->add_argument(name.s());
            callback->call();
        }
        return;
    }
    DatabaseEntry entry;
    std::string path;
    if (!texture_entry(name, entry, path)) {
        ERR << "[TextureCache] Failed requesting texture " << name.c_str() << " for stream download" << std::endl;
        return;
    }
    _pending_requests.push_back(std::make_unique<TextureRequest>(*this, name, entry, type, std::move(callback)));
}

void TextureCache::unretrieve(Texture *texture)
{
    if (!RenderingEnvironment::deferred_rendering()) {
        release(texture);
        return;
    }
    _pending_releases.push_back(texture);
    // Only the first texture waiting asks for a `sync`: three calls in a row give one notification
    // that releases all three. Until then the textures stay cached, and a retrieval in between
    // keeps them alive.
    if (_pending_releases.size() == 1)
        notify_render_state(this, 0);
}

void TextureCache::update()
{
    // Taken out first: a callback may request again.
    std::vector<std::unique_ptr<ScriptCallback>> callbacks = std::move(_completed_callbacks);
    _completed_callbacks.clear();
    for (const std::unique_ptr<ScriptCallback> &callback : callbacks)
        callback->call();  // skipped when its interpreter is gone
}

void TextureCache::sync(uint32_t)
{
    // The list is emptied here, so the next `unretrieve` finds it empty and notifies again.
    std::vector<Texture *> releases = std::move(_pending_releases);
    _pending_releases.clear();
    for (Texture *texture : releases)
        release(texture);
}

// Gives -1 for an unknown name, as 0 already means requested but not retrieved.
int32_t TextureCache::reference_count(idstring name) const
{
    const auto found = _names.find(name);
    return found != _names.end() ? found->second.count : -1;
}

// Adds no user, so the pointer is good only while someone else's count keeps the texture.
Texture *TextureCache::cached_texture(idstring name) const
{
    const auto found = _names.find(name);
    return found != _names.end() ? found->second.entry->texture.get() : nullptr;
}

TextureRequest::TextureRequest(TextureCache &cache, idstring name, const DatabaseEntry &entry, int32_t type,
                               std::unique_ptr<ScriptCallback> callback)
    : _name(name), _type(type), _cache(cache), _callback(std::move(callback))
{
    // The name is added now, so that `update` can call the callback after this request is gone.
    if (_callback && _callback->function().valid())
        _callback->add_argument(name.s());
    const MainDatabase *main = MainDatabase::instance();
    _path = resolve_relative_path(main != nullptr ? main->directory() : std::string(), entry.path());
    _file_request = std::make_unique<FileRequest>(_path);
    // The file request carries this object's address, so the object must cancel it before going,
    // as the destructor does.
    _file_request->set_callback(&TextureRequest::completed, this);
    // Handed to the streamer at once: nothing else would ever start it.
    FileRequestManager::instance()->add_request(_file_request.get());
}

TextureRequest::~TextureRequest()
{
    if (_file_request)
        FileRequestManager::instance()->cancel_request(_file_request.release());  // it frees the request
}

void TextureRequest::completed(FileRequest *, void *self)
{
    auto &request = *static_cast<TextureRequest *>(self);
    request._cache.request_completed(request);
}

void TextureRequest::sync(uint32_t)
{
    INF << "Finished downloading: " << _name.c_str() << std::endl;
    // By the time the handler runs, `add_request` has destroyed this object, so the handler uses
    // the error alone and no members.
    try {
        _cache.add_request(this);  // deletes this request
    } catch (const ErrorWithCStack &error) {
        // A script's request of a kind that cannot be streamed ends here,
        // not the frame it finished in.
        ERR << error.what() << std::endl;
    }
}

namespace {

// The name a script passes: a string or a number's text; anything else is
// the empty name.
idstring name_argument(lua_State *L, int index)
{
    // Checked first because `lua_tostring` gives null for other types, which must not reach
    // `idstring`.
    const int type = lua_type(L, index);
    return type == LUA_TSTRING || type == LUA_TNUMBER ? idstring(lua_tostring(L, index)) : idstring();
}

int script_request(lua_State *L, TextureCache &cache)
{
    // The cache itself is at index 1, so a full call has four values. A script without a callback
    // still has to pass nil as the third argument.
    if (lua_gettop(L) - 1 != 3)
        raise_argument_error(SOURCE, REQUEST_ARGUMENTS_LINE, "args.size() == 3",
                             "[TextureCache::request] Takes three parameters: <name, type, callback>");
    const idstring name = name_argument(L, 2);
    const int32_t type = TextureCache::type_of(name_argument(L, 3));
    std::unique_ptr<ScriptCallback> callback;
    if (!lua_isnil(L, 4))
        callback = std::make_unique<ScriptCallback>(ScriptRef(L, 4));
    cache.request(name, type, std::move(callback));
    return 0;
}

int script_retrieve(lua_State *L, TextureCache &cache)
{
    const idstring name = script::Arg<idstring>::read(L, 2);
    // A missing or odd type reads as the empty name and so as NORMAL: `retrieve(name)` alone loads
    // a plain texture.
    const int32_t type = TextureCache::type_of(name_argument(L, 3));
    // The script receives an object even when the retrieval failed; it then wraps null.
    auto *texture = new ScriptableTexture(cache.retrieve_texture(name, true, type));
    texture->push(L);
    return 1;
}

int script_unretrieve(lua_State *L, TextureCache &cache)
{
    // Taking the texture out empties the script's object, so a second `unretrieve` of it passes
    // null and lowers no count.
    if (ScriptableTexture *texture = script::Arg<ScriptableTexture *>::read(L, 2))
        cache.unretrieve(texture->take_texture());
    return 0;
}

} // namespace

void ScriptBinding<TextureCache>::methods(ScriptMethods<TextureCache> &m)
{
    m.custom<&script_request>("request");        // request(name, type, callback)
    m.custom<&script_retrieve>("retrieve");      // retrieve(name, type) -> ScriptableTexture
    m.custom<&script_unretrieve>("unretrieve");  // unretrieve(texture)
}

} // namespace vko
