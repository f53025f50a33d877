/*
 * Publishes the environment and keeps its current render state, which a Backup copies when made
 * and writes back on restore. Both steps dereference the instance, so an environment must exist.
 */
#include "veskox/render/renderingenvironment.h"

#include "veskox/script/variant.h"
#include "veskox/vesko.h"

namespace vko {

RenderingEnvironment::Backup::Backup() : _saved(RenderingEnvironment::instance()->current()) {}

void RenderingEnvironment::Backup::restore() const { RenderingEnvironment::instance()->current() = _saved; }

RenderingEnvironment::RenderingEnvironment(bool deferred)
    : _settings(std::make_unique<VariantMap>()), _deferred(deferred)
{
    publish_instance();
}

RenderingEnvironment::~RenderingEnvironment() = default;

void RenderingEnvironment::set_current_template(idstring name)
{
    _current.template_name = name;
    const Vesko *root = Vesko::instance();
    // Without a root the name is still stored, with index -1.
    _current.template_index = root != nullptr ? root->render_template_database().technique_index(name) : -1;
}

} // namespace vko
