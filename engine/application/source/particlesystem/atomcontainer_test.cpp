// The atom container over hand-made atoms: kills, the id index, listener
// registration, what an erase leaves for the main thread and its release,
// the sounds and world grabs of new atoms.

#include "particlesystem/atomcontainer.h"

#include "openal/emptyworld.h"
#include "particlesystem/effectmold.h"
#include "particlesystem/internallistener.h"
#include "particlesystem/worldslicer.h"
#include "tests/support/errortext.h"
#include "tests/support/scripttesting.h"
#include "veskox/script/interpreter.h"
#include "veskox/script/scripthost.h"
#include "veskox/sound/soundinstance.h"
#include "veskox/utility/error.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

extern "C" {
#include "lauxlib.h"
#include "lua.h"
}

namespace {

using effects_tng::AtomContainer;
using effects_tng::AtomInstance;
using effects_tng::AtomMold;
using effects_tng::EffectId;
using vko::idstring;

// Counts the instances of a kind that are destroyed.
struct Deaths {
    int listeners = 0;
    int sounds = 0;
};

// Keeps a reference to the tally, so the Deaths must outlive the listener, including one that
// still waits in a release list.
class CountedListener : public effects_tng::InternalListenerInstance {
public:
    explicit CountedListener(Deaths &deaths) : _deaths(deaths) {}
    ~CountedListener() override { ++_deaths.listeners; }
    void handle_event(const effects_tng::ParticleEvent &) override {}

private:
    Deaths &_deaths;
};

// A sound that records what it is told.
class RecordingSound : public vko::SoundInstance {
public:
    // The tally may be null, as for the sounds that the recording world makes.
    explicit RecordingSound(Deaths *deaths) : _deaths(deaths) {}
    ~RecordingSound() override
    {
        if (_deaths != nullptr)
            ++_deaths->sounds;
    }
    // Row 3 holds the translation; row 1 stands in for the rotation, enough to see that it was
    // passed on.
    void set_transform(const vko::Matrix4 &m) override { calls.push_back("transform " + row_text(m, 1) + row_text(m, 3)); }
    void set_ambient(uint8_t ambient) override { calls.push_back("ambient " + std::to_string(ambient)); }
    void set_velocity(const vko::Vector3 &v) override
    {
        calls.push_back("velocity " + std::to_string(int(v.x)) + " " + std::to_string(int(v.y)) + " " +
                        std::to_string(int(v.z)));
    }
    void start(float a, float b, float c) override
    {
        calls.push_back("start " + std::to_string(int(a)) + " " + std::to_string(int(b)) + " " + std::to_string(int(c)));
    }

    std::vector<std::string> calls;

private:
    static std::string row_text(const vko::Matrix4 &m, int row)
    {
        // int() cuts off fractions, so the tests use whole numbers.
        return "(" + std::to_string(int(m.m[row][0])) + " " + std::to_string(int(m.m[row][1])) + " " +
               std::to_string(int(m.m[row][2])) + ")";
    }
    Deaths *_deaths;
};

// The empty world, but making recording sounds and noting each request.
class RecordingSoundWorld : public openal::EmptyWorld {
public:
    RecordingSoundWorld() : EmptyWorld(nullptr) {}
    // Hands out an owning pointer: the atom holds it, and release_pending deletes it in the end.
    vko::SoundInstance *make(idstring cue) override
    {
        requests.push_back("make " + cue.s());
        return new RecordingSound(nullptr);
    }
    vko::SoundInstance *make_bank(idstring bank, idstring cue) override
    {
        requests.push_back("make_bank " + bank.s() + " " + cue.s());
        return new RecordingSound(nullptr);
    }
    std::vector<std::string> requests;
};

// A mold holds its operators' arena: it is made in place, never moved.
struct NamedMold : AtomMold {
    explicit NamedMold(const char *n) { name = idstring(n); }
};

class AtomContainers : public vko::testing::ScriptTest {
protected:
    AtomInstance &add(EffectId id, const AtomMold *mold)
    {
        auto atom = std::make_unique<AtomInstance>(id, mold);
        // Taken before the move. The atom stays at its heap address when the container shifts its
        // pointers, so the reference is good until that atom is erased.
        AtomInstance &added = *atom;
        atoms.add(std::move(atom));
        return added;
    }
    // Reads the owning list and not the id index, so it shows creation order.
    std::vector<EffectId> ids() const
    {
        std::vector<EffectId> result;
        for (const auto &atom : atoms.atoms())
            result.push_back(atom->effect_id);
        return result;
    }

