/*
 * Checks the XML tree through its public calls: selecting children by kind, reading attributes,
 * deep copies, text storage, script handles and heap use. Small builders make root nodes of their
 * own, and sample() joins them into a five-child tree that several tests index by position, so its
 * order is part of what they expect. Joining copies a node into the receiving tree, after which
 * tests reach it through child(). The handle tests add a Lua interpreter, and the last test
 * compares live heap blocks around a large tree.
 */
#include "veskox/xml/xmlnode.h"

#include "tests/support/scripttesting.h"
#include "veskox/memory/defaultheap.h"
#include "veskox/script/interpreter.h"

#include "lua.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using vko::idstring;
using vko::XMLNode;

// The builders return roots that own their trees. append_child takes such a root over and answers
// a copy, so code that wants the joined node must use that answer or child().
std::unique_ptr<XMLNode> element(const char *name)
{
    auto node = std::make_unique<XMLNode>();
    node->make_element(idstring(name));
    return node;
}

std::unique_ptr<XMLNode> text(const char *data)
{
    auto node = std::make_unique<XMLNode>();
    node->make_text(data);
    return node;
}

// make_macro leaves the name alone, so the node still reports "xdefine" in names(), while the
// definition it carries is called "@" plus the argument: macro("m") gives "@m".
std::unique_ptr<XMLNode> macro(const char *name)
{
    auto node = element("xdefine");
    vko::XMLMacro definition;
    definition.name = std::string("@") + name;
    definition.body = "body";
    node->make_macro(definition);
    return node;
}

std::vector<std::string> names(const XMLNode &node, int mask)
{
    std::vector<std::string> out;
    for (XMLNode *child : node.children(mask))
        out.push_back(child->name().s());
    return out;
}

// x <a>y</a> <xdefine/> <b/> z
std::unique_ptr<XMLNode> sample()
{
    // Positions the tests rely on: 0 is the text x, 1 is a, 2 is the macro, 3 is b, 4 is the text
    // z.
    auto root = element("root");
    root->append_child(text("x"));
    auto a = element("a");
    a->append_child(text("y"));
    root->append_child(std::move(a));
    root->append_child(macro("m"));
    root->append_child(element("b"));
    root->append_child(text("z"));
    return root;
}

