/*
 * Stores atoms in creation order beside two parallel arrays sorted by effect id, and keeps both
 * views in step. A single erase leaves the id index first, then hands over what the atom holds,
 * then destroys it; kills and predicate sweeps batch the index work in forget_dead. start_sounds
 * and grab_world fill in the sound and collision context of a caller's new atoms, which collect
 * later takes away again.
 */
#include "particlesystem/atomcontainer.h"

#include "particlesystem/effectmold.h"
#include "particlesystem/internallistener.h"
#include "particlesystem/worldslicer.h"
#include "veskox/script/interpreter.h"
#include "veskox/sound/soundinstance.h"
#include "veskox/sound/soundworld.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"

#include <algorithm>

namespace effects_tng {

namespace {

// The consistency checks of the two indexes report this source and these
// lines, as effect tools know them.
constexpr const char *SOURCE = "engine/application/source/particlesystem/particlesystem_manager";
// Raised when the effect id has no entry at all; the next one when the atom in question is not
// found among the entries.
constexpr int ID_ENTRY_LINE = 1389;
constexpr int ID_ATOM_LINE = 1393;
constexpr const char *LOOKUP_FAILURE = "Failure looking up atom that should have been added previously";

} // namespace

AtomInstance::~AtomInstance()
{
    // An atom that went through collect arrives with null pointers and empty lists, so this frees
    // only what was never handed over. Script references still held are not given back here.
    delete sound;
    for (auto &[event, instances] : internal_listeners)
        for (InternalListenerInstance *instance : instances)
            delete instance;
    if (collision_context != nullptr) {
        try {
            collision_context->release();
        } catch (const std::exception &error) { // destructors never throw
            vko::ERR << "[EffectManager] " << error.what() << std::endl;
        }
    }
}

AtomContainer::~AtomContainer()
{
    // What no release reached: the instances go with the lists; the script
    // references only the main interpreter may give back.
    for (InternalListenerInstance *instance : _listeners_to_release)
        delete instance;
    for (vko::SoundInstance *sound : _sounds_to_release)
        delete sound;
}

void AtomContainer::add(std::unique_ptr<AtomInstance> atom)
{
    // Read now because the last line moves the atom away.
    const EffectId id = atom->effect_id;
    // An equal id is appended too, which puts the new atom behind its older siblings.
    if (_ids.empty() || _ids.back() <= id) { // the usual case: the newest effect
        _ids.push_back(id);
        _id_to_atoms.push_back(atom.get());
    } else {
        // upper_bound lands behind the atoms that share the id. With ids 2, 7, 7 a new 2 goes to
        // position 1, giving 2, 2, 7, 7.
        const auto at = std::upper_bound(_ids.begin(), _ids.end(), id) - _ids.begin();
        _ids.insert(_ids.begin() + at, id);
        _id_to_atoms.insert(_id_to_atoms.begin() + at, atom.get());
    }
    _atoms.push_back(std::move(atom));
}

std::pair<size_t, size_t> AtomContainer::range_of(EffectId id) const
{
    // The binary search relies on _ids being sorted. An id without atoms gives first equal to
    // last.
    const auto [first, last] = std::equal_range(_ids.begin(), _ids.end(), id);
    return {static_cast<size_t>(first - _ids.begin()), static_cast<size_t>(last - _ids.begin())};
}

void AtomContainer::forget(const AtomInstance *atom)
{
    // Looks under the atom's present effect_id, so that must not change while the container holds
    // the atom.
    const auto [first, last] = range_of(atom->effect_id);
    if (first == last)
        vko::raise_assertion(SOURCE, ID_ENTRY_LINE, "id_it != _id_to_atoms.end()", LOOKUP_FAILURE);
    size_t at = first;
    while (at != last && _id_to_atoms[at] != atom)
        ++at;
    if (at == last)
        vko::raise_assertion(SOURCE, ID_ATOM_LINE, "a_it != id_it->second.end()", LOOKUP_FAILURE);
    _ids.erase(_ids.begin() + static_cast<std::ptrdiff_t>(at));
    _id_to_atoms.erase(_id_to_atoms.begin() + static_cast<std::ptrdiff_t>(at));
}

void AtomContainer::collect(AtomInstance &atom)
{
    if (atom.sound != nullptr)
        _sounds_to_release.push_back(atom.sound);
    // Cleared so that the atom's destructor does not delete a sound the release list now owns.
    atom.sound = nullptr;
    // Unlike the rest, the grab's reference is given back at once and not queued.
    if (atom.collision_context != nullptr)
        atom.collision_context->release();
    atom.collision_context = nullptr;
    for (const auto &[event, references] : atom.script_listeners)
        _references_to_release.insert(_references_to_release.end(), references.begin(), references.end());
    atom.script_listeners.clear();
    // Ownership moves to the release list; the clear below keeps the destructor from deleting the
    // same instances.
    for (const auto &[event, instances] : atom.internal_listeners)
        _listeners_to_release.insert(_listeners_to_release.end(), instances.begin(), instances.end());
    atom.internal_listeners.clear();
}

size_t AtomContainer::erase(size_t position)
{
    AtomInstance &atom = *_atoms.at(position);
    // Comes first because it may raise: the atom then still sits in the container with all it
    // holds.
    forget(&atom);
    collect(atom);
    _atoms.erase(_atoms.begin() + static_cast<std::ptrdiff_t>(position));
    // The next atom has moved into this position; after erasing the last one it equals the new
    // size.
    return position;
}

void AtomContainer::forget_dead()
{
    const auto by_id = [](const Dead &a, const Dead &b) { return a.id < b.id; };
    // A stable sort keeps creation order within an id, which the single pass below needs to match
    // the index.
    if (!std::is_sorted(_dead.begin(), _dead.end(), by_id)) // only after the counter wrapped
        std::stable_sort(_dead.begin(), _dead.end(), by_id);
    // With index ids 1, 1, 2, 3 and both atoms of id 1 dead, the first two entries are skipped and
    // 2 and 3 move to slots 0 and 1.
    size_t kept = 0, next = 0;
    for (size_t at = 0; at < _id_to_atoms.size(); ++at) {
        // Compares pointer values only, since the dead atoms are already destroyed.
        if (next < _dead.size() && _id_to_atoms[at] == _dead[next].atom) {
            ++next;
            continue;
        }
        _ids[kept] = _ids[at];
        _id_to_atoms[kept++] = _id_to_atoms[at];
    }
    _ids.resize(kept);
    _id_to_atoms.resize(kept);
    // A dead atom missing from the index stops next from advancing. The arrays are trimmed and the
    // scratch list emptied before that is raised.
    const bool all_found = next == _dead.size();
    _dead.clear();
    if (!all_found)
        vko::raise_assertion(SOURCE, ID_ATOM_LINE, "a_it != id_it->second.end()", LOOKUP_FAILURE);
}

void AtomContainer::clear()
{
    // Does not go through forget, so clearing works even when the two indexes disagree.
    for (const std::unique_ptr<AtomInstance> &atom : _atoms)
        collect(*atom);
    _ids.clear();
    _id_to_atoms.clear();
    _atoms.clear(); // at once: erasing one by one from the front would shift the rest each time
}

void AtomContainer::kill(EffectId id)
{
    // Spares the pass over the whole container for an id without atoms.
    const auto [first, last] = range_of(id);
    if (first != last)
        erase_if([id](const AtomInstance &atom) { return atom.effect_id == id; });
}

AtomInstance *AtomContainer::find(EffectId id, vko::idstring atom_name) const
{
    const auto [first, last] = range_of(id);
    for (size_t at = first; at != last; ++at) {
        // An atom without a mold has no name and is passed over.
        if (_id_to_atoms[at]->mold != nullptr && _id_to_atoms[at]->mold->name == atom_name)
            return _id_to_atoms[at];
    }
    return nullptr;
}

std::span<AtomInstance *const> AtomContainer::atoms_of(EffectId id) const
{
    const auto [first, last] = range_of(id);
    // Points into the index itself, so it holds only until the next add or erase.
    return {_id_to_atoms.data() + first, last - first};
}

void AtomContainer::register_listener(EffectId id, vko::idstring atom_name, vko::idstring event, int32_t reference)
{
    if (AtomInstance *atom = find(id, atom_name))
        atom->script_listeners[event].push_back(reference);
    else
        _references_to_release.push_back(reference); // nobody will call it: given back, not leaked
}

void AtomContainer::release_pending()
{
    if (!_references_to_release.empty()) {
        // Without an interpreter the references are dropped from the list with no unref.
        if (vko::LuaInterpreter *interpreter = vko::LuaInterpreter::current())
            for (int32_t reference : _references_to_release)
                interpreter->unref(reference);
        _references_to_release.clear();
    }
    for (InternalListenerInstance *instance : _listeners_to_release)
        delete instance;
    _listeners_to_release.clear();
    for (vko::SoundInstance *sound : _sounds_to_release)
        delete sound;
    _sounds_to_release.clear();
}

void AtomContainer::start_sounds(std::vector<AtomInstance *> &atoms, vko::SoundWorld *world)
{
    static const vko::idstring none;
    for (AtomInstance *atom : atoms) {
        // The atoms listed must have a mold, unlike those find walks over.
        const AtomMold &mold = *atom->mold;
        // A second call for the same atom keeps the sound it has. Without a world nothing is made,
        // but the list is emptied all the same.
        if (world == nullptr || atom->sound != nullptr)
            continue;
        vko::SoundInstance *sound = mold.soundbank == none ? world->make(mold.cue)
                                                           : world->make_bank(mold.soundbank, mold.cue);
        atom->sound = sound;
        if (sound == nullptr)
            continue;
        const EffectTransform &block = atom->spawn_block;
        vko::Matrix4 transform = block.rotation;
        transform.set_translation({block.position[0], block.position[1], block.position[2]});
        sound->set_transform(transform);
        sound->set_ambient(mold.ambient ? 1 : 0);
        if (block.velocity[0] != 0.0f || block.velocity[1] != 0.0f || block.velocity[2] != 0.0f)
            sound->set_velocity({block.velocity[0], block.velocity[1], block.velocity[2]});
        // Started last, once its place, ambient flag and velocity are set.
        sound->start(0.0f, 1.0f, 0.0f);
    }
    atoms.clear();
}

void AtomContainer::grab_world(std::vector<AtomInstance *> &atoms, WorldSlicer &slicer)
{
    for (AtomInstance *atom : atoms) {
        const AtomMold &mold = *atom->mold;
        const EffectTransform &block = atom->spawn_block;
        Vec4 offset = mold.grab_pos;
        if (mold.grab_relative) { // turned with the atom: offset x rows 0 to 2
            // An offset of (10, 0, 0) under a rotation whose row 0 is (0, 1, 0) becomes (0, 10,
            // 0).
            const vko::Vector3 turned = block.rotation.transform_vector({offset[0], offset[1], offset[2]});
            offset = {turned.x, turned.y, turned.z, offset[3]};
        }
        Vec4 low, high;
        for (int lane = 0; lane < 4; ++lane) {
            const float centre = block.position[lane] + offset[lane];
            // The radius widens the first three lanes; in the fourth, low and high stay equal.
            const float reach = lane < 3 ? mold.grab_radius : 0.0f;
            low[lane] = centre - reach;
            high[lane] = centre + reach;
        }
        // Gives back an earlier grab, whose reference would be lost when the pointer is
        // overwritten.
        if (atom->collision_context != nullptr)
            atom->collision_context->release();
        atom->collision_context = slicer.grab(low, high, mold.grab_backfacing);
    }
    atoms.clear();
}

} // namespace effects_tng
