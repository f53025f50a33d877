/*
 * Serves callers that need a render interface where nothing is drawn. The constructor sets up the
 * rendering environment and light intensities, registers the functions that decide which atoms may
 * merge, and creates the null device that call_now later passes routines to. The mergers look at
 * the engine root and the atoms' templates when they are called, not when they are registered.
 * Viewports are owned here: callers get raw pointers that end with destroy_viewport,
 * destroy_all_viewports or the interface itself.
 */
#include "render/nilrenderinterface.h"

#include "render/applicationviewport.h"
#include "scene/scenetable.h"

#include "veskox/device/renderdevice.h"
#include "veskox/device/renderingenvironment.h"
#include "veskox/device/rendertemplate.h"
#include "veskox/render/material.h"
#include "veskox/render/model.h"
#include "veskox/scene/lightintensitydb.h"
#include "veskox/script/scriptvector3.h"
#include "veskox/script/variant.h"
#include "veskox/utility/debugstream.h"
#include "veskox/vesko.h"

#include <algorithm>

namespace {

vko::Material *material_of(const vko::RenderAtomRecord &atom)
{
    return atom.shader_parameters ? atom.shader_parameters->material() : nullptr;
}

// A missing material on either side answers false, so two atoms that both lack one do not merge
// either.
bool same_material_setup(const vko::RenderAtomRecord &atom, const vko::RenderAtomRecord &other)
{
    vko::Material *material = material_of(atom), *other_material = material_of(other);
    return material && other_material && material->same_render_setup(*other_material);
}

// The technique's method name; the empty name when the template has none.
vko::idstring shadow_method(const vko::RenderAtomRecord &atom)
{
    // Reads the engine root and, for a known technique, the atom's template without checking them,
    // so the caller has to rule out null for both first.
    vko::RenderTemplateDatabase &database = vko::Vesko::instance()->render_template_database();
    const int32_t technique = database.technique_index(vko::idstring("shadow_caster"));
    const vko::RenderTemplate::Method *method =
        technique < 0 ? nullptr : atom.render_template->method(static_cast<size_t>(technique));
    return method ? method->name : vko::idstring();
}

// The World as the Application's scene table names it; null before the
// table is read.
ps3_name_collision::SceneManager *world_scene()
{
    const vko::SceneTable *table = vko::SceneTable::instance();
    if (table == nullptr)
        return nullptr;
    // A table without a "World" entry gives null as well, so the caller cannot tell it from a
    // table not yet read.
    const auto found = table->scenes().find(vko::idstring("World"));
    return found != table->scenes().end() ? found->second.scene_manager : nullptr;
}

// The null checks have to come first, because shadow_method reads the root and both templates. Two
// templates without a shadow method both give the empty name, so they compare equal and their
// atoms merge.
bool same_shadow_method(const vko::RenderAtomRecord &atom, const vko::RenderAtomRecord &other)
{
    return atom.render_template && other.render_template && vko::Vesko::instance() &&
           shadow_method(atom) == shadow_method(other);
}

bool never_merge(const vko::RenderAtomRecord &, const vko::RenderAtomRecord &) { return false; }

} // namespace

NilRenderInterface::NilRenderInterface(bool threaded_renderer, bool keep_materials)
    : _environment(std::make_unique<vko::RenderingEnvironment>(threaded_renderer)),
      _settings(std::make_unique<vko::VariantMap>())
{
    vko::register_merger_function(vko::idstring("shadow_caster"), keep_materials ? &never_merge : &same_shadow_method);
    vko::register_merger_function(vko::idstring("default"), keep_materials ? &never_merge : &same_material_setup);
    _light_intensities = std::make_unique<vko::LightIntensityDB>(1.0f);
    _device = std::make_unique<vko::NilRenderDevice>();
}

// Defined here because the header only forward-declares some of the types its unique_ptr members
// own, and deleting them needs the full types. Members go in reverse order of declaration:
// viewports first, then the device, with the rendering environment last.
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

// An unknown type is logged and answered with null, and the list stays as it was. The returned
// pointer stays valid while the list grows, because the vector moves the owning pointers and not
// the viewports.
vko::ViewPort *NilRenderInterface::create_viewport(int32_t type, float x, float y, float width, float height)
{
    std::unique_ptr<vko::ViewPort> viewport;
    if (type == WORLD_VIEWPORT) {
        viewport = std::make_unique<WorldViewPort>(world_scene(), x, y, width, height);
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
    // Compares addresses without reading through the pointer, so null or a viewport no longer held
    // simply matches nothing.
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

// The status is 32 until the first call and 11 from then on, as nothing else in the class writes
// it.
void NilRenderInterface::reset_status()
{
    _status = 11;
    _status_detail[0] = _status_detail[1] = 0;
}
