#include "render/postprocessor.h"

#include "veskox/device/renderingenvironment.h"
#include "veskox/utility/error.h"

PostProcessor::Effect::Effect()
    // A render thread reads the handle the sync copied, never the one being set.
    : _handle_source(vko::RenderingEnvironment::deferred_rendering() ? &_render_handle : &_handle)
{
}

PostProcessor::Effect::~Effect()
{
    if (_handle != nullptr && _source != nullptr)
        _source->release(_handle);
}

void PostProcessor::Effect::set(vko::idstring name)
{
    VKO_ASSERT(_source != nullptr, "[PostProcessor] an effect is set only once it has its source");
    // Interned: the caller's text (a script string, say) may not outlive it.
    _name = name;
    if (_handle != nullptr) {
        _source->release(_handle);
        _handle = nullptr;
    }
    _handle = _source->create(_name.c_str(), _values);
    vko::notify_render_state(this, HANDLE_FLAG);
}

void PostProcessor::Effect::sync(uint32_t flags)
{
    if (flags & HANDLE_FLAG)
        _render_handle = _handle;
}