    // Declared before the container and so destroyed after it, since the atoms point at this mold.
    NamedMold mold{"a"};
    AtomContainer atoms;
};

TEST_F(AtomContainers, KillsEraseEveryAtomOfTheirIdAndNothingElse)
{
    // Each case starts from atoms 1, 2, 1, 3, and left is what remains in creation order.
    struct Case {
        const char *name;
        EffectId killed;
        std::vector<EffectId> left;
    } cases[] = {
        {"an id without atoms", 5, {1, 2, 1, 3}},
        {"no effect", effects_tng::NO_EFFECT, {1, 2, 1, 3}},
        {"two atoms apart", 1, {2, 3}},
        {"the last", 3, {1, 2, 1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Drops what the previous case left, so each begins with the same four atoms.
        atoms.clear();
        // The second 1 comes after a 2, so it takes the inserting path of add and the index reads
        // 1, 1, 2, 3.
        for (EffectId id : {1, 2, 1, 3})
            add(id, &mold);
        atoms.kill(c.killed);
        EXPECT_EQ(ids(), c.left);
        // Checks the id index as well, since ids() sees only the owning list.
        EXPECT_TRUE(atoms.atoms_of(c.killed).empty());
        for (EffectId id : c.left)
            EXPECT_FALSE(atoms.atoms_of(id).empty()) << id;
    }
}

TEST_F(AtomContainers, TheIdIndexKeepsCreationOrderWithinAnIdWhateverTheIdsOrder)
{
    AtomInstance &a = add(7, &mold);
    AtomInstance &b = add(2, &mold); // an id below the newest: a counter that wrapped
    AtomInstance &c = add(7, &mold);
    AtomInstance &d = add(2, &mold);
    // The index now holds b, d, a, c under ids 2, 2, 7, 7, while the owning list still runs a, b,
    // c, d.
    ASSERT_EQ(atoms.atoms_of(7).size(), 2u);
    EXPECT_EQ(atoms.atoms_of(7)[0], &a);
    EXPECT_EQ(atoms.atoms_of(7)[1], &c);
    EXPECT_EQ(atoms.atoms_of(2)[0], &b);
    EXPECT_EQ(atoms.atoms_of(2)[1], &d);
    // Removes a; the answer 0 is now the position of b.
    EXPECT_EQ(atoms.erase(0), 0u);
    ASSERT_EQ(atoms.atoms_of(7).size(), 1u);
    EXPECT_EQ(atoms.atoms_of(7)[0], &c);
    // The list is b, c, d at this point, so position 1 is c, the last atom of id 7.
    atoms.erase(1);
    EXPECT_TRUE(atoms.atoms_of(7).empty()) << "the last atom of an id takes its entry";
    EXPECT_EQ(ids(), (std::vector<EffectId>{2, 2}));
    EXPECT_EQ(atoms.find(2, idstring("a")), &b);
}

TEST_F(AtomContainers, ASweepErasesThePickedAtomsKeepingTheOthersInOrder)
{
    // Covers a sweep that picks nothing, one with gaps, one that empties the container and one
    // that moves each survivor by one place.
    struct Case {
        const char *name;
        std::vector<EffectId> dead;
        std::vector<EffectId> left;
    } cases[] = {
        {"none", {}, {1, 2, 3, 4, 5, 6}},
        {"every other", {2, 4, 6}, {1, 3, 5}},
        {"all", {1, 2, 3, 4, 5, 6}, {}},
        {"the first", {1}, {2, 3, 4, 5, 6}},
    };
    Deaths deaths;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The order matters: clear queues the survivors of the last case, release_pending destroys
        // them, and only then is the tally reset. Reset earlier, it would count their deaths in
        // this case.
        atoms.clear();
        atoms.release_pending();
        deaths = {};
        // One listener for each atom, so the length of the release list equals the number of atoms
        // swept.
        for (EffectId id = 1; id <= 6; ++id)
            add(id, &mold).internal_listeners[idstring("e")].push_back(new CountedListener(deaths));
        atoms.erase_if([&c](const AtomInstance &atom) {
            return std::find(c.dead.begin(), c.dead.end(), atom.effect_id) != c.dead.end();
        });
        EXPECT_EQ(ids(), c.left);
        // An id must have index entries exactly when its atom survived.
        for (EffectId id = 1; id <= 6; ++id)
            EXPECT_EQ(atoms.atoms_of(id).empty(), std::count(c.left.begin(), c.left.end(), id) == 0) << id;
        EXPECT_EQ(atoms.listeners_to_release().size(), c.dead.size());
        EXPECT_EQ(deaths.listeners, 0) << "only released on the main thread";
    }
    atoms.clear();
    atoms.release_pending();
    // The last case left one listener waiting from the sweep, and clear adds the five survivors'
    // listeners, which makes six.
    EXPECT_EQ(deaths.listeners, 6);
}

TEST_F(AtomContainers, AnEraseLeavesWhatTheAtomHeldForTheRelease)
{
    Deaths deaths;
    effects_tng::WorldSlicer slicer;
    // The size of the box plays no part here; the test follows the reference count.
    const effects_tng::Vec4 zero{0, 0, 0, 0};
    AtomInstance &atom = add(4, &mold);
    atom.sound = new RecordingSound(&deaths);
    atom.collision_context = slicer.grab(zero, zero, false);
    // Made-up numbers, not real registry references: this test makes no script host that could be
    // asked to unref them.
    atom.script_listeners[idstring("e")] = {11, 12};
    atom.script_listeners[idstring("f")] = {13};
    atom.internal_listeners[idstring("e")] = {new CountedListener(deaths), new CountedListener(deaths)};
    // Kept apart because the erase destroys the atom. The slicer holds the context itself, so its
    // count can still be read at 0.
    effects_tng::CollisionContext *grab = atom.collision_context;
    ASSERT_EQ(grab->refcount(), 1);
    add(5, &mold);

    atoms.erase(0);
    EXPECT_EQ(grab->refcount(), 0) << "the grab's reference is given back at once";
    EXPECT_EQ(atoms.sounds_to_release().size(), 1u);
    EXPECT_EQ(atoms.listeners_to_release().size(), 2u);
    // Sorted in a copy, so the check does not depend on the order in which the atom's events are
    // walked.
    std::vector<int32_t> references = atoms.references_to_release();
    std::sort(references.begin(), references.end());
    EXPECT_EQ(references, (std::vector<int32_t>{11, 12, 13}));
    EXPECT_EQ(deaths.sounds, 0);
    EXPECT_EQ(deaths.listeners, 0);
    // The release only lowered the count; it is age that removes a grab whose count is 0.
    slicer.age(0.0f);
    EXPECT_EQ(slicer.grabs(), 0u) << "a grab nobody holds is freed";

    atoms.release_pending(); // no interpreter here: the references are only forgotten
    EXPECT_EQ(deaths.sounds, 1);
    EXPECT_EQ(deaths.listeners, 2);
    EXPECT_TRUE(atoms.sounds_to_release().empty());
    EXPECT_TRUE(atoms.listeners_to_release().empty());
    EXPECT_TRUE(atoms.references_to_release().empty());
    // The other atom stays through both the erase and the release.
    EXPECT_EQ(ids(), std::vector<EffectId>{5});
}

TEST_F(AtomContainers, AGrabReleasedOnceTooOftenRaises)
{
    effects_tng::WorldSlicer slicer;
    effects_tng::CollisionContext *grab = slicer.grab({0, 0, 0, 0}, {1, 1, 1, 0}, true);
    // A grab starts with one reference, so this brings it to 0 and the next release falls below
    // the limit.
    grab->release();
    // rfind from position 0 tests for a prefix, which leaves the rest of the message open.
    EXPECT_EQ(vko::testing::message_of<vko::ErrorWithCStack>([&] { grab->release(); })
                  .rfind("engine/application/source/particlesystem/worldslicer:130 _refcount >= 0", 0),
              0u);
}

TEST_F(AtomContainers, ListenersReachTheFirstAtomOfTheNameAndAnUnmatchedOneIsGivenBack)
{
    // Supplies the main interpreter, without which release_pending would drop the references and
    // the registry checks below would fail.
    vko::ScriptHost host(vko::ScriptHost::Settings{});
    host.start_program([](vko::LuaInterpreter &) {});
    lua_State *L = host.main().state();
    const NamedMold other{"b"};
    AtomInstance &first = add(4, &mold);
    AtomInstance &second = add(4, &mold);
    AtomInstance &b = add(4, &other);
    // luaL_ref pops the value and stores it in the registry, so a boolean found there later shows
    // that the reference is still held.
    lua_pushboolean(L, 1);
    const int32_t kept = luaL_ref(L, LUA_REGISTRYINDEX);
    lua_pushboolean(L, 1);
    const int32_t unmatched = luaL_ref(L, LUA_REGISTRYINDEX);

    // Two atoms of id 4 bear this name; only the one created first gets the listener.
    atoms.register_listener(4, idstring("a"), idstring("hit"), kept);
    // The id exists but no mold of its atoms is called c, so the reference goes straight to the
    // release list.
    atoms.register_listener(4, idstring("c"), idstring("hit"), unmatched);
    EXPECT_EQ(first.script_listeners[idstring("hit")], std::vector<int32_t>{kept});
    EXPECT_TRUE(second.script_listeners.empty());
    EXPECT_TRUE(b.script_listeners.empty());
    EXPECT_EQ(atoms.references_to_release(), std::vector<int32_t>{unmatched});
    lua_rawgeti(L, LUA_REGISTRYINDEX, unmatched);
    EXPECT_EQ(lua_type(L, -1), LUA_TBOOLEAN) << "held until the release";
    lua_pop(L, 1);

    atoms.release_pending();
    lua_rawgeti(L, LUA_REGISTRYINDEX, unmatched);
    // luaL_unref reuses a freed slot for its list of free references, so the slot need not be nil;
    // it is enough that the boolean is gone.
    EXPECT_NE(lua_type(L, -1), LUA_TBOOLEAN) << "given back to the registry";
    lua_pop(L, 1);
    lua_rawgeti(L, LUA_REGISTRYINDEX, kept);
    EXPECT_EQ(lua_type(L, -1), LUA_TBOOLEAN);
    lua_pop(L, 1);
    lua_pushboolean(L, 1);
    const int32_t of_no_atom = luaL_ref(L, LUA_REGISTRYINDEX);
    atoms.register_listener(9, idstring("a"), idstring("hit"), of_no_atom); // no atom of the id
    EXPECT_EQ(atoms.references_to_release(), std::vector<int32_t>{of_no_atom});
    atoms.clear();
    // The unmatched reference was already waiting, and clear appends the one the first atom held,
    // hence this order.
    EXPECT_EQ(atoms.references_to_release(), (std::vector<int32_t>{of_no_atom, kept}));
    // Done while the host is alive: the container belongs to the fixture and outlives it, and
    // afterwards no interpreter would take the references.
    atoms.release_pending();
}

TEST_F(AtomContainers, NewAtomsMakeTheirSoundsFromTheBankOrTheCueAndStartThem)
{
    RecordingSoundWorld world;
    NamedMold cue_only{"c"};
    cue_only.cue = idstring("crackle");
    NamedMold banked{"d"};
    banked.soundbank = idstring("fire");
    banked.cue = idstring("roar");
    banked.ambient = true;
    AtomInstance &still = add(1, &cue_only);
    still.spawn_block.position = {5, 6, 7, 0};
    AtomInstance &moving = add(2, &banked);
    moving.spawn_block.position = {1, 2, 3, 0};
    moving.spawn_block.velocity = {0, 0, 9, 0};
    // Differs from the identity's row (0, 1, 0), so the recorded transform shows that the rotation
    // reaches the sound.
    moving.spawn_block.rotation.set_row(1, {0, 0, 1});
    std::vector<AtomInstance *> fresh{&still, &moving};

    AtomContainer::start_sounds(fresh, &world);
    EXPECT_TRUE(fresh.empty());
    // A mold with a soundbank asks for bank and cue, one without for the cue alone, in the order
    // of the list.
    EXPECT_EQ(world.requests, (std::vector<std::string>{"make crackle", "make_bank fire roar"}));
    ASSERT_NE(still.sound, nullptr);
    ASSERT_NE(moving.sound, nullptr);
    // Row 1 is still the identity's, and row 3 is the spawn position.
    EXPECT_EQ(static_cast<RecordingSound *>(still.sound)->calls,
              (std::vector<std::string>{"transform (0 1 0)(5 6 7)", "ambient 0", "start 0 1 0"}))
        << "no velocity for a still atom";
    EXPECT_EQ(static_cast<RecordingSound *>(moving.sound)->calls,
              (std::vector<std::string>{"transform (0 0 1)(1 2 3)", "ambient 1", "velocity 0 0 9", "start 0 1 0"}));

    AtomInstance &silent = add(3, &cue_only);
    fresh = {&silent};
    // A null world is allowed and leaves the atom without a sound.
    AtomContainer::start_sounds(fresh, nullptr);
    EXPECT_EQ(silent.sound, nullptr);
    openal::EmptyWorld empty(nullptr);
    fresh = {&silent};
    AtomContainer::start_sounds(fresh, &empty);
    EXPECT_EQ(silent.sound, nullptr) << "the server's world makes none";
    // The atoms point at molds local to this test, so they have to leave the fixture's container
    // before it returns.
    atoms.clear();
    atoms.release_pending();
}

TEST_F(AtomContainers, GrabsCentreOnTheAtomWithAnOffsetTurnedOnlyWhenRelative)
{
    effects_tng::WorldSlicer slicer;
    // The atom stands at (100, 10, 0) with offset (10, 0, 0) and radius 5. Unturned, the centre is
    // (110, 10, 0) and x runs from 105 to 115. Turned, the offset is (0, 10, 0), the centre (100,
    // 20, 0) and y runs from 15 to 25.
    struct Case {
        const char *name;
        bool relative;
        effects_tng::Vec4 low, high;
    } cases[] = {
        {"relative", true, {95, 15, -5, 0}, {105, 25, 5, 0}},
        {"world", false, {105, 5, -5, 0}, {115, 15, 5, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        NamedMold grabbing{"g"};
        grabbing.grab_pos = {10, 0, 0, 0};
        grabbing.grab_relative = c.relative;
        grabbing.grab_radius = 5;
        // Follows the relative flag merely so that both values are seen to reach the grab.
        grabbing.grab_backfacing = c.relative;
        AtomInstance &atom = add(1, &grabbing);
        atom.spawn_block.position = {100, 10, 0, 0};
        atom.spawn_block.rotation.set_row(0, {0, 1, 0}); // a quarter turn about z
        atom.spawn_block.rotation.set_row(1, {-1, 0, 0});
        std::vector<AtomInstance *> fresh{&atom};
        AtomContainer::grab_world(fresh, slicer);
        EXPECT_TRUE(fresh.empty());
        ASSERT_NE(atom.collision_context, nullptr);
        EXPECT_EQ(atom.collision_context->box_min(), c.low);
        EXPECT_EQ(atom.collision_context->box_max(), c.high);
        EXPECT_EQ(atom.collision_context->backfacing(), c.relative);
        EXPECT_EQ(atom.collision_context->refcount(), 1);
        // The mold lives for one round only, so its atom must go first. This also gives back the
        // grab, which lets the age below free both.
        atoms.clear();
    }
    slicer.age(0.0f);
    EXPECT_EQ(slicer.grabs(), 0u);
}

TEST_F(AtomContainers, DisagreeingIndexesRaiseTheLookupFailures)
{
    AtomInstance &atom = add(4, &mold);
    // The index still files the atom under 4, so a search for 6 finds no entry and the first of
    // the two checks raises.
    atom.effect_id = 6; // no longer where the index has it
    EXPECT_EQ(vko::testing::message_of<vko::ErrorWithCStack>([&] { atoms.erase(0); }),
              "engine/application/source/particlesystem/particlesystem_manager:1389 id_it != _id_to_atoms.end() "
              "Failure looking up atom that should have been added previously");
    // Now 6 has an entry, but it belongs to this new atom, so the same erase passes the first
    // check and fails the second. The atom at position 0 is still there because the earlier erase
    // raised before removing it.
    add(6, &mold);
    EXPECT_EQ(vko::testing::message_of<vko::ErrorWithCStack>([&] { atoms.erase(0); }),
              "engine/application/source/particlesystem/particlesystem_manager:1393 a_it != id_it->second.end() "
              "Failure looking up atom that should have been added previously");
    // Brings the atom back in line with its index entry before the container is emptied.
    atom.effect_id = 4;
    atoms.clear();
}

} // namespace
