#include "veskox/persistent/clonemanager.h"

#include "tests/support/errortext.h"
#include "tests/support/memoryarchive.h"
#include "tests/support/objectfile.h"
#include "tests/support/testnode.h"
#include "veskox/channels/constcontroller.h"
#include "veskox/persistent/objectdatabase.h"
#include "veskox/persistent/objectfactory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

using vko::testing::message_of;
using vko::testing::TestNode;
using Set = vko::CloneManager::CloneSet;

// The source graph the tests copy: a root with two children that both aim
// at one target and read one channel. Channels keep the base copy, so the
// clones share them.
struct Hierarchy {
    Hierarchy()
    {
        root.children = {&left, &right};
        left.parent = &root;
        right.parent = &root;
        for (TestNode *aiming : {&left, &right}) {
            aiming->target = &target;
            aiming->channel = &channel;
        }
    }
    TestNode root, left, right, target;
    vko::ConstFloatController channel;
};

const vko::CloneManager::ClonedObject *find_copy(const Set &set, const std::string &name)
{
    const auto found = std::find_if(set.begin(), set.end(), [&](const auto &element) {
        return element.object && element.object->name().s() == name;
    });
    return found == set.end() ? nullptr : &*found;
}

TestNode *copy_named(const Set &set, const std::string &name)
{
    const auto *element = find_copy(set, name);
    return element ? dynamic_cast<TestNode *>(element->object) : nullptr;
}

void name_all(Hierarchy &h)
{
    h.root.set_name(vko::idstring("root"));
    h.left.set_name(vko::idstring("left"));
    h.right.set_name(vko::idstring("right"));
    h.target.set_name(vko::idstring("target"));
    h.channel.set_name(vko::idstring("channel"));
}

TEST(CloneManager, CopiesASharedTargetOnceAndRemapsParents)
{
    Hierarchy h;
    name_all(h);
    vko::CloneManager manager;
    const Set &set = *manager.find_set(manager.clone({&h.root}));

    ASSERT_EQ(set.size(), 5u);
    TestNode *root = copy_named(set, "root");
    TestNode *left = copy_named(set, "left");
    TestNode *right = copy_named(set, "right");
    TestNode *target = copy_named(set, "target");
    EXPECT_EQ(set[0].object, root); // the roots' results come first
    for (TestNode *copy : {root, left, right, target}) {
        ASSERT_NE(copy, nullptr);
        EXPECT_TRUE(find_copy(set, copy->name().s())->owned);
        EXPECT_EQ(copy->finished, 1);
    }
    EXPECT_NE(target, &h.target);
    EXPECT_EQ(left->target, target);
    EXPECT_EQ(right->target, target);
    EXPECT_EQ(root->children, (std::vector<TestNode *>{left, right}));
    EXPECT_EQ(left->parent, root);
    EXPECT_EQ(right->parent, root);
    // The channel is shared: listed as itself, not owned, still read by both.
    const auto *channel = find_copy(set, "channel");
    ASSERT_NE(channel, nullptr);
    EXPECT_EQ(channel->object, &h.channel);
    EXPECT_FALSE(channel->owned);
    EXPECT_EQ(left->channel, &h.channel);
    // The sources are untouched.
    EXPECT_EQ(h.left.target, &h.target);
    EXPECT_EQ(h.left.parent, &h.root);
    EXPECT_EQ(h.root.children, (std::vector<TestNode *>{&h.left, &h.right}));
}

// Two aiming objects given as roots: both copies aim at one copy of the target.
TEST(CloneManager, RootsSharingATargetShareItsCopy)
{
    Hierarchy h;
    vko::CloneManager manager;
    const Set &set = *manager.find_set(manager.clone({&h.left, &h.right}));
    ASSERT_EQ(set.size(), 4u);
    auto *left = dynamic_cast<TestNode *>(set[0].object);
    auto *right = dynamic_cast<TestNode *>(set[1].object);
    ASSERT_TRUE(left && right);
    EXPECT_NE(left, &h.left);
    EXPECT_NE(right, &h.right);
    EXPECT_EQ(left->target, right->target);
    EXPECT_NE(left->target, &h.target);
}

TEST(CloneManager, ListsRootsOnceInTheirOrder)
{
    Hierarchy h;
    vko::ConstFloatController lone;
    vko::CloneManager manager;
    const Set &set = *manager.find_set(manager.clone({&lone, nullptr, &h.right, &lone, &h.right}));
    // Lone (shared), null, right's copy; then target's copy and the channel.
    ASSERT_EQ(set.size(), 5u);
    EXPECT_EQ(set[0].object, &lone);
    EXPECT_FALSE(set[0].owned);
    EXPECT_EQ(set[1].object, nullptr);
    EXPECT_FALSE(set[1].owned);
    EXPECT_TRUE(set[2].owned);
    EXPECT_EQ(std::count_if(set.begin(), set.end(), [&](const auto &e) { return e.object == &h.channel; }), 1);
}

