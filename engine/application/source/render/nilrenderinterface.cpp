#include "render/nilrenderinterface.h"

#include "render/applicationviewport.h"
#include "world/world.h"

#include "veskox/render/renderdevice.h"
#include "veskox/render/renderingenvironment.h"
#include "veskox/scene/lightintensitydb.h"
#include "veskox/script/scriptvector3.h"
#include "veskox/script/variant.h"
#include "veskox/utility/debugstream.h"

#include <algorithm>

NilRenderInterface::NilRenderInterface(bool threaded_renderer)
    : _environment(std::make_unique<vko::RenderingEnvironment>(threaded_renderer)),
      _settings(std::make_unique<vko::VariantMap>())
{
    _light_intensities = std::make_unique<vko::LightIntensityDB>(1.0f);
    _device = std::make_unique<vko::NilRenderDevice>();
}

NilRenderInterface::~NilRenderInterface() = default;

vko::RenderDevice *NilRenderInterface::render_device() { return _device.get(); }

bool NilRenderInterface::init(const vko::RenderDeviceParameters &parameters)
{
    // Not the parameters' resolution: the interface's own default stays.
    const vko::Vector3 resolution(800.0f, 600.0f, static_cast<float>(parameters.refresh_rate()));
    _settings->values()[vko::idstring("resolution")] = vko::Variant(vko::ScriptVector3(resolution));
    _settings->values()[vko::idstring("fullscreen")] = vko::Variant::boolean(false);
    return true;
}

vko::ViewPort *NilRenderInterface::create_viewport(int32_t type, float x, float y, float width, float height)
{
    std::unique_ptr<vko::ViewPort> viewport;
    if (type == WORLD_VIEWPORT) {
        viewport = std::make_unique<WorldViewPort>(vko::World::instance(), x, y, width, height);
    } else if (type == SCENE_VIEWPORT) {
        viewport = std::make_unique<SceneViewPort>(x, y, width, height);
    } else {
        vko::ERR << "[RenderInterface::create_viewport] Unknown type: " << type << std::endl;
        return nullptr;
    }
    _viewports.push_back(std::move(viewport));
    return _viewports.back().get();
}

void NilRenderInterface::destroy_viewport(vko::ViewPort *viewport)
{
    const auto owned = std::find_if(_viewports.begin(), _viewports.end(),
                                    [viewport](const std::unique_ptr<vko::ViewPort> &p) { return p.get() == viewport; });
    if (owned != _viewports.end())
        _viewports.erase(owned);
}

void NilRenderInterface::destroy_all_viewports() { _viewports.clear(); }

const RenderInterfaceBase::LastCamera &NilRenderInterface::last_camera()
{
    // Built on the first request; it outlives every render interface.
    static const LastCamera *record = new LastCamera();
    return *record;
}

uint32_t NilRenderInterface::call_now(Routine routine, void *unused, void *user)
{
    return _device->run(routine, unused, user);
}

void NilRenderInterface::reset_status()
{
    _status = 11;
    _status_detail[0] = _status_detail[1] = 0;
}
