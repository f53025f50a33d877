// A particle system's ids, its atoms by mold and id, the command lists and
// the freeze scopes, without a manager's thread.

#include "particlesystem/particlesystem.h"

#include "particlesystem/effectmanager.h"
#include "particlesystem/effectmold.h"
#include "tests/support/errortext.h"
#include "veskox/utility/error.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <utility>
#include <vector>

namespace {

using effects_tng::AtomInstance;
using effects_tng::AtomMold;
using effects_tng::Command;
using effects_tng::EffectId;
using effects_tng::ParticleSystem;
using vko::testing::message_of;

// The colon joins the source to the number, the condition and the text that each expected string
// adds.
constexpr const char *MANAGER = "engine/application/source/particlesystem/particlesystem_manager:";

void add_atom(ParticleSystem &system, EffectId id, const AtomMold *mold)
{
    system.atoms().add(std::make_unique<AtomInstance>(id, mold));
}

// Read from the atom list itself, so that a changed order shows as well as a missing atom.
std::vector<EffectId> ids_in_order(const ParticleSystem &system)
{
    std::vector<EffectId> ids;
    for (const auto &atom : system.atoms().atoms())
        ids.push_back(atom->effect_id);
    return ids;
}

TEST(ParticleSystem, ATagPerIndexAndNoThirdSystem)
{
    struct Case {
        bool threaded;
        int32_t index;
        uint32_t tag;
        const char *error;
    } cases[] = {
        {true, 0, 0u, nullptr},
        {false, 1, 0x00800000u, nullptr},
        {false, 2, 0u, "set_index < pow(2.0, ID_BITS) Cannot have more effect sets than 2"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.index);
        if (c.error) {
            EXPECT_EQ(message_of<vko::ErrorWithCStack>([&] { ParticleSystem(c.threaded, c.index); }),
                      std::string(MANAGER) + "577 " + c.error);
            continue;
        }
        const ParticleSystem system(c.threaded, c.index);
        EXPECT_EQ(system.threaded(), c.threaded);
        EXPECT_EQ(system.tag(), c.tag);
        EXPECT_EQ(system.next_counter(), 0u);
        // The highest counter under the tag still belongs here: 0x00FFFFFF for index 1.
        EXPECT_TRUE(system.owns(static_cast<EffectId>(c.tag | 0x7FFFFFu)));
        // Flipping bit 23 gives the other system's tag with counter 0.
        EXPECT_FALSE(system.owns(static_cast<EffectId>(c.tag ^ 0x00800000u)));
        EXPECT_FALSE(system.owns(effects_tng::NO_EFFECT));
    }
}

TEST(ParticleSystem, RemovingTheAtomsOfMoldsKeepsTheOthersInOrder)
{
    const AtomMold a, b, c; // told apart by their addresses
    struct Case {
        const char *name;
        std::vector<const AtomMold *> molds;
        std::vector<EffectId> left;
    } cases[] = {
        {"none", {}, {1, 2, 3, 4, 5}},
        {"one mold", {&a}, {2, 3, 5}},
        {"neighbours of one mold", {&b}, {1, 4, 5}},
        {"two molds", {&a, &c}, {2, 3}},
        {"a mold named twice", {&c, &c}, {1, 2, 3, 4}},
        {"all", {&a, &b, &c}, {}},
    };
    // Each case starts from a fresh system holding ids 1 to 5 with molds a, b, b, a, c.
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        ParticleSystem system(true, 0);
        const std::pair<EffectId, const AtomMold *> atoms[] = {{1, &a}, {2, &b}, {3, &b}, {4, &a}, {5, &c}};
        for (const auto &[id, mold] : atoms)
            add_atom(system, id, mold);
        // For b the loop erases position 1, where atom 3 then moves up, and erases position 1
        // again; 1, 4 and 5 remain.
        system.remove_atoms_of_molds(k.molds);
        EXPECT_EQ(ids_in_order(system), k.left);
        // The lookup by id has to agree with the ordered list after the removal, for kept and
        // erased ids alike.
        for (EffectId id = 1; id <= 5; ++id) {
            const bool kept = std::count(k.left.begin(), k.left.end(), id) != 0;
            EXPECT_EQ(!system.atoms().atoms_of(id).empty(), kept) << id; // an id has an entry while it has an atom
        }
    }
}

