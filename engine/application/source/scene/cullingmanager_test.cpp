// Culling entries come and go through the manager's command front: at once,
// at the freezer's flush while rendering is deferred, or at once again while
// the boot program runs. Groups keep entries for their visible members while
// active, follow visibility events, and light boxes follow the light sets.

#include "scene/cullingmanager.h"

#include "veskox/device/renderingenvironment.h"
#include "veskox/math/matrix4.h"
#include "veskox/render/lightsorter.h"
#include "veskox/render/lineobject3d.h"
#include "veskox/render/model.h"
#include "veskox/scene/light.h"
#include "veskox/scene/lightset.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"

#include "tests/support/channelcapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>

namespace {

using vko::CullingGroup;
using vko::CullingManager;
using vko::PassList;

// A member that is no scene object: it is drawn without a test.
struct Plain : vko::Renderable {
    void render(vko::RenderDevice *) override {}
    // The new value is stored before the event goes out, so a subscriber that reads the visibility
    // in its handler sees the current state.
    void show(bool visible)
    {
        store_visibility(visible);
        publish(VISIBILITY_CHANGED);
    }
};

// A model with a box, named, optionally casting shadows or lit dynamically.
struct Piece : vko::Model {
    // The flags decide how a group lists the piece: HAS_OPACITY can turn dynamic lighting on for
    // its entry, and CASTS_SHADOWS gives it a second entry among the shadow casters.
    explicit Piece(const char *name, uint32_t model_flags = 0)
    {
        set_name(vko::idstring(name));
        flags = model_flags;
        bounding_volume.min = vko::Vector3(-1, -1, -1);
        bounding_volume.max = vko::Vector3(1, 1, 1);
        // A little more than the box needs (its corners are about 1.73 from the centre). The light
        // sorter test relies on this value through its square, 4.
        bounding_volume.radius = 2;
        bounding_volume.flags = vko::BoundingVolume::BOX_VALID | vko::BoundingVolume::SPHERE_VALID;
    }
};

// "name:lighting" of each live entry, in order.
std::string listed(const vko::EntryList &list)
{
    // Two entries give "a:1 b:0". The separator goes in front of each entry but the first, so an
    // empty list gives an empty string.
    std::string text;
    for (const vko::EntryList::Entry *entry : list.entries())
        text += (text.empty() ? "" : " ") + entry->object->name().s() + ":" + (entry->dynamic_lighting ? "1" : "0");
    return text;
}

// A pass list with no entry for pass 1 reads the same as one whose entry is empty. Expectations
// can thus say "" without caring whether the pass was ever made.
std::string objects(PassList &list)
{
    vko::PassEntry *entry = list.find(1);
    return entry == nullptr ? "" : listed(entry->objects);
}

std::string shadow_casters(PassList &list)
{
    vko::PassEntry *entry = list.find(1);
    return entry == nullptr ? "" : listed(entry->shadow_casters);
}

// Only counted, not named: a Plain has no name to print.
size_t unbounded(PassList &list)
{
    vko::PassEntry *entry = list.find(1);
    return entry == nullptr ? 0 : entry->unbounded_renderables.size();
}

// The three ways commands meet a manager.
struct Mode {
    const char *name;
    // Decides whether the scene gets a rendering environment and a freezer. Without them commands
    // apply as they are given.
    bool deferred;
    // Raised around the tested action alone, so the preparation of a case still goes through the
    // queue and the flush.
    bool program_starting;
};
constexpr Mode MODES[] = {
    {"immediate", false, false},
    {"deferred", true, false},
    {"deferred in the boot program", true, true},
};

// Everything a case needs, made in an order that lets each part go after
// what points into it.
struct Scene {
    // The environment and the freezer have to stand before the manager is made and commands are
    // given. The group has no owner, takes mask 1 and starts inactive, so it makes no entries of
    // its own and what the lists show comes from the front's commands.
    explicit Scene(const Mode &mode)
    {
        if (mode.deferred) {
            environment.emplace(true);
            freezer.emplace(true);
        }
        manager = std::make_unique<CullingManager>();
        group = manager->create_group(nullptr, 1, false, nullptr, nullptr);
    }
    // The group goes while its manager is still there to be told. The flag belongs to the class,
    // not to one manager, so it is lowered here too: a case that ends early by an exception cannot
    // leave it raised for the next test.
    ~Scene()
    {
        group.reset();
        manager.reset();
        CullingManager::set_program_starting(false);
    }
    // Does nothing in immediate mode, so a test can call it after each step whatever the mode.
    void flush()
    {
        if (freezer)
            freezer->flush(false);
    }
    CullingManager::ObjectInterface &front() { return manager->object_interface(); }
    PassList &root() { return manager->root_pass_list(); }

