/*
 * Implements the textures scripts hold and the function that creates them.
 * `create_scriptable_texture` checks the arguments, makes a render target and pushes a handle that
 * keeps it alive. A target is only described when made; `set_dimension` is what takes it through
 * the device's release and prepare.
 */
#include "scene/scriptabletexture.h"

#include "veskox/device/renderdeviceresourceinterface.h"
#include "veskox/device/texture.h"
#include "veskox/utility/error.h"

#include "lua.h"

#include <string>

namespace vko {

namespace {

// The lines create_texture's refusals report, as scripts have always seen
// them.
constexpr const char SOURCE[] = "scriptable_texture";
constexpr int NO_ARGUMENTS_LINE = 87;
constexpr int RENDER_TARGET_ARGUMENTS_LINE = 91;
constexpr int UNKNOWN_TYPE_LINE = 97;

const idstring RENDER_TARGET("render_target");

// The value as the refusal names it.
std::string text_of(lua_State *L, int index)
{
    // Lua gives no text for values other than strings and numbers, so those are named by type: 7
    // reads "7", a table reads "table".
    const char *text = lua_tostring(L, index);
    return text != nullptr ? text : lua_typename(L, lua_type(L, index));
}

} // namespace

ScriptableRenderTarget::ScriptableRenderTarget(uint32_t width, uint32_t height)
    : _target(std::make_unique<SimpleRenderTarget>())
{
    // The fourth word follows from the width: 256 wide gives 256 * 256 = 65536.
    _target->set_info({PIXEL_FORMAT_UNKNOWN, width, height, width * 256, 0});
}

// The target goes first: nothing may reach it through this object after.
ScriptableRenderTarget::~ScriptableRenderTarget()
{
    _target.reset();
}

Texture *ScriptableRenderTarget::wrapped_texture() const
{
    return _target.get();
}

void ScriptableRenderTarget::set_dimension(uint32_t width, uint32_t height)
{
    RenderDeviceResourceInterface *resources = RenderDeviceResourceInterface::instance();
    // Released before its description changes and prepared after. Without a resource interface
    // only the description changes.
    if (resources)
        resources->release_texture(_target.get());
    // Starts from a copy so the remaining words carry over: going from 256 to 512 wide leaves the
    // fourth word at 65536.
    ImageInfo info = _target->info();
    info.width = width;
    info.height = height;
    _target->set_info(info);
    if (resources)
        resources->prepare_texture(_target.get());
}

// A second call returns null, so the same texture cannot be handed back twice through one object.
Texture *ScriptableTexture::take_texture()
{
    Texture *texture = _texture;
    _texture = nullptr;
    return texture;
}

int create_scriptable_texture(lua_State *L, int first)
{
    // Counts from `first` to the top of the stack: with `first` 2 and four values there are three
    // arguments.
    const int count = lua_gettop(L) - first + 1;
    if (count <= 0)
        raise_argument_error(SOURCE, NO_ARGUMENTS_LINE, "args.size() > 0",
                             "Missing arguments to create scriptable texture");
    // The type is checked before the number of arguments, so 'foo' alone is reported as an unknown
    // type and not as missing sizes.
    if (script::Arg<idstring>::read(L, first) != RENDER_TARGET)
        raise_argument_error(SOURCE, UNKNOWN_TYPE_LINE, "false",
                             "Failed creating ScriptableTexture, unknown type: " + text_of(L, first));
    if (count != 3)
        raise_argument_error(SOURCE, RENDER_TARGET_ARGUMENTS_LINE, "args.size() == 3",
                             "Missing arguments to create scriptable render target.");
    auto *target = new ScriptableRenderTarget(script::Arg<uint32_t>::read(L, first + 1),
                                              script::Arg<uint32_t>::read(L, first + 2));
    // From here the script handle is what keeps the object; no C++ owner remains.
    target->push(L);
    return 1;
}

void ScriptBinding<ScriptableTextureBase>::methods(ScriptMethods<ScriptableTextureBase> &) {}

void ScriptBinding<ScriptableRenderTarget>::methods(ScriptMethods<ScriptableRenderTarget> &m)
{
    m.method<&ScriptableRenderTarget::set_dimension>("set_dimension");      // set_dimension(width, height)
    m.method<&ScriptableRenderTarget::set_clear_color>("set_clear_color");  // set_clear_color(r, g, b, a)
}

void ScriptBinding<ScriptableTexture>::methods(ScriptMethods<ScriptableTexture> &) {}

} // namespace vko