TEST(ParticleSystem, ErasingTheLastAtomOfAnIdRemovesItsEntry)
{
    ParticleSystem system(false, 1);
    const AtomMold mold;
    // Two atoms share id 7, so its entry must survive the first erase and go with the second.
    add_atom(system, 7, &mold);
    add_atom(system, 7, &mold);
    add_atom(system, 8, &mold);
    ASSERT_EQ(system.atoms().atoms_of(7).size(), 2u);
    // Erasing the front returns 0, the place the next atom has moved to, which is what the removal
    // loop relies on.
    EXPECT_EQ(system.atoms().erase(0), 0u);
    EXPECT_EQ(system.atoms().atoms_of(7).size(), 1u);
    // The entry must now hold the second atom, not the erased one.
    EXPECT_EQ(system.atoms().atoms_of(7).front(), system.atoms().atoms()[0].get());
    system.atoms().erase(0);
    EXPECT_TRUE(system.atoms().atoms_of(7).empty());
    EXPECT_EQ(ids_in_order(system), std::vector<EffectId>{8});
}

// An id is alive from the command application after the pass that saw its
// atom, until the application after the pass that no longer does.
TEST(ParticleSystem, IdsAreAliveFromTheApplicationAfterTheirPass)
{
    effects_tng::EffectManager manager; // no thread manager in this process: no thread
    // The manager's own system is used because manager.alive is asked below and apply_commands
    // needs the manager's time step.
    ParticleSystem &system = manager.synchronous_system();
    const AtomMold mold;
    // The id carries the system's tag, so owns is true for it.
    const EffectId id = static_cast<EffectId>(system.tag() | 5u);
    add_atom(system, id, &mold);
    EXPECT_FALSE(manager.alive(id)) << "before its pass";
    system.simulate();
    EXPECT_FALSE(manager.alive(id)) << "collected, not yet published";
    EXPECT_EQ(system.alive_ids_next().count(id), 1u);
    system.apply_commands();
    EXPECT_TRUE(manager.alive(id));
    EXPECT_TRUE(system.alive_ids_next().empty());
    // Without atoms the next pass collects nothing, yet the published set only changes at the
    // following application.
    system.atoms().clear();
    system.simulate();
    EXPECT_TRUE(manager.alive(id)) << "gone from the pass, still published";
    system.apply_commands();
    EXPECT_FALSE(manager.alive(id));
}

TEST(ParticleSystem, CommandsRunInOrderAndOneThatRaisesIsDroppedAlone)
{
    ParticleSystem system(true, 0);
    const AtomMold mold;
    add_atom(system, 3, &mold);
    using effects_tng::COMMAND_POP_FREEZE_SCOPE;
    using effects_tng::COMMAND_PUSH_FREEZE_SCOPE;
    // The first pop has no scope to close and kinds 16 and -1 are not handled, so three of the
    // five raise and the two pushes remain.
    system.commands() = {Command{COMMAND_POP_FREEZE_SCOPE}, Command{16}, Command{COMMAND_PUSH_FREEZE_SCOPE},
                         Command{-1}, Command{COMMAND_PUSH_FREEZE_SCOPE}};
    effects_tng::EffectManager manager;
    // apply_commands reads the time step through the manager, which a system built alone does not
    // have.
    system.set_manager(&manager);
    system.apply_commands();
    EXPECT_TRUE(system.commands().empty());
    // The application only hands the five over; nothing has run yet.
    ASSERT_EQ(system.executing_commands().size(), 5u);
    system.execute_commands();
    EXPECT_TRUE(system.executing_commands().empty());
    ASSERT_EQ(system.freeze_scopes().size(), 2u) << "both pushes ran, after the failures";
    // The first push found atom 3 not frozen and recorded its id.
    EXPECT_EQ(system.freeze_scopes()[0], std::set<EffectId>{3});
    EXPECT_TRUE(system.freeze_scopes()[1].empty()) << "its atom was frozen already";
}