    // Declared first and therefore destroyed last, after the manager, the group and the pieces.
    // Both optionals stay empty in immediate mode.
    std::optional<vko::RenderingEnvironment> environment;
    std::optional<vko::RenderStateFreezer> freezer;
    // Declared before the manager and the group, so the objects outlive the entries that point to
    // them.
    Piece a{"a"}, b{"b"};
    Plain plain;
    std::unique_ptr<CullingManager> manager;
    std::unique_ptr<CullingGroup> group;
};

TEST(CullingCommands, ApplyAtOnceAtTheFlushOrInTheBootProgram)
{
    struct Case {
        const char *what;
        // Null when a case starts from empty lists.
        std::function<void(Scene &)> before; // applied and flushed first
        std::function<void(Scene &)> act;
        // What the lists hold at the end, in the notation of listed(). It is the same for the
        // three modes, which differ only in when the state is reached.
        const char *objects;
        const char *shadow_casters;
        size_t unbounded;
    };
    // The last argument of add_object is the dynamic lighting of the entry, the digit after the
    // colon. Shadow casters take no such argument and show 0. A hidden object or renderable gets
    // no entry, and a mask of 2 leaves pass 1 untouched.
    const Case cases[] = {
        {"add of a visible member", nullptr,
         [](Scene &s) { s.front().add_object(&s.root(), &s.a, s.group.get(), 1, false, true); }, "a:1", "", 0},
        {"add of an object neither owner nor visible", [](Scene &s) { s.a.set_visibility(false); },
         [](Scene &s) { s.front().add_object(&s.root(), &s.a, s.group.get(), 1, false, true); }, "", "", 0},
        {"remove with two entries takes the first",
         [](Scene &s) {
             // The list becomes "a:1 b:1 a:0". The two entries of a differ in their lighting
             // digit, so the result "b:1 a:0" tells which of them was removed and that the rest
             // kept its order.
             s.front().add_object(&s.root(), &s.a, s.group.get(), 1, false, true);
             s.front().add_object(&s.root(), &s.b, s.group.get(), 1, false, true);
             s.front().add_object(&s.root(), &s.a, s.group.get(), 1, false, false);
         },
         [](Scene &s) { s.front().remove_object(&s.root(), &s.a, 1); }, "b:1 a:0", "", 0},
        {"remove of an unknown object", [](Scene &s) { s.front().add_object(&s.root(), &s.a, s.group.get(), 1, false, true); },
         [](Scene &s) { s.front().remove_object(&s.root(), &s.b, 1); }, "a:1", "", 0},
        {"shadow caster, without dynamic lighting", nullptr,
         [](Scene &s) { s.front().add_shadow_caster(&s.root(), &s.a, s.group.get(), 1, false); }, "", "a:0", 0},
        {"shadow caster removed",
         [](Scene &s) { s.front().add_shadow_caster(&s.root(), &s.a, s.group.get(), 1, false); },
         [](Scene &s) { s.front().remove_shadow_caster(&s.root(), &s.a, 1); }, "", "", 0},
        {"unbounded renderable", nullptr,
         [](Scene &s) { s.front().add_renderable(&s.root(), &s.plain, s.group.get(), 1); }, "", "", 1},
        {"hidden unbounded renderable", [](Scene &s) { s.plain.show(false); },
         [](Scene &s) { s.front().add_renderable(&s.root(), &s.plain, s.group.get(), 1); }, "", "", 0},
        {"unbounded renderable removed",
         [](Scene &s) { s.front().add_renderable(&s.root(), &s.plain, s.group.get(), 1); },
         [](Scene &s) { s.front().remove_renderable(&s.root(), &s.plain, 1); }, "", "", 0},
        {"removal takes back its own waiting addition only",
         nullptr,
         [](Scene &s) {
             // When deferred, both additions are still in the queue as the removal arrives. It has
             // to cancel the one for a and leave the one for b, which then arrives at the flush.
             s.front().add_object(&s.root(), &s.a, s.group.get(), 1, false, false);
             s.front().add_object(&s.root(), &s.b, s.group.get(), 1, false, false);
             s.front().remove_object(&s.root(), &s.a, 1);
         },
         "b:0", "", 0},
        {"mask without pass 1", nullptr,
         [](Scene &s) { s.front().add_object(&s.root(), &s.a, s.group.get(), 2, false, true); }, "", "", 0},
    };
    for (const Mode &mode : MODES)
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(mode.name) + ": " + c.what);
            // A new scene for each pair of mode and case, so no entry or waiting command carries
            // over.
            Scene s(mode);
            if (c.before) {
                // The flag is still down here, so in both deferred modes these commands wait and
                // the flush brings them in.
                c.before(s);
                s.flush();
            }
            // Taken after the preparation is in place. A case that starts with entries can then
            // show that they stay untouched while the command waits.
            const std::string objects_before = objects(s.root());
            const std::string casters_before = shadow_casters(s.root());
            const size_t unbounded_before = unbounded(s.root());
            CullingManager::set_program_starting(mode.program_starting);
            c.act(s);
            // Lowered before the checks and before any later flush, so it covers exactly the
            // commands of the case.
            CullingManager::set_program_starting(false);
            if (mode.deferred && !mode.program_starting) { // nothing until the flush
                EXPECT_EQ(objects(s.root()), objects_before);
                EXPECT_EQ(shadow_casters(s.root()), casters_before);
                EXPECT_EQ(unbounded(s.root()), unbounded_before);
                // Holds for each case, also for one that will change nothing, such as the removal
                // of an unknown object or the addition of a hidden one: the command itself still
                // has to wait.
                EXPECT_FALSE(s.front().queue().empty());
                s.flush();
            }
            // In immediate mode and in the boot program no flush has run since the action, so this
            // also shows that their commands left nothing behind in the queue.
            EXPECT_TRUE(s.front().queue().empty());
            EXPECT_EQ(objects(s.root()), c.objects);
            EXPECT_EQ(shadow_casters(s.root()), c.shadow_casters);
            EXPECT_EQ(unbounded(s.root()), c.unbounded);
        }
}

