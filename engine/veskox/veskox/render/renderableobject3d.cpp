#include "veskox/render/renderableobject3d.h"

namespace vko {

RenderableObject3D::RenderableObject3D(const RenderableObject3D &source)
    : Object3D(source), Renderable(source), ScriptReference<RenderableObject3D>(source),
      _published_transform_version(source.transform_version())
{
}

bool RenderableObject3D::is_kind_of(uint32_t type_id) const
{
    return type_id == TYPE_ID || Object3D::is_kind_of(type_id) || Renderable::is_kind_of(type_id);
}

void RenderableObject3D::update_animation()
{
    Object3D::update_animation();
    if (transform_version() == _published_transform_version)
        return;
    publish(TRANSFORM_CHANGED);
    _published_transform_version = transform_version();
}

void RenderableObject3D::set_visibility(bool visible)
{
    store_visibility(visible);
    publish(VISIBILITY_CHANGED);
}

void ScriptBinding<RenderableObject3D>::methods(ScriptMethods<RenderableObject3D> &m)
{
    // Object3D's entries of the same names, already listed as a property
    // and a writer, answer for a plain object.
    // visibility() -> boolean
    m.method<&RenderableObject3D::visibility>("visibility");
    // set_visibility(boolean)
    m.method<&RenderableObject3D::set_visibility>("set_visibility");
}

} // namespace vko
