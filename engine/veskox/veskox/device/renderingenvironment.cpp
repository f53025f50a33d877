#include "veskox/device/renderingenvironment.h"

#include "veskox/script/variant.h"
#include "veskox/vesko.h"

namespace vko {

RenderingEnvironment::Backup::Backup() : _saved(RenderingEnvironment::instance()->current()) {}

void RenderingEnvironment::Backup::restore() const { RenderingEnvironment::instance()->current() = _saved; }

RenderingEnvironment::RenderingEnvironment(bool deferred)
    : _settings(std::make_unique<VariantMap>()), _deferred(deferred)
{
    set_deferred_rendering(deferred);
    publish_instance();
}

// As the singleton pointer goes: only the current environment takes its
// answer along, a newer one keeps its own.
RenderingEnvironment::~RenderingEnvironment()
{
    if (instance() == this)
        set_deferred_rendering(false);
}

void RenderingEnvironment::set_current_template(idstring name)
{
    _current.template_name = name;
    const Vesko *root = Vesko::instance();
    _current.template_index = root != nullptr ? root->render_template_database().technique_index(name) : -1;
}

} // namespace vko