// An entry follows its object: transform, bounds (the version counts them
// down), and leaves culling while a value is not finite. Deferred, the
// events reach it at the flush.
TEST(CullingEntries, FollowTheirObjectAndLeaveOutWhatIsNotFinite)
{
    // The boot program mode is left out: these steps concern events that reach an existing entry,
    // at once or at the flush.
    for (const Mode &mode : {MODES[0], MODES[1]}) {
        SCOPED_TRACE(mode.name);
        Scene s(mode);
        // Replaces the box and sphere flags the constructor set, so the entry must take over a
        // kind other than the usual one.
        s.a.bounding_volume.flags = vko::BoundingVolume::NOT_CULLED;
        s.front().add_object(&s.root(), &s.a, s.group.get(), 1, false, false);
        s.flush();
        // The pointer is kept through all later flushes, which works because the entry is updated
        // in place. Even when it is left out of culling it stays in its list.
        vko::culling_manager::CullableObject *entry = s.manager->find_entry(&s.root(), &s.a, 1);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(s.manager->find_entry(&s.root(), &s.a, 2), nullptr);
        EXPECT_EQ(entry->bounds_kind, vko::BoundingVolume::NOT_CULLED) << "kept as the volume has it";
        // The count goes down by one for the bounds event below, to -3. The move in between does
        // not touch it: transforms and bounds are tracked apart.
        EXPECT_EQ(entry->version, -2);
        // One subscriber, not two: the group was only named in the command and a was not added as
        // its member, so just the entry listens.
        ASSERT_EQ(s.a.subscribers().size(), 1u);
        EXPECT_EQ(s.a.subscribers()[0], entry);

        // A move takes three steps to reach the entry: the position is set, update_animation
        // carries it on, and the flush delivers it when deferred.
        s.a.set_local_position(vko::Vector3(1, 2, 3));
        s.a.update_animation();
        s.flush();
        EXPECT_TRUE(entry->transform.translation() == vko::Vector3(1, 2, 3));
        s.a.publish(vko::EventPublisher::BOUNDING_VOLUME_CHANGED);
        s.flush();
        EXPECT_EQ(entry->version, -3);

        // Held in an optional so that the capture can end before the checks on the text.
        std::optional<vko::testing::ChannelCapture> log(std::in_place, vko::ERR);
        const float nan = std::numeric_limits<float>::quiet_NaN();
        // Three bad frames, each with another y, and one log line expected at the end: the message
        // belongs to the change from finite to non-finite, not to each bad transform. The return
        // to a finite one is silent.
        for (int frame = 0; frame < 3; ++frame) {
            s.a.set_local_position(vko::Vector3(nan, float(frame), 0));
            s.a.update_animation();
            s.flush();
        }
        EXPECT_TRUE(entry->left_out);
        EXPECT_TRUE(s.manager->visible_renderables().empty());
        s.a.set_local_position(vko::Vector3(0, 0, 0));
        s.a.update_animation();
        s.flush();
        // Copied out first, since the capture and its text are gone after the reset.
        const std::string logged = log->text();
        log.reset();
        EXPECT_FALSE(entry->left_out);
        EXPECT_EQ(s.manager->visible_renderables(), std::vector<vko::Renderable *>{&s.a});
        EXPECT_EQ(logged, "[CullingManager] Non-finite transform of a; entry left out until it is finite\n");
    }
}

// Many additions waiting for one flush, taken back by removals in any
// order and by a group that goes: each removal finds its own addition.
TEST(CullingCommands, ManyWaitingAdditionsAreTakenBackOneByOne)
{
    // Growing a deque at its end does not move its elements, so the addresses handed to the
    // commands stay valid.
    std::deque<Piece> pieces; // before the scene: they outlive its entries
    Piece late("late");
    Scene s(MODES[1]);
    for (int i = 0; i < 3000; ++i)
        pieces.emplace_back(i % 2 == 0 ? "even" : "odd");
    for (Piece &piece : pieces)
        s.front().add_object(&s.root(), &piece, s.group.get(), 1, false, false);
    for (size_t i = 0; i < pieces.size(); i += 2) // from the front: the queue keeps its length
        s.front().remove_object(&s.root(), &pieces[i], 1);
    auto other = s.manager->create_group(nullptr, 1, false, nullptr, nullptr);
    s.front().add_object(&s.root(), &late, other.get(), 1, false, false);
    other.reset(); // takes its waiting addition, the last in the queue, with it
    // Places taken back in the middle wait for the flush; the late one, at
    // the end, went at once.
    EXPECT_EQ(s.front().queue().size(), pieces.size());
    // The addition of this piece was cancelled above. The new one must count as a fresh command
    // and not fall to that earlier removal.
    s.front().add_object(&s.root(), &pieces[0], s.group.get(), 1, false, false);
    s.flush();
    EXPECT_TRUE(s.front().queue().empty());
    // Used again after the second flush: the pass entry stays in its list even when its objects
    // are gone.
    vko::PassEntry *entry = s.root().find(1);
    ASSERT_NE(entry, nullptr);
    // Of 3000 pieces the 1500 at even places were taken back, and piece 0 came again: 1500 + 1 =
    // 1501.
    ASSERT_EQ(entry->objects.size(), pieces.size() / 2 + 1);
    // Twelve characters are the first two entries. The survivors kept their order, and the "even"
    // piece added last is not in front of them.
    EXPECT_EQ(listed(entry->objects).substr(0, 12), "odd:0 odd:0 ");
    EXPECT_EQ(entry->objects.find_first(&pieces[0])->object, &pieces[0]) << "added again after the take-back";
    EXPECT_EQ(entry->objects.find_first(&late), nullptr);
    // 1499 of these removals concern pieces that have no entry any more. They must pass without
    // effect among the 1501 that find one.
    for (Piece &piece : pieces)
        s.front().remove_object(&s.root(), &piece, 1);
    s.flush();
    EXPECT_TRUE(entry->objects.empty());
}

