#pragma once

// The atoms of one particle system: owned in creation order and indexed by
// effect id, an id having an entry exactly while it has an atom. Changed
// only by the thread that simulates the system.
//
// An erase may run on the effects thread, where script references,
// listener instances and sounds must not be given back: they wait in three
// release lists until release_pending, on the main thread, after the
// triggered events that may name them have been dispatched.

#include "particlesystem/atominstance.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace vko {
class SoundWorld;
}

namespace effects_tng {

class WorldSlicer;

class AtomContainer {
public:
    AtomContainer() = default;
    // The system empties the container first; what still waits in the
    // release lists goes with them, but for the script references.
    ~AtomContainer();
    AtomContainer(const AtomContainer &) = delete;
    AtomContainer &operator=(const AtomContainer &) = delete;

    void add(std::unique_ptr<AtomInstance> atom);
    // Destroys the atom at the position; answers the position of the one
    // that followed it. Raises when the two indexes disagree.
    size_t erase(size_t position);
    // Erases, in one pass keeping the order of the rest, every atom the
    // predicate picks: what a simulation does with the atoms that died.
    template <class Dead> void erase_if(Dead dead)
    {
        _dead.clear();
        size_t kept = 0;
        for (size_t at = 0; at < _atoms.size(); ++at) {
            std::unique_ptr<AtomInstance> &atom = _atoms[at];
            if (dead(static_cast<const AtomInstance &>(*atom))) {
                _dead.push_back({atom->effect_id, atom.get()});
                collect(*atom);
                atom.reset(); // each atom touched once: the id index is swept from the list
            } else {
                if (kept != at)
                    _atoms[kept] = std::move(atom);
                ++kept;
            }
        }
        _atoms.resize(kept);
        if (!_dead.empty())
            forget_dead();
    }
    // Every atom, front to back.
    void clear();
    // Every atom of the id, at once; nothing for an id without atoms.
    void kill(EffectId id);
    // The first atom of the id whose mold has the name; null for none.
    AtomInstance *find(EffectId id, vko::idstring atom_name) const;
    // In creation order; empty for an id without atoms.
    std::span<AtomInstance *const> atoms_of(EffectId id) const;
    // Appends the registry reference to the script listeners of the event
    // in find(id, atom_name); without such an atom the reference goes to
    // the release list instead of leaking.
    void register_listener(EffectId id, vko::idstring atom_name, vko::idstring event, int32_t reference);
    // Main thread: gives back every collected registry reference to the
    // main interpreter (when there is one), deletes the collected listener
    // instances and sounds.
    void release_pending();

    // Main thread, the system idle: makes the sounds of the atoms whose
    // molds name a cue (none when the world makes none), then empties the
    // list.
    static void start_sounds(std::vector<AtomInstance *> &atoms, vko::SoundWorld *world);
    // The same moment: each atom's grab of world collision around it, then
    // empties the list.
    static void grab_world(std::vector<AtomInstance *> &atoms, WorldSlicer &slicer);

    const std::vector<std::unique_ptr<AtomInstance>> &atoms() const { return _atoms; }
    // What waits for release_pending.
    const std::vector<vko::SoundInstance *> &sounds_to_release() const { return _sounds_to_release; }
    const std::vector<int32_t> &references_to_release() const { return _references_to_release; }
    const std::vector<InternalListenerInstance *> &listeners_to_release() const { return _listeners_to_release; }

private:
    // Takes the atom out of the id index.
    void forget(const AtomInstance *atom);
    // Moves what the atom holds to the release lists.
    void collect(AtomInstance &atom);
    // Takes the atoms of the dead list out of the id index in one merge:
    // the list, in creation order and then ordered by id, is a
    // subsequence of the index, so no destroyed atom is read.
    void forget_dead();

    // The half-open range [first, last) of the id in the two arrays below.
    std::pair<size_t, size_t> range_of(EffectId id) const;

    std::vector<std::unique_ptr<AtomInstance>> _atoms;
    // The atoms by id: one entry per atom in two arrays kept in step,
    // ordered by id and, within an id, by creation. Sorted arrays rather
    // than a map of arrays, since ids grow with each spawn (an add is an
    // append) and a pass's dead go in one sweep, no node freed per effect.
    std::vector<EffectId> _ids;
    std::vector<AtomInstance *> _id_to_atoms;
    std::vector<vko::SoundInstance *> _sounds_to_release;
    std::vector<int32_t> _references_to_release;
    std::vector<InternalListenerInstance *> _listeners_to_release;
    struct Dead {
        EffectId id;
        const AtomInstance *atom;
    };
    std::vector<Dead> _dead; // a sweep's scratch, kept for its capacity
};

} // namespace effects_tng
