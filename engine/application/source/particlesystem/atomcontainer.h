#pragma once

// The atoms of one particle system: owned in creation order and indexed by
// effect id, an id having an entry exactly while it has an atom. Changed
// only by the thread that simulates the system.

#include "particlesystem/atominstance.h"

#include <cstddef>
#include <map>
#include <memory>
#include <vector>

namespace effects_tng {

class AtomContainer {
public:
    AtomContainer() = default;
    ~AtomContainer();
    AtomContainer(const AtomContainer &) = delete;
    AtomContainer &operator=(const AtomContainer &) = delete;

    void add(std::unique_ptr<AtomInstance> atom);
    // Destroys the atom at the position; answers the position of the one
    // that followed it. Raises when the two indexes disagree.
    size_t erase(size_t position);
    // Every atom, front to back.
    void clear();
    // Releases, on the main thread, what erased atoms left behind.
    void release_pending() {}

    const std::vector<std::unique_ptr<AtomInstance>> &atoms() const { return _atoms; }
    // Null for an id without atoms.
    const std::vector<AtomInstance *> *atoms_of(EffectId id) const;

private:
    // Takes the atom out of the id index.
    void forget(const AtomInstance *atom);

    std::vector<std::unique_ptr<AtomInstance>> _atoms;
    std::map<EffectId, std::vector<AtomInstance *>> _id_to_atoms;
};

} // namespace effects_tng