// The manager's clear: entries of groups that stay alive leave their
// objects' subscribers, so an object that moves afterwards tells no freed
// entry, and an entry made for it again subscribes once.
TEST(CullingManager, ClearLeavesNoSurvivingObjectSubscribedToAFreedEntry)
{
    // Immediate mode, so the subscriber lists can be read right after each call.
    Scene s(MODES[0]);
    // The group is inactive, so adding makes the group a subscriber and nothing more. The entry,
    // the second subscriber, comes with the activation.
    s.group->add(&s.a);
    s.group->set_visible(true, true);
    ASSERT_EQ(s.a.subscribers().size(), 2u) << "the group and its entry";
    s.manager->clear();
    ASSERT_EQ(s.a.subscribers().size(), 1u);
    // The membership survives the clear: the group still listens to its object, only the entry is
    // gone.
    EXPECT_EQ(s.a.subscribers()[0], s.group.get());
    s.a.set_local_position(vko::Vector3(5, 0, 0));
    s.a.update_animation(); // told to the group only
    auto again = s.manager->create_group(nullptr, 1, true, nullptr, nullptr);
    // An object can be in one group of a manager at a time. The old group has to let go of a
    // before the new one can take it, or the add would return false.
    s.group.reset();
    EXPECT_TRUE(again->add(&s.a));
    EXPECT_EQ(s.manager->visible_renderables(), std::vector<vko::Renderable *>{&s.a});
    again.reset();
}

TEST(EventPublisher, ASubscriberIsListedOnceAndCanBeReplaced)
{
    Plain publisher;
    struct Listener : vko::EventSubscriber {
        void on_event(vko::EventPublisher *, uint32_t) override {}
    } first, second;
    publisher.subscribe(&first);
    // A second subscription of the same listener throws. The message must hold both the source
    // place and the reason, so each is looked for separately and the rest of the text stays free.
    try {
        publisher.subscribe(&first);
        ADD_FAILURE() << "subscribed twice";
    } catch (const std::exception &error) {
        EXPECT_NE(std::string(error.what()).find("engine/veskox/veskox/renderableobject"), std::string::npos);
        EXPECT_NE(std::string(error.what()).find("Subscriber already in list!"), std::string::npos);
    }
    publisher.replace_subscriber(&second, &first); // second is not listed: nothing
    EXPECT_EQ(publisher.subscribers(), std::vector<vko::EventSubscriber *>{&first});
    // The new subscriber takes the place of the old one, so the list keeps its length of one.
    publisher.replace_subscriber(&first, &second);
    EXPECT_EQ(publisher.subscribers(), std::vector<vko::EventSubscriber *>{&second});
}

// Groups over the immediate front, each case a small story.
struct GroupScene {
    GroupScene() : manager(std::make_unique<CullingManager>()) {}
    // Groups go before the manager, so each can take its entries out of pass lists that still
    // exist.
    ~GroupScene()
    {
        groups.clear();
        manager.reset();
    }
    // The groups are held by pointer, so a reference returned here stays valid when a later call
    // makes the vector grow.
    CullingGroup &group(bool activate, vko::RenderableObject3D *owner = nullptr)
    {
        groups.push_back(manager->create_group(owner, 1, activate, nullptr, nullptr));
        return *groups.back();
    }
    PassList &root() { return manager->root_pass_list(); }
    // The cast holds for pieces only. Lists that contain the plain member are compared by pointer
    // instead.
    std::string names(const std::vector<vko::Renderable *> &members) const
    {
        std::string text;
        for (vko::Renderable *member : members)
            text += (text.empty() ? "" : " ") + static_cast<vko::Model *>(member)->name().s();
        return text;
    }

    // The flags are spread so that each effect shows alone: a can be listed with dynamic lighting,
    // b casts shadows, c and d do neither.
    Piece a{"a", vko::Model::HAS_OPACITY}, b{"b", vko::Model::CASTS_SHADOWS}, c{"c"}, d{"d"};
    Piece owner{"owner"};
    Plain plain;
    std::unique_ptr<CullingManager> manager;
    std::vector<std::unique_ptr<CullingGroup>> groups;
};

