#include "physics/tweaktable.h"

#include "veskox/utility/error.h"

namespace vko {

const PhysicsTweak *TweakTable::find(idstring level, idstring parameter) const
{
    auto levels = _by_parameter.find(parameter);
    return levels == _by_parameter.end() ? nullptr : levels->second.find(level);
}

void TweakTable::set(idstring level, idstring parameter, int slot, float value)
{
    VKO_ASSERT(slot >= 0 && slot < 3, "[PhysicsSettings] tweak slot " << slot);
    FlatMap<idstring, PhysicsTweak> &levels = _by_parameter[parameter];
    PhysicsTweak *tweak = levels.find(level);
    if (tweak == nullptr) {
        levels.set(level, PhysicsTweak{{value, value, value}});
        return;
    }
    tweak->values[slot] = value;
}

void TweakTable::set_all(idstring level, idstring parameter, float value)
{
    _by_parameter[parameter].set(level, PhysicsTweak{{value, value, value}});
}

size_t TweakTable::size() const
{
    size_t count = 0;
    for (const auto &[parameter, levels] : _by_parameter)
        count += levels.size();
    return count;
}

} // namespace vko