// Shared sources belong to whoever loaded them: clearing deletes only the
// copies (a delete of these stack objects would be caught by the sanitizer).
TEST(CloneManager, IdsCountUpAndClearDeletesOnlyCopies)
{
    Hierarchy h;
    vko::CloneManager manager;
    EXPECT_EQ(manager.clone({&h.channel}), 0u);
    EXPECT_EQ(manager.clone({&h.root}), 1u);
    EXPECT_EQ(manager.clone({&h.left}), 2u);
    const Set &shared = *manager.find_set(0);
    ASSERT_EQ(shared.size(), 1u);
    EXPECT_EQ(shared[0].object, &h.channel);
    EXPECT_FALSE(shared[0].owned);
    // One set goes with its copies (the sanitizer sees any left); the others
    // and the next id stay.
    manager.release(1);
    manager.release(7);
    EXPECT_EQ(manager.find_set(1), nullptr);
    EXPECT_NE(manager.find_set(0), nullptr);
    EXPECT_NE(manager.find_set(2), nullptr);
    EXPECT_EQ(manager.clone({&h.root}), 3u);
    manager.clear();
    EXPECT_EQ(manager.find_set(0), nullptr);
    EXPECT_EQ(manager.clone({&h.right}), 0u);
}

// Copies a ring whose nodes refer to each other in a loop and a chain far
// deeper than the stack could recurse: the walk is a loop.
TEST(CloneManager, CyclesAndLongChains)
{
    const struct {
        const char *what;
        size_t length;
        bool ring;
    } cases[] = {{"ring of three", 3, true}, {"chain of 200000", 200000, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<TestNode> nodes(c.length);
        for (size_t i = 0; i + 1 < c.length; ++i)
            nodes[i].target = &nodes[i + 1];
        if (c.ring)
            nodes.back().target = &nodes.front();
        vko::CloneManager manager;
        const Set &set = *manager.find_set(manager.clone({&nodes.front()}));
        ASSERT_EQ(set.size(), c.length);
        auto *copy = dynamic_cast<TestNode *>(set[0].object);
        for (size_t i = 0; i < c.length && copy; ++i)
            copy = copy->target;
        EXPECT_EQ(copy, c.ring ? set[0].object : nullptr);
    }
}

// A class that inherits the copy of its base would make a base object; the
// run stops, records no set, and deletes what it copied.
TEST(CloneManager, RefusesAClassWithoutItsOwnCopy)
{
    Hierarchy h;
    vko::testing::TestNodeWithoutCopy odd;
    h.right.children = {&odd};
    vko::CloneManager manager;
    EXPECT_EQ(message_of<vko::ErrorWithCStack>([&] { manager.clone({&h.root}); }),
              "[Vesko:CloneManager]Trying to clone a object which does not have cloning mechanism implemented");
    EXPECT_EQ(manager.find_set(0), nullptr);
    EXPECT_EQ(manager.clone({&h.left}), 0u);
}

// Keeps a reference out of the collected graph, so remapping it fails.
class ForgetfulNode : public TestNode {
public:
    static constexpr uint32_t TYPE_ID = 0x7E57AB03;
    bool is_kind_of(uint32_t id) const override { return id == TYPE_ID || TestNode::is_kind_of(id); }
    uint32_t type_id() const override { return TYPE_ID; }
    void collect_clone_dependencies(vko::CloneManager::DependencySet &) override {}
    PersistentObject *clone() const override { return new ForgetfulNode(*this); }
};

TEST(CloneManager, AReferenceOutsideTheGraphFailsTheRun)
{
    TestNode outside;
    ForgetfulNode forgetful;
    forgetful.target = &outside;
    vko::CloneManager manager;
    EXPECT_EQ(message_of<vko::ErrorWithCStack>([&] { manager.clone({&forgetful}); }),
              "[Vesko:CloneMapping] Reference patching failed.");
    EXPECT_EQ(manager.find_set(0), nullptr);

    const vko::CloneMapping empty;
    EXPECT_EQ(empty.lookup(static_cast<vko::PersistentObject *>(nullptr)), nullptr);
    EXPECT_EQ(message_of<vko::ErrorWithCStack>([&] { empty.lookup(&outside); }),
              "[Vesko:CloneMapping] Reference patching failed.");
}

// How scene models are built: a model file is loaded once and run-time
// copies are made of its root; each run has copies of its own, while the
// shared channel stays the database's.
TEST(CloneManager, CopiesOfALoadedFile)
{
    vko::ObjectFactory factory;
    factory.register_creator(TestNode::TYPE_ID, &TestNode::create);
    factory.register_creator(vko::ConstFloatController::TYPE_ID, &vko::create_object<vko::ConstFloatController>);
    Hierarchy h;
    name_all(h);
    const std::string file = vko::testing::saved_object_file({&h.root, &h.left, &h.right, &h.target, &h.channel});
    vko::ObjectDatabase database;
    vko::Archive in = vko::testing::file_archive(file, "model.vesko");
    database.load_content(in);

    vko::CloneManager manager;
    const Set &first = *manager.find_set(manager.clone({database.objects()[0]}));
    const Set &second = *manager.find_set(manager.clone({database.objects()[0]}));
    TestNode *a = copy_named(first, "left");
    TestNode *b = copy_named(second, "left");
    ASSERT_TRUE(a && b);
    EXPECT_NE(a, b);
    EXPECT_NE(a->target, b->target);
    EXPECT_EQ(a->parent, first[0].object);
    EXPECT_EQ(b->parent, second[0].object);
    EXPECT_EQ(a->channel, database.objects()[4]);
    EXPECT_EQ(b->channel, database.objects()[4]);
}

} // namespace