TEST(CullingGroups, KeepEntriesForTheirVisibleMembersWhileActive)
{
    struct Case {
        const char *what;
        std::function<void(GroupScene &)> run;
        const char *objects;
        const char *shadow_casters;
    };
    const Case cases[] = {
        {"add twice, and add of a member of another group",
         [](GroupScene &s) {
             // Membership is exclusive within a manager. The second group refuses a and stays
             // empty, and a repeated add to the first makes neither a second entry nor a second
             // subscription.
             CullingGroup &first = s.group(true);
             EXPECT_TRUE(first.add(&s.a));
             EXPECT_FALSE(first.add(&s.a));
             EXPECT_FALSE(s.group(true).add(&s.a));
             EXPECT_EQ(s.groups[1]->renderables().size(), 0u);
             EXPECT_EQ(s.a.subscribers().size(), 2u) << "the group and its entry";
             EXPECT_TRUE(s.a.skip_visibility_test) << "culled through the group";
         },
         "a:1", ""},
        {"made active twice",
         [](GroupScene &s) {
             // The second activation must not double the entries. Note "a:0": HAS_OPACITY gives a
             // 1 when a joins a group that is already active, but entries made by activation start
             // with 0.
             CullingGroup &g = s.group(false);
             g.add(&s.a);
             g.add(&s.b);
             g.set_visible(true, true);
             g.set_visible(true, true);
             // Without an owner each member has a light sorter of its own, at the same index as
             // the member.
             EXPECT_EQ(s.a.light_sorter(), g.light_sorters()[0].get());
             EXPECT_EQ(s.b.light_sorter(), g.light_sorters()[1].get());
         },
         "a:0 b:0", "b:0"},
        {"inactive: none until activated",
         [](GroupScene &s) {
             CullingGroup &g = s.group(false);
             g.add(&s.a);
             g.add(&s.b);
             EXPECT_EQ(objects(s.root()), "");
             // Light sorters come with the activation, like the entries.
             EXPECT_EQ(s.a.light_sorter(), nullptr);
         },
         "", ""},
        {"activated, then made inactive",
         [](GroupScene &s) {
             CullingGroup &g = s.group(true);
             g.add(&s.a);
             g.add(&s.b);
             g.set_visible(false, false);
         },
         "", ""},
        {"hidden while active, then shown: dynamic lighting 0",
         [](GroupScene &s) {
             // The entry of a goes through three states: "a:1" when added to the active group,
             // gone when hidden, "a:0" when shown again. b stays hidden, so the list of shadow
             // casters ends empty.
             CullingGroup &g = s.group(true);
             g.add(&s.a);
             g.add(&s.b);
             EXPECT_EQ(objects(s.root()), "a:1 b:0");
             s.a.set_visibility(false);
             s.b.set_visibility(false);
             EXPECT_EQ(objects(s.root()), "");
             EXPECT_EQ(shadow_casters(s.root()), "");
             EXPECT_EQ(s.names(g.hidden_members()), "a b");
             s.a.set_visibility(true);
             EXPECT_EQ(s.names(g.visible_members()), "a");
         },
         "a:0", ""},
        {"remove hidden: the last hidden moves in",
         [](GroupScene &s) {
             // Hidden members have no order to keep, so a removal is a single move: from "a b c d"
             // without a, d takes the first place and the result is "d b c".
             CullingGroup &g = s.group(true);
             for (Piece *p : {&s.a, &s.b, &s.c, &s.d}) {
                 // Hidden before it is added, so it joins the hidden members directly and makes no
                 // entry.
                 p->set_visibility(false);
                 g.add(p);
             }
             EXPECT_TRUE(g.remove(&s.a, true));
             EXPECT_FALSE(g.remove(&s.a, true));
             EXPECT_EQ(s.names(g.hidden_members()), "d b c");
             EXPECT_EQ(s.a.subscribers().size(), 0u);
         },
         "", ""},
        {"remove visible: the order stays",
         [](GroupScene &s) {
             // Visible members close the gap instead: "a b c d" without b is "a c d". Once b joins
             // the second group its new entry goes to the end of the pass list, which gives "a:1
             // c:0 d:0 b:0".
             CullingGroup &g = s.group(true);
             for (Piece *p : {&s.a, &s.b, &s.c, &s.d})
                 g.add(p);
             EXPECT_TRUE(g.remove(&s.b, true));
             EXPECT_EQ(s.names(g.visible_members()), "a c d");
             EXPECT_TRUE(s.group(true).add(&s.b)) << "b left the manager's groups";
         },
         "a:1 c:0 d:0 b:0", "b:0"},
        {"remove_members_of",
         [](GroupScene &s) {
             CullingGroup &g = s.group(true);
             for (Piece *p : {&s.a, &s.b, &s.c})
                 g.add(p);
             // The rule of one group for each object counts within one manager, so a and c can
             // also be members of a group in another. That group stays inactive and adds no
             // entries.
             CullingManager other_manager;
             auto other = other_manager.create_group(nullptr, 1, false, nullptr, nullptr);
             other->add(&s.a);
             other->add(&s.c);
             g.remove_members_of(*other);
             EXPECT_EQ(s.names(g.visible_members()), "b");
             other.reset();
         },
         "b:0", "b:0"},
        {"an owner group: the owner's two entries only",
         [](GroupScene &s) {
             // The members make no entries. The owner has one among the objects and one among the
             // shadow casters, the latter although its own flags do not ask for it. Culling then
             // hands out the members in its place, here a and plain.
             CullingGroup &g = s.group(false, &s.owner);
             g.add(&s.a);
             g.add(&s.plain);
             g.set_visible(true, true);
             EXPECT_EQ(s.a.light_sorter(), s.owner.light_sorter());
             EXPECT_NE(s.owner.light_sorter(), nullptr);
             EXPECT_EQ(s.manager->visible_renderables(), (std::vector<vko::Renderable *>{&s.a, &s.plain}));
             vko::culling_manager::CullableObject *entry = s.manager->find_entry(&s.root(), &s.owner, 1);
             // A failed assertion leaves this lambda only. The checks of the loop below still run.
             ASSERT_NE(entry, nullptr);
             EXPECT_TRUE(entry->use_group_bounds);
             EXPECT_EQ(unbounded(s.root()), 0u) << "the owner's entry stands for the members";
         },
         "owner:0", "owner:0"},
        {"destroyed after clear: no pass list touched",
         [](GroupScene &s) {
             // The reverse of the usual order of destruction: the clear cuts the group's link to
             // its manager, so the group can go later without reaching for lists that are freed.
             CullingGroup &g = s.group(true);
             g.add(&s.a);
             g.add(&s.plain);
             s.manager->clear();
             EXPECT_EQ(g.manager(), nullptr);
             EXPECT_TRUE(s.manager->groups().empty());
             s.manager.reset(); // the pass lists go before the group
             s.groups.clear();
             // The entry of a group that stayed alive left its object at the
             // clear; the group left at its destruction.
             EXPECT_TRUE(s.a.subscribers().empty());
             // The loop reads the pass lists of the scene after each case, so there has to be a
             // manager again. Its lists are empty, as the case expects.
             s.manager = std::make_unique<CullingManager>();
         },
         "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        GroupScene s;
        c.run(s);
        EXPECT_EQ(objects(s.root()), c.objects);
        EXPECT_EQ(shadow_casters(s.root()), c.shadow_casters);
    }
}

// The owner's bounds grow by every member's world box, in the owner's space.
TEST(CullingGroups, OwnerBoundsCoverTheMembers)
{
    GroupScene s;
    // The box of a now spans 9 to 11 in x. Together with the owner's own box, -1 to 1 around the
    // origin, the bounds must reach from -1 to 11.
    s.a.set_local_position(vko::Vector3(10, 0, 0));
    s.a.update_animation();
    CullingGroup &g = s.group(true, &s.owner);
    g.add(&s.a);
    g.update_bounds();
    // Through the inverse of the owner's matrix: equal within rounding.
    const auto expect_near = [](const vko::Vector3 &got, const vko::Vector3 &wanted) {
        EXPECT_NEAR(got.x, wanted.x, 1e-4f);
        EXPECT_NEAR(got.y, wanted.y, 1e-4f);
        EXPECT_NEAR(got.z, wanted.z, 1e-4f);
    };
    expect_near(g.bounds().min, vko::Vector3(-1, -1, -1));
    expect_near(g.bounds().max, vko::Vector3(11, 1, 1));
    // The distance from the owner's origin to the farthest corner (11, 1, 1): 121 + 1 + 1 = 123.
    // It is not half the diagonal of the box, which would be about 6.2.
    EXPECT_NEAR(g.bounds().radius, std::sqrt(123.0f), 1e-4f);
    vko::culling_manager::CullableObject *entry = s.manager->find_entry(&s.root(), &s.owner, 1);
    ASSERT_NE(entry, nullptr);
    // The new bounds also have to arrive in the owner's entry, since that is what culling tests
    // for the whole group.
    expect_near(entry->box_max, vko::Vector3(11, 1, 1));
    EXPECT_EQ(g.type_id(), 0x03937134u);
    EXPECT_TRUE(g.is_kind_of(0x03937134u));
    EXPECT_FALSE(g.is_kind_of(0x0024AA91u));
}

TEST(CullingManager, RemovingAGroupPutsTheLastInItsPlace)
{
    int a = 0, b = 0, c = 0, other = 0;
    // The addresses of plain integers serve as groups. This works only while the manager stores
    // and compares the pointers, so no call that follows them may be made here.
    auto group = [](int &g) { return reinterpret_cast<vko::CullingGroup *>(&g); };
    struct Case {
        int *removed;
        std::vector<vko::CullingGroup *> left;
    };
    // From "a b c": without a, the last one moves to the front and gives "c b". Removing c, the
    // last itself, moves nothing, and an unlisted group changes nothing.
    const Case cases[] = {
        {&a, {group(c), group(b)}},
        {&c, {group(a), group(b)}},
        {&other, {group(a), group(b), group(c)}},
    };
    for (const Case &cs : cases) {
        SCOPED_TRACE(cs.left.size());
        vko::CullingManager manager;
        manager.add_group(group(a));
        manager.add_group(group(b));
        manager.add_group(group(c));
        // Were a listed twice, its removal would leave one a behind and the first case would fail.
        manager.add_group(group(a)); // listed once
        manager.remove_group(group(*cs.removed));
        EXPECT_EQ(manager.groups(), cs.left);
        for (vko::CullingGroup *left : cs.left) // no groups: the manager must not clear them
            manager.remove_group(left);
    }
}

// ---- light boxes

struct Lights {
    vko::Light &add(vko::LightSet &set, const vko::Vector3 &at, float range, float multiplier = 1)
    {
        vko::Light &light = lights.emplace_back();
        light.set_local_position(at);
        light.set_far_range(range);
        light.set_multiplier(multiplier);
        // Brings the light's world matrix up to the position just set. The boxes are built around
        // that matrix.
        light.update_animation();
        set.add_light(&light);
        return light;
    }
    // A deque, because the sets and the tests keep pointers and references to lights while more
    // are added.
    std::deque<vko::Light> lights;
};

TEST(LightBoxes, FollowTheLightSets)
{
    CullingManager manager;
    vko::LightSet ordinary, ambient;
    Lights made;
    // Position plus and minus range on each axis: x runs from 100 - 50 to 100 + 50, y and z from
    // -50 to 50.
    vko::Light &lamp = made.add(ordinary, vko::Vector3(100, 0, 0), 50);
    made.add(ordinary, vko::Vector3(0, 0, 0), 10, 0); // lights nothing
    // Multiplier 0 as well, but in the ambient set, where it still gets a box. With range 10
    // around z = 5 that box runs from (-10, -10, -5) to (10, 10, 15).
    vko::Light &dark_cube = made.add(ambient, vko::Vector3(0, 0, 5), 10, 0);
    dark_cube.set_properties("ambient_cube");
    manager.update(ordinary, ambient);

    // Without a freezer this is the live set of boxes, so the same reference shows the result of
    // each later update.
    const vko::LightBoxes &boxes = manager.light_boxes();
    ASSERT_EQ(boxes.ordinary.size(), 1u) << "multiplier 0: no ordinary box";
    EXPECT_EQ(boxes.ordinary[0].light, &lamp);
    EXPECT_TRUE(boxes.ordinary[0].min == vko::Vector3(50, -50, -50));
    EXPECT_TRUE(boxes.ordinary[0].max == vko::Vector3(150, 50, 50));
    ASSERT_EQ(boxes.ambient.size(), 1u) << "ambient boxes take no colour test";
    EXPECT_TRUE(boxes.ambient[0].max == vko::Vector3(10, 10, 15));
    // The key of a box in the sweep is its smallest x: 0 - 10.
    EXPECT_EQ(manager.ambient_sweep().keys, std::vector<float>{-10});

    // Moved, but the set's version is the same: the ambient box stays.
    dark_cube.set_local_position(vko::Vector3(1000, 0, 0));
    dark_cube.update_animation();
    manager.update(ordinary, ambient);
    EXPECT_TRUE(boxes.ambient[0].max == vko::Vector3(10, 10, 15));
    // Adding the light again changes the version of the set, so the boxes are built anew. The set
    // now lists the light twice, hence two boxes, both at the new place: 1000 + 10 in x.
    ambient.add_light(&dark_cube);
    manager.update(ordinary, ambient);
    ASSERT_EQ(boxes.ambient.size(), 2u);
    EXPECT_TRUE(boxes.ambient[0].max == vko::Vector3(1010, 10, 10));

    // A box that has not been filled is inside out, with its minimum above its maximum on each
    // axis, so no point lies within it.
    const vko::LightBox empty;
    EXPECT_TRUE(empty.min == vko::Vector3(1, 1, 1));
    EXPECT_TRUE(empty.max == vko::Vector3(-1, -1, -1));
    EXPECT_EQ(empty.light, nullptr);
}

// Against the boxes made by hand, over random lights, and the sweep's keys
// in order.
TEST(LightBoxes, MatchABruteForceOverManyLights)
{
    CullingManager manager;
    vko::LightSet ordinary, ambient;
    Lights made;
    // A fixed seed, so a failure comes back on the next run.
    std::mt19937 random(145);
    // A third of the multiplier range lies below zero and is clamped to 0 in the loop, which gives
    // a good share of lights without colour.
    std::uniform_real_distribution<float> place(-1000, 1000), range(0, 200), multiplier(-0.5f, 1);
    for (int i = 0; i < 500; ++i) {
        // Every tenth light is ambient, 50 in all. C++ leaves the order of the draws within the
        // arguments open, but the expectations are read back from the lights, so it does not
        // matter which number went where.
        vko::Light &light = made.add(i % 10 == 0 ? ambient : ordinary, vko::Vector3(place(random), place(random), place(random)),
                                     range(random), std::max(0.0f, multiplier(random)));
        // Every seventh light is switched off. Eight of these are ambient (0, 70 and so on to
        // 490), so 42 ambient boxes remain.
        if (i % 7 == 0)
            light.set_enabled(false);
    }
    manager.update(ordinary, ambient);
    const vko::LightBoxes &boxes = manager.light_boxes();
    for (const auto *set : {&ordinary, &ambient}) {
        const bool is_ambient = set == &ambient;
        std::vector<const vko::Light *> expected;
        // Collected in the order of the set, because the boxes are compared index by index.
        for (const vko::Light *light : set->lights()) {
            // One channel other than zero is enough for an ordinary light to get a box. Ambient
            // lights skip this test but must still be enabled.
            const vko::Vector3 colour = light->final_color();
            if (light->enabled() && (is_ambient || colour.x != 0 || colour.y != 0 || colour.z != 0))
                expected.push_back(light);
        }
        const std::vector<vko::LightBox> &made_boxes = is_ambient ? boxes.ambient : boxes.ordinary;
        ASSERT_EQ(made_boxes.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i) {
            const vko::Vector3 p = expected[i]->world_matrix().translation();
            const float r = expected[i]->far_range();
            EXPECT_EQ(made_boxes[i].light, expected[i]);
            // Exact comparison is right here: both sides come from the same single subtraction of
            // the same floats, unlike the owner bounds, which go through an inverse matrix.
            EXPECT_TRUE(made_boxes[i].min == vko::Vector3(p.x - r, p.y - r, p.z - r));
            EXPECT_TRUE(made_boxes[i].max == vko::Vector3(p.x + r, p.y + r, p.z + r));
        }
    }
    const vko::LightSweep &sweep = manager.ambient_sweep();
    ASSERT_EQ(sweep.keys.size(), boxes.ambient.size());
    EXPECT_TRUE(std::is_sorted(sweep.keys.begin(), sweep.keys.end()));
    // The boxes themselves stay in set order. The sweep sorts beside them: order[i] is the index
    // of the box whose smallest x is keys[i].
    for (size_t i = 0; i < sweep.keys.size(); ++i)
        EXPECT_EQ(sweep.keys[i], boxes.ambient[sweep.order[i]].min.x);
}

// Deferred, the render side reads the copy that each flush brings.
TEST(LightBoxes, TheRenderCopyFollowsAtTheFlush)
{
    // Made before the manager, so that it runs deferred from its first update.
    vko::RenderingEnvironment environment(true);
    vko::RenderStateFreezer freezer(true);
    CullingManager manager;
    vko::LightSet ordinary, ambient;
    Lights made;
    made.add(ordinary, vko::Vector3(), 10);
    manager.update(ordinary, ambient);
    // The update writes the main side at once, while the copy for rendering is still empty until
    // the flush below.
    EXPECT_EQ(manager.main_light_boxes().ordinary.size(), 1u);
    EXPECT_TRUE(manager.light_boxes().ordinary.empty());
    freezer.flush(true);
    EXPECT_EQ(manager.light_boxes().ordinary.size(), 1u);
}

// Many entries go as fast as they came, in any order, the first of an
// object each time.
TEST(EntryLists, RemovalKeepsTheOrderAndTheFirstMatch)
{
    std::deque<Piece> pieces;
    // Declared after the pieces, so it goes first: its entries are subscribed to them.
    vko::EntryList list;
    for (int i = 0; i < 100; ++i) {
        Piece &p = pieces.emplace_back(std::to_string(i).c_str());
        // The fourth argument is the dynamic lighting: on for even numbers, off for odd ones.
        list.append(vko::culling_manager::CullableObject(&p, nullptr, false, i % 2 == 0, false));
    }
    // A second entry for piece 5, with lighting on where the first has it off. That difference
    // shows later which of the two was removed.
    list.append(vko::culling_manager::CullableObject(&pieces[5], nullptr, false, true, false));
    // Of the first hundred entries the 33 with i % 3 == 1 stay and 67 go. Piece 5 loses its first
    // entry only, so 34 are left in all.
    for (int i = 0; i < 100; ++i) { // enough holes for the list to close them up
        if (i % 3 != 1)
            EXPECT_TRUE(list.remove_first(&pieces[size_t(i)]));
    }
    EXPECT_FALSE(list.remove_first(&pieces[0]));
    // 101 slots were filled. Fewer than 60 now means that the holes were closed up and not just
    // marked as free.
    EXPECT_LT(list.slots().size(), 60u) << "compacted";
    std::vector<std::string> left;
    for (const vko::EntryList::Entry *entry : list.entries()) {
        left.push_back(entry->object->name().s());
        // Compaction must keep subscriptions in step with the entries: each object has to list
        // exactly the address at which its entry lives now, with no old one left over.
        EXPECT_EQ(entry->object->subscribers(),
                  std::vector<vko::EventSubscriber *>{const_cast<vko::EntryList::Entry *>(entry)});
    }
    std::vector<std::string> expected;
    for (int i = 1; i < 100; i += 3)
        expected.push_back(std::to_string(i));
    expected.push_back("5");
    EXPECT_EQ(left, expected);
    ASSERT_NE(list.find_first(&pieces[5]), nullptr);
    EXPECT_TRUE(list.find_first(&pieces[5])->dynamic_lighting) << "the later entry stayed";
    EXPECT_TRUE(list.remove_first(&pieces[5]));
    EXPECT_EQ(list.find_first(&pieces[5]), nullptr);
    EXPECT_EQ(list.size(), 33u);
    list.clear();
}

TEST(LightSorter, StartsEmptyWithItsOwnersSquaredRadius)
{
    Piece owner("owner");
    vko::LightSorter sorter(&owner);
    EXPECT_EQ(sorter.owner(), &owner);
    EXPECT_FLOAT_EQ(sorter.squared_radius(), 4);
    EXPECT_EQ(sorter.light_count, 0u);
    EXPECT_EQ(sorter.linked_light_count, 0u);
    EXPECT_EQ(sorter.change_counter, 0);
    EXPECT_TRUE(sorter.candidates.empty());
    // The lowest finite float, so a slot that has not been filled loses against any finite score
    // above it.
    EXPECT_EQ(sorter.ambient_slots()[2].score, -3.4028235e38f);
    vko::Light lamp, linked;
    // A link goes one way: the light it points to does not point back.
    lamp.set_link(&linked);
    EXPECT_EQ(lamp.link(), &linked);
    EXPECT_EQ(linked.link(), nullptr) << "ordinary lights have none";
    sorter.linked_lights[0] = &lamp;
    sorter.linked_light_count = 1;
    // The first argument chooses between linked and ordinary lights. An index at or past the count
    // of the chosen kind gives null: index 1 with one linked light, and index 0 with no ordinary
    // ones.
    EXPECT_EQ(sorter.selected_light(true, 0), &lamp);
    EXPECT_EQ(sorter.selected_light(true, 1), nullptr);
    EXPECT_EQ(sorter.selected_light(false, 0), nullptr);
}

} // namespace