TEST(ParticleSystem, FreezeScopesThawWhatTheyFrozeAndStopAtNineteen)
{
    ParticleSystem system(true, 0);
    const AtomMold mold;
    add_atom(system, 1, &mold);
    add_atom(system, 2, &mold);
    system.atoms().atoms()[1]->frozen = 1; // frozen before the scope: it stays frozen
    system.push_freeze_scope();
    add_atom(system, 3, &mold); // after the push: not frozen by it
    EXPECT_EQ(system.freeze_scopes().back(), std::set<EffectId>{1});
    system.pop_freeze_scope();
    const auto &atoms = system.atoms().atoms();
    // Only id 1 was in the scope, so the pop thaws atom 1 and leaves the other two as they were.
    EXPECT_EQ(atoms[0]->frozen, 0);
    EXPECT_EQ(atoms[1]->frozen, 1);
    EXPECT_EQ(atoms[2]->frozen, 0);

    // The first of these takes ids 1 and 3; the others stay empty but count towards the limit all
    // the same.
    for (int i = 0; i < 19; ++i)
        system.push_freeze_scope();
    EXPECT_EQ(message_of<vko::ErrorWithCStack>([&] { system.push_freeze_scope(); }),
              std::string(MANAGER) + "1897 _freeze_scopes.size() < 20 Too many freeze scopes");
    // The refused push opened nothing, so nineteen pops close all scopes and the twentieth pop
    // raises.
    EXPECT_EQ(system.freeze_scopes().size(), 19u);
    for (int i = 0; i < 19; ++i)
        system.pop_freeze_scope();
    EXPECT_EQ(message_of<vko::ErrorWithCStack>([&] { system.pop_freeze_scope(); }),
              std::string(MANAGER) + "1910 _freeze_scopes.size() != 0 No freeze scopes to pop");
    // Called directly, the command raises to the caller; execute_commands would have caught the
    // error and kept its text.
    EXPECT_EQ(message_of<vko::ErrorWithCStack>([&] { system.execute_command(Command{16}); }),
              std::string(MANAGER) + "1718 false Unhandled item type");
}

TEST(ParticleSystem, ClearDropsWhatRunsAndKeepsTheFreezeScopes)
{
    effects_tng::EffectManager manager;
    ParticleSystem &system = manager.threaded_system();
    const AtomMold mold;
    add_atom(system, 4, &mold);
    system.push_freeze_scope();
    system.simulate();
    system.apply_commands(); // 4 published
    system.simulate();       // and collected again
    // The application hands this pop to the back list, where it waits without being executed; the
    // push queued next stays in front, so clear finds both lists filled.
    system.commands().push_back(Command{effects_tng::COMMAND_POP_FREEZE_SCOPE});
    system.apply_commands();
    system.commands().push_back(Command{effects_tng::COMMAND_PUSH_FREEZE_SCOPE});
    const int32_t buffer = system.billboard_groups().current_buffer();
    system.clear();
    EXPECT_TRUE(system.atoms().atoms().empty());
    EXPECT_TRUE(system.atoms().atoms_of(4).empty());
    EXPECT_TRUE(system.alive_ids().empty());
    EXPECT_TRUE(system.alive_ids_next().empty());
    EXPECT_TRUE(system.commands().empty());
    EXPECT_TRUE(system.executing_commands().empty());
    EXPECT_EQ(system.billboard_groups().current_buffer(), buffer) << "two swaps";
    ASSERT_EQ(system.freeze_scopes().size(), 1u);
    // The queued pop was dropped unexecuted, so the scope still names id 4 although its atom is
    // gone.
    EXPECT_EQ(system.freeze_scopes()[0], std::set<EffectId>{4});
    system.pop_freeze_scope(); // pushed before the clear, popped after it
    EXPECT_TRUE(system.freeze_scopes().empty());
}

} // namespace
