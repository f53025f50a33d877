/*
 * Keeps a list of named reverb environments and moves one current copy between them. Setting and
 * blending touch only that copy and mark it dirty. Each update advances a timed blend first and
 * then loads a dirty state into the effect, so several changes between two updates cost one load.
 */
#include "openal/environmentmanager.h"

#include "veskox/config/node.h"
#include "veskox/utility/error.h"

namespace openal {

using vko::idstring;

void EnvironmentManager::load(const vko::Node &environments)
{
    static const idstring ENVIRONMENT("environment");
    // Taken before the list is refilled, since setting an environment below overwrites the current
    // name.
    const idstring kept = _current.name;
    _environments.clear();
    for (const vko::Node &child : environments.children()) {
        if (child.name() == ENVIRONMENT)
            _environments.push_back(Environment::read(child));
    }
    if (find(kept) >= 0)
        set_environment(kept);
    else if (!_environments.empty())
        set_environment(_environments.front().name);
}

int32_t EnvironmentManager::find(idstring name) const
{
    for (size_t i = 0; i < _environments.size(); ++i) {
        if (_environments[i].name == name)
            return static_cast<int32_t>(i);
    }
    return -1;
}

const Environment &EnvironmentManager::listed(idstring name) const
{
    const int32_t index = find(name);
    VKO_ASSERT(index >= 0, "no reverb environment named " << name.c_str());
    return _environments[static_cast<size_t>(index)];
}

void EnvironmentManager::set_environment(idstring name)
{
    _current = listed(name);
    _remaining = 0.0f;
    _dirty = true;
}

void EnvironmentManager::blend_towards(idstring name, float x)
{
    _current = blend(_current, listed(name), x);
    _dirty = true;
}

void EnvironmentManager::start_blend(idstring target, float seconds)
{
    // Called for its check alone: an unlisted name throws before a running blend is touched.
    listed(target);
    _target = target;
    _remaining = seconds;
}

void EnvironmentManager::update(float dt)
{
    if (_remaining > 0.0f) {
        // A dt equal to the time left goes to the other branch, where x is 1.
        if (dt > _remaining) {
            set_environment(_target);  // lands exactly on the target
        } else {
            // The fraction of what is left, so the blend is linear in time.
            const float x = dt / _remaining;
            _remaining -= dt;
            blend_towards(_target, x);
        }
    }
    if (_dirty) {
        apply();
        _dirty = false;
    }
}

void EnvironmentManager::apply() const
{
    if (_reverb.efx == nullptr)
        return;
    // OpenAL refuses a value outside its range and keeps the old one.
    _current.clamped().load_into(*_reverb.efx, _reverb.effect);
    // A slot copies an effect's parameters when the effect is attached, so it must be attached
    // again after each change.
    _reverb.efx->alAuxiliaryEffectSloti(_reverb.slot, AL_EFFECTSLOT_EFFECT, static_cast<ALint>(_reverb.effect));
}

} // namespace openal