TEST(XMLNode, IteratorsSelectKindsByMask)
{
    const auto root = sample();
    EXPECT_EQ(names(*root, XMLNode::ELEMENT), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(names(*root, XMLNode::ELEMENTS_AND_TEXT), (std::vector<std::string>{"#text", "a", "b", "#text"}));
    EXPECT_EQ(names(*root, XMLNode::ELEMENTS_AND_MACROS), (std::vector<std::string>{"a", "xdefine", "b"}));
    // A cleared node has no kind and no iterator stops at it.
    root->child(1)->clear();
    // clear() leaves the node in its parent's list. NONE is 0 and shares no bit with a mask, not
    // even with 7, which selects all three kinds.
    EXPECT_EQ(root->child(1)->type(), XMLNode::NONE);
    EXPECT_EQ(names(*root, XMLNode::ELEMENTS_AND_TEXT | XMLNode::MACRO),
              (std::vector<std::string>{"#text", "xdefine", "b", "#text"}));
    // Every iterator past the last child equals the end.
    auto it = root->first_child(XMLNode::MACRO);
    // The macro at index 2 is the one match, so a single step runs past the last child. The end
    // was built with mask 0, so equality must not depend on the masks.
    it.next();
    EXPECT_TRUE(it == root->end_child());
    EXPECT_FALSE(root->first_child(XMLNode::MACRO) == root->end_child());
}

TEST(XMLNode, DataConcatenatesTheTextBelow)
{
    const auto root = sample();
    // Depth first: x, then y from inside a, then z. The macro's body is no text node and adds
    // nothing.
    EXPECT_EQ(root->data(), "xyz");
    EXPECT_EQ(root->child(0)->data(), "x");
    EXPECT_EQ(root->child(3)->data(), "");
    auto only_empty = element("e");
    only_empty->append_child(element("inner"));
    EXPECT_EQ(only_empty->data(), "");
}

TEST(XMLNode, ParameterLookupsTakeTheFirstMatch)
{
    auto node = element("n");
    const idstring key("key");
    node->add_parameter(key, "first");
    node->add_parameter(key, "second");
    node->add_parameter(idstring("b"), "True");
    node->add_parameter(idstring("t"), "true");
    node->add_parameter(idstring("i"), "12abc");
    node->add_parameter(idstring("l"), "abc");
    node->add_parameter(idstring("big"), "99999999999");
    node->add_parameter(idstring("f"), "2.5e1x");
    EXPECT_TRUE(node->has_parameter(key));
    EXPECT_FALSE(node->has_parameter(idstring("missing")));
    EXPECT_EQ(node->parameter_or(key, ""), "first");
    EXPECT_EQ(node->parameter_or(idstring("missing"), "fallback"), "fallback");
    EXPECT_EQ(node->parameter_idstring(key, idstring()), idstring("first"));
    EXPECT_EQ(node->parameter_idstring(idstring("missing"), idstring("d")), idstring("d"));

    struct BoolCase {
        const char *key;
        bool found;
        bool value;
    };
    for (const BoolCase &c : {BoolCase{"b", true, false}, BoolCase{"t", true, true}, BoolCase{"i", true, false},
                              BoolCase{"missing", false, true}}) {
        SCOPED_TRACE(c.key);
        // Starting from true shows who wrote: the found keys holding "True" and "12abc" must turn
        // it to false, while the missing key must leave it standing.
        bool value = true;
        EXPECT_EQ(node->read_bool(value, idstring(c.key)), c.found);
        EXPECT_EQ(value, c.value);
    }
    // Numbers are read as far as they go: "12abc" gives 12, "abc" gives 0 and still counts as
    // found, and "99999999999" stops at the largest int.
    int i = -1;
    EXPECT_TRUE(node->read_int(i, idstring("i")));
    EXPECT_EQ(i, 12);
    EXPECT_TRUE(node->read_int(i, idstring("l")));
    EXPECT_EQ(i, 0);
    EXPECT_TRUE(node->read_int(i, idstring("big")));
    EXPECT_EQ(i, 2147483647);
    EXPECT_FALSE(node->read_int(i, idstring("missing")));
    float f = 0.0f;
    EXPECT_TRUE(node->read_float(f, idstring("f")));
    EXPECT_EQ(f, 25.0f);
}

// Colours never take names; a hex text without digits is still found.
TEST(XMLNode, ColourAndHexadecimalAttributes)
{
    auto node = element("n");
    node->add_parameter(idstring("hex"), "80ff0000");
    node->add_parameter(idstring("numbers"), "255 128 0");
    node->add_parameter(idstring("name"), "red");
    node->add_parameter(idstring("word"), "0x1F");
    node->add_parameter(idstring("none"), "zz");
    vko::DIColor color(0.25f, 0.25f, 0.25f, 0.25f);
    EXPECT_FALSE(node->read_color(color, idstring("missing")));
    EXPECT_EQ(color, vko::DIColor(0.25f, 0.25f, 0.25f, 0.25f));
    EXPECT_TRUE(node->read_color(color, idstring("hex")));
    // The hex form puts alpha first: in "80ff0000" the 80 is alpha, 128 of 255, and the ff is red.
    EXPECT_FLOAT_EQ(color.r, 1.0f);
    EXPECT_FLOAT_EQ(color.a, 128.0f / 255);
    EXPECT_TRUE(node->read_color(color, idstring("numbers")));
    EXPECT_FLOAT_EQ(color.g, 128.0f / 255);
    // A colour name is found but not understood: the answer is true and the colour becomes opaque
    // black instead of keeping what it held.
    EXPECT_TRUE(node->read_color(color, idstring("name")));
    EXPECT_EQ(color, vko::DIColor(0, 0, 0, 1));

    uint32_t value = 7;
    EXPECT_FALSE(node->read_hex(value, idstring("missing")));
    EXPECT_EQ(value, 7u);
    EXPECT_TRUE(node->read_hex(value, idstring("word")));
    EXPECT_EQ(value, 0x1Fu);
    EXPECT_TRUE(node->read_hex(value, idstring("none")));
    EXPECT_EQ(value, 0x1Fu);
}

// A vector takes what "%f %f %f" reads; the rest keeps the earlier value.
TEST(XMLNode, VectorAttributesKeepTheComponentsTheTextLacks)
{
    const struct {
        const char *text;
        vko::Vector3 expected;
    } cases[] = {
        {"1 2 3", {1, 2, 3}},
        {"1.5 -2", {1.5f, -2, 9}},
        {"4", {4, 8, 9}},
        {"x 2 3", {7, 8, 9}},
        {"", {7, 8, 9}},
        {"1 2 3 4", {1, 2, 3}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        auto node = element("n");
        node->add_parameter(idstring("v"), c.text);
        // Starting from 7, 8, 9 shows which components were written: "1.5 -2" leaves the 9, and "x
        // 2 3" fails at its first component, so the later numbers are not reached.
        vko::Vector3 v(7, 8, 9);
        EXPECT_TRUE(node->read_vector3(v, idstring("v")));
        EXPECT_EQ(v, c.expected);
        EXPECT_FALSE(node->read_vector3(v, idstring("missing")));
        EXPECT_EQ(v, c.expected);
    }
}

TEST(XMLNode, ChildIndexIsChecked)
{
    const auto root = sample();
    EXPECT_EQ(root->child(-1), nullptr);
    EXPECT_EQ(root->child(root->num_children()), nullptr);
    EXPECT_EQ(root->child(0)->data(), "x");
}

TEST(XMLNode, CopiesAreDeepAndTakeTheReadOnlyFlag)
{
    auto root = sample();
    root->add_parameter(idstring("p"), "v");
    root->set_line(7);
    root->set_file(idstring("f.xml"));

    XMLNode target;
    target.make_element(idstring("target"));
    // The flag is set on the target alone. The source stays writable, so the read-only state found
    // below comes from the tree the copy joined.
    target.set_read_only(true);
    target.add_child_copy(*root);
    XMLNode *copy = target.child(0);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->parent(), &target);
    EXPECT_EQ(copy->name(), idstring("root"));
    EXPECT_EQ(copy->parameter_or(idstring("p"), ""), "v");
    EXPECT_EQ(copy->line(), 7);
    EXPECT_EQ(copy->file(), "f.xml");
    EXPECT_EQ(copy->data(), "xyz");
    EXPECT_EQ(copy->child(1)->parent(), copy);
    // The macro definition travels with its node.
    EXPECT_EQ(copy->child(2)->macro().name, "@m");
    // The whole copied subtree is read-only: clear and set_name do nothing.
    EXPECT_TRUE(copy->child(1)->child(0)->read_only());
    copy->child(1)->clear();
    copy->child(1)->set_name(idstring("renamed"));
    EXPECT_EQ(copy->child(1)->name(), idstring("a"));
    EXPECT_EQ(copy->child(1)->num_children(), 1);
    // The source is untouched.
    EXPECT_FALSE(root->read_only());
    // Clearing the source's a must leave the y in the copy, which has nodes of its own.
    root->child(1)->clear();
    EXPECT_EQ(copy->child(1)->data(), "y");
}

TEST(XMLNode, ChangingKinds)
{
    auto node = sample();
    node->add_parameter(idstring("p"), "v");
    // A text sits where the lists were, so turning an element into a text has to give up its
    // parameters and children.
    node->make_text("t");
    EXPECT_EQ(node->type(), XMLNode::TEXT);
    EXPECT_EQ(node->name(), vko::XMLWords::get().text);
    EXPECT_TRUE(node->parameters().empty());
    EXPECT_EQ(node->num_children(), 0);
    EXPECT_EQ(node->data(), "t");

    auto other = sample();
    other->clear_children();
    EXPECT_EQ(other->num_children(), 0);
    EXPECT_EQ(other->type(), XMLNode::ELEMENT);
}

// Texts of every length around the two forms a text takes: in the node up
// to fifteen bytes, in the tree's memory beyond.
TEST(XMLNode, TextsOfEveryLengthKeepTheirBytes)
{
    XMLNode node;
    node.make_element(idstring("n"));
    std::vector<std::string> values;
    // The lengths stand on both sides of the steps in XMLText: 3 and 4, 7 and 8, and 8 and 9 pick
    // different loads in inline_copy; 15 and 16 divide the inline form from the pointing one.
    for (const size_t length : {0, 1, 2, 3, 4, 7, 8, 9, 14, 15, 16, 17, 100, 5000}) {
        std::string value;
        // The letters depend on position and length, so a shifted or missing byte shows: length 2
        // gives "cj".
        for (size_t i = 0; i < length; ++i)
            value += static_cast<char>('a' + (i * 7 + length) % 26);
        values.push_back(value);
        node.add_parameter(idstring("k" + std::to_string(length)), value);
    }
    const XMLNode copy(node);
    for (const XMLNode *n : {static_cast<const XMLNode *>(&node), &copy}) {
        ASSERT_EQ(n->parameters().size(), values.size());
        for (size_t i = 0; i < values.size(); ++i) {
            const vko::XMLText &text = n->parameters()[i].value;
            SCOPED_TRACE(values[i].size());
            EXPECT_EQ(text.view(), values[i]);
            EXPECT_EQ(std::string(text.c_str()), values[i]);  // zero-terminated
        }
    }
    // One node takes all the texts in turn, so the form of the previous one must not show in the
    // next.
    XMLNode text;
    for (const std::string &value : values) {
        text.make_text(value);
        EXPECT_EQ(text.data(), value);
        EXPECT_EQ(text.text(), value);
    }
}

// What scripts hold of a node is made beside the tree when first asked for
// and goes with the node: a node keeps one key, and only the nodes a
// change takes away read as gone.
class XMLNodeHandles : public vko::testing::ScriptTest {
protected:
    XMLNodeHandles()
    {
        XMLNode::register_script_class(interpreter.state());
    }
    void set_global(const char *name, XMLNode *node)
    {
        node->push(interpreter.state());
        lua_setglobal(interpreter.state(), name);
    }
    std::string run(const char *code) { return vko::testing::run(interpreter, code); }

    vko::LuaInterpreter interpreter{vko::MAIN_THREAD, true, false, false, vko::LuaInterpreter::DEFAULT_HEAP_ALLOCATOR};
};

TEST_F(XMLNodeHandles, OnlyTheNodesAChangeTakesAwayReadAsGone)
{
    auto root = sample();
    root->child(1)->append_child(element("deep"));
    // The key is asked for before the node has a handle; the pushes below must not give it
    // another.
    const uint32_t key = root->child(1)->key();
    set_global("root", root.get());
    set_global("a", root->child(1));
    set_global("deep", root->child(1)->child(1));
    set_global("b", root->child(3));
    set_global("again", root->child(1));
    EXPECT_EQ(run("return tostring(again == a) .. tostring(again:key() == a:key())"), "truetrue");
    EXPECT_EQ(root->child(1)->key(), key);

    root->child(1)->clear_children();
    EXPECT_EQ(run("return tostring(a:alive()) .. tostring(deep:alive()) .. tostring(b:alive())"), "truefalsetrue");
    // A root that forgets everything gives its memory back; its own handle stays.
    root->clear();
    EXPECT_EQ(run("return tostring(root:alive()) .. tostring(a:alive()) .. root:num_children()"), "truefalse0");
    root.reset();
    EXPECT_EQ(run("return root:alive()"), "false");
}

// Nodes, attribute lists and texts sit in a few large blocks of the tree,
// whichever way the tree was made; they go back with it.
TEST(XMLNode, ATreeTakesAFewHeapBlocksAndGivesThemBack)
{
    vko::DefaultHeap *heap = vko::default_heap();
    // Interned before the count is taken, so what the symbol table needs for these names does not
    // enter the comparison.
    const idstring root_name("root"), item("item"), name("name"), v("v");
    {
        // What the first node of a process sets up for good (the script
        // class among it) is not the tree's.
        XMLNode first;
        first.append_copy(XMLNode()).make_element(item);
    }
    const size_t before = heap->live_count();
    {
        XMLNode root;
        root.make_element(root_name);
        for (int i = 0; i < 2000; ++i) {
            XMLNode &child = root.append_copy(XMLNode());
            child.make_element(item);
            // At least 25 bytes, too long for the inline form, so these go to the tree's memory.
            // The bare numbers below have at most four digits and stay inside the value.
            child.add_parameter(name, "item number " + std::to_string(i) + " of the list");
            child.add_parameter(v, std::to_string(i));
        }
        EXPECT_EQ(root.num_children(), 2000);
        // There are 2000 nodes with two attributes apiece, so one block per node would already
        // pass this limit many times over.
        EXPECT_LT(heap->live_count() - before, 64u);
    }
    EXPECT_EQ(heap->live_count(), before);
}

} // namespace
