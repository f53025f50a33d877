#include "scene/modellocker.h"

#include "veskox/utility/debugstream.h"

#include <limits>

namespace vko {

void ModelLocker::lock(idstring name, const std::vector<Model *> &models, bool depth_only, float min_depth,
                       float max_depth)
{
    if (_locks.count(name) != 0) {
        ERR << "[ModelLocker] Failed locking models, a lock with name: " << name.c_str()
            << " already exists. Failed locking models." << std::endl;
        return;
    }
    auto lock = std::make_unique<Lock>();
    lock->models = models;
    lock->depth_only = depth_only;
    lock->min_depth = min_depth == UNBOUNDED ? std::numeric_limits<float>::lowest() : min_depth;
    lock->max_depth = max_depth == UNBOUNDED ? std::numeric_limits<float>::max() : max_depth;
    _locks.emplace(name, std::move(lock));
}

void ModelLocker::set_lock_enable(idstring name, bool enabled)
{
    const auto found = _locks.find(name);
    if (found == _locks.end())
        return;
    INF << "[ModelLocker] " << (enabled ? "enabling" : "disabling") << " lock: " << name.c_str() << std::endl;
    found->second->enabled = enabled;
}

void ModelLocker::unlock(idstring name)
{
    const auto found = _locks.find(name);
    if (found == _locks.end())
        return;
    INF << "[ModelLocker] Unlocking: " << name.c_str() << std::endl;
    _locks.erase(found);
}

const ModelLocker::Lock *ModelLocker::find(idstring name) const
{
    const auto found = _locks.find(name);
    return found != _locks.end() ? found->second.get() : nullptr;
}

} // namespace vko
