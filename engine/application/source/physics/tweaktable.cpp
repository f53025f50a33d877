/*
 * Stores physics tweaks in two steps: a hash map by parameter, then inside one node the entry for
 * every level and a small map of named levels. Lookups return pointers into the table and add no
 * nodes, while the setters create the node they need. The empty level picks the entry for every
 * level in lookups and setters alike, and set() leaves a pair's first value to set_all().
 */
#include "physics/tweaktable.h"

#include "veskox/utility/error.h"

namespace vko {

namespace {

const PhysicsTweak *find_in(const auto &levels, idstring level)
{
    if (level == idstring()) // no level: the entry that holds for every level
        return levels.has_every_level ? &levels.every_level : nullptr;
    return levels.named.find(level);
}

} // namespace

const PhysicsTweak *TweakTable::find(idstring level, idstring parameter) const
{
    auto levels = _by_parameter.find(parameter);
    return levels == _by_parameter.end() ? nullptr : find_in(levels->second, level);
}

const PhysicsTweak *TweakTable::find_for_level(idstring level, idstring parameter) const
{
    auto found = _by_parameter.find(parameter);
    if (found == _by_parameter.end())
        return nullptr;
    const Levels &levels = found->second;
    // With no named levels the search is skipped and the entry for every level below answers.
    if (const PhysicsTweak *own = levels.named.size() != 0 ? find_in(levels, level) : nullptr) // the level's own first
        return own;
    return levels.has_every_level ? &levels.every_level : nullptr;
}

PhysicsTweak *TweakTable::entry(Levels &levels, idstring level)
{
    return const_cast<PhysicsTweak *>(find_in(levels, level));
}

void TweakTable::set(idstring level, idstring parameter, int slot, float value)
{
    VKO_ASSERT(slot >= 0 && slot < 3, "[PhysicsSettings] tweak slot " << slot);
    Levels &levels = _by_parameter[parameter];
    // An existing entry changes in one slot: if a new pair was set to 5, it holds 5, 5, 5, and
    // setting slot 2 to 8 then leaves 5, 5, 8.
    if (PhysicsTweak *tweak = entry(levels, level))
        tweak->values[slot] = value;
    else
        set_all(level, parameter, value); // a first value fills all three slots, so an unset slot reads it too
}

void TweakTable::set_all(idstring level, idstring parameter, float value)
{
    Levels &levels = _by_parameter[parameter];
    const PhysicsTweak all{{value, value, value}};
    if (level != idstring()) {
        levels.named.set(level, all);
        return;
    }
    levels.has_every_level = true;
    levels.every_level = all;
}

size_t TweakTable::size() const
{
    size_t count = 0;
    for (const auto &[parameter, levels] : _by_parameter)
        count += levels.named.size() + (levels.has_every_level ? 1 : 0);
    return count;
}

} // namespace vko
