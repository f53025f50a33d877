#include "particlesystem/atomcontainer.h"

#include "veskox/utility/error.h"

#include <algorithm>

namespace effects_tng {

namespace {

// The consistency checks of the two indexes report this source and these
// lines, as effect tools know them.
constexpr const char *SOURCE = "engine/application/source/particlesystem/particlesystem_manager";
constexpr int ID_ENTRY_LINE = 1389;
constexpr int ID_ATOM_LINE = 1393;
constexpr const char *LOOKUP_FAILURE = "Failure looking up atom that should have been added previously";

} // namespace

AtomContainer::~AtomContainer() = default;

void AtomContainer::add(std::unique_ptr<AtomInstance> atom)
{
    _id_to_atoms[atom->effect_id].push_back(atom.get());
    _atoms.push_back(std::move(atom));
}

void AtomContainer::forget(const AtomInstance *atom)
{
    const auto id_it = _id_to_atoms.find(atom->effect_id);
    if (id_it == _id_to_atoms.end())
        vko::raise_assertion(SOURCE, ID_ENTRY_LINE, "id_it != _id_to_atoms.end()", LOOKUP_FAILURE);
    const auto a_it = std::find(id_it->second.begin(), id_it->second.end(), atom);
    if (a_it == id_it->second.end())
        vko::raise_assertion(SOURCE, ID_ATOM_LINE, "a_it != id_it->second.end()", LOOKUP_FAILURE);
    id_it->second.erase(a_it);
    if (id_it->second.empty())
        _id_to_atoms.erase(id_it);
}

size_t AtomContainer::erase(size_t position)
{
    forget(_atoms.at(position).get());
    _atoms.erase(_atoms.begin() + static_cast<std::ptrdiff_t>(position));
    return position;
}

void AtomContainer::clear()
{
    for (const std::unique_ptr<AtomInstance> &atom : _atoms)
        forget(atom.get());
    _atoms.clear(); // at once: erasing one by one from the front would shift the rest each time
}

const std::vector<AtomInstance *> *AtomContainer::atoms_of(EffectId id) const
{
    const auto found = _id_to_atoms.find(id);
    return found != _id_to_atoms.end() ? &found->second : nullptr;
}

} // namespace effects_tng
