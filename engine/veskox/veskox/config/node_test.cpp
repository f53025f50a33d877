/*
 * Checks Node from parsing to script values, with trees built from short XML texts, by direct
 * edits, or from hand-made XMLNode elements. Outputs are seeded with known values before a read,
 * so a wrong write, or a missing one, shows in the comparison. Where messages matter, a capture on
 * the ERR channel is opened before the calls, and its whole text is compared at the end. The
 * remaining tests cover repeated keys, child edits that alias the tree itself, what a copy or an
 * assignment carries over, and how a text becomes a Variant.
 */
#include "veskox/config/node.h"

#include "tests/support/channelcapture.h"
#include "veskox/script/weakpointer.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"
#include "veskox/xml/xmlnode.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <memory>
#include <sstream>
#include <tuple>
#include <string>

namespace {

using vko::idstring;
using vko::Node;

// Returns the tree by value, so each caller owns its own and may edit it freely.
Node parsed(const std::string &text)
{
    Node node;
    Node::parse(node, text);
    return node;
}

TEST(ConfigNode, AbsentParametersLeaveTheOutputAlone)
{
    const Node node = parsed("<n/>");
    const idstring key("missing");
    bool b = true;
    int32_t i = 7;
    float f = 1.5f;
    idstring id("before");
    std::string s = "before";
    vko::Vector3 v(1, 2, 3);
    vko::GQuat q(1, 2, 3, 4);
    float first = 5, second = 6;
    int32_t e = 9;
    const idstring names[] = {idstring("a"), idstring()};
    const int32_t values[] = {1, 2};
    // Opened before the first read, so the empty text expected at the end covers the nine reads
    // and both lookups. An absent enum key is silent too, unlike a present value that matches no
    // name.
    vko::testing::ChannelCapture err(vko::ERR);
    EXPECT_FALSE(node.read_bool(b, key));
    EXPECT_FALSE(node.read_int(i, key));
    EXPECT_FALSE(node.read_float(f, key));
    EXPECT_FALSE(node.read_idstring(id, key));
    EXPECT_FALSE(node.read_string(s, key));
    EXPECT_FALSE(node.read_vector3(v, key));
    EXPECT_FALSE(node.read_rotation(q, key));
    EXPECT_FALSE(node.read_range(first, second, key));
    EXPECT_FALSE(node.read_enum(e, key, names, values));
    EXPECT_TRUE(b);
    EXPECT_EQ(i, 7);
    EXPECT_EQ(f, 1.5f);
    EXPECT_EQ(id, idstring("before"));
    EXPECT_EQ(s, "before");
    EXPECT_EQ(v.z, 3.0f);
    EXPECT_EQ(q, vko::GQuat(1, 2, 3, 4));
    EXPECT_EQ(first, 5.0f);
    EXPECT_EQ(second, 6.0f);
    EXPECT_EQ(e, 9);
    EXPECT_EQ(node.parameter_ref(key), "");
    EXPECT_EQ(node.parameter_idstring(key), idstring());
    EXPECT_EQ(err.text(), "");
}

// Each text is read three ways, and all three reads answer true: the result reports that the key
// is present, not that the text converted. "yes" therefore gives false, 0 and 0.0 with three
// successes. "0x10" gives 0 as an integer, because decimal reading stops at the x, but 16 as a
// float.
TEST(ConfigNode, TypedReadsConvertLikeTheCLibrary)
{
    struct Case {
        const char *text;
        bool b;
        int32_t i;
        float f;
    };
    const Case cases[] = {
        {"true", true, 0, 0.0f},    {"True", false, 0, 0.0f}, {"TRUE", false, 0, 0.0f},
        {"1", false, 1, 1.0f},      {"yes", false, 0, 0.0f},  {"true ", false, 0, 0.0f},
        {"0x10", false, 0, 16.0f},  {" 42abc", false, 42, 42.0f}, {"-3.75", false, -3, -3.75f},
        // Integers beyond 32 bits saturate, as the XML node's reads do.
        {"2147483647", false, INT32_MAX, 2147483647.0f},
        {"2147483648", false, INT32_MAX, 2147483648.0f},
        {"99999999999", false, INT32_MAX, 99999999999.0f},
        {"-2147483649", false, INT32_MIN, -2147483649.0f},
        {"-99999999999999999999", false, INT32_MIN, -99999999999999999999.0f},
    };
    for (const Case &c : cases) {
        Node node;
        node.set_parameter(idstring("k"), c.text);
        // Starts as the opposite of the expected value, and the numbers start at 99, which no row
        // expects, so a read that answers true without writing fails.
        bool b = !c.b;
        int32_t i = 99;
        float f = 99;
        EXPECT_TRUE(node.read_bool(b, idstring("k")));
        EXPECT_TRUE(node.read_int(i, idstring("k")));
        EXPECT_TRUE(node.read_float(f, idstring("k")));
        EXPECT_EQ(b, c.b) << c.text;
        EXPECT_EQ(i, c.i) << c.text;
        EXPECT_EQ(f, c.f) << c.text;
    }
}

TEST(ConfigNode, VectorRotationAndRangeReads)
{
    const Node node = parsed("<n v=\"4 5\" r=\"0 0 1 90\" axis=\"0 0 1\" one=\"2.5\" two=\"1 3\" none=\"abc\"/>");
    vko::Vector3 v(1, 2, 3);
    EXPECT_TRUE(node.read_vector3(v, idstring("v")));
    EXPECT_EQ(v.x, 4.0f);
    EXPECT_EQ(v.y, 5.0f);
    // The text "4 5" has no third number, so z keeps its seed of 3.
    EXPECT_EQ(v.z, 3.0f);

    vko::GQuat q;
    EXPECT_TRUE(node.read_rotation(q, idstring("r")));
    EXPECT_NEAR(q.x, 0.0f, 1e-6);
    // Half of 90 degrees is 45, whose sine and cosine are both about 0.7071: the sine goes to z
    // along the axis, the cosine to w.
    EXPECT_NEAR(q.z, 0.70710677f, 1e-5);
    EXPECT_NEAR(q.w, 0.70710677f, 1e-5);
    q = vko::GQuat(1, 1, 1, 1);
    // With the angle missing, the result is the identity and not the seeded (1, 1, 1, 1). A short
    // rotation text thus overwrites the output, where a short vector text leaves components alone.
    EXPECT_TRUE(node.read_rotation(q, idstring("axis")));
    EXPECT_EQ(q, vko::GQuat::identity());

    // "abc" supplies no number, so first keeps its 7 and second is set to that same 7, not left at
    // 8.
    const std::tuple<const char *, float, float> ranges[] = {{"one", 2.5f, 2.5f}, {"two", 1.0f, 3.0f},
                                                             {"none", 7.0f, 7.0f}};
    for (const auto &[key, a, b] : ranges) {
        float first = 7, second = 8;
        EXPECT_TRUE(node.read_range(first, second, idstring(key)));
        EXPECT_EQ(first, a) << key;
        EXPECT_EQ(second, b) << key;
    }
}

// The numbers a node reads are the C library's: atof's double rounded to
// float, scanf's "%f %f %f", and a stream's two >> for a range.
TEST(ConfigNode, NumberReadsTakeWhatTheLibraryReads)
{
    const char *const texts[] = {
        "1", "-2.5", "+3.25", ".5", "-.5", "5.", "1.2.3", "1-2", "--1", "+-1", "-+1", "++1", "-", "+", ".", "",
        "   ", "  7  8  9 ", "0.1 0.2 0.3", "\t-0", "-0.0", "16777217", "0.30000000000000004", "123456789.123456789",
        "0.1000000000000000055511151231257827", "3.4028235677973366e38", "340282366920938463463374607431768211456",
        "0.000000000000000000000000000000000000000000001", "0.00000000000000000000000000000000000000001",
        "1 2 3 4", "1e3", "2.5E-1 4", "0x10", "inf", "-nan", " 42abc", "7 x", "1,5", "3 .",
    };
    // Compares bit patterns, because float equality would accept 0.0 for -0.0 and would reject a
    // NaN even against itself.
    const auto bits = [](float f) { return std::bit_cast<uint32_t>(f); };
    for (const char *text : texts) {
        SCOPED_TRACE(std::string("\"") + text + "\"");
        Node node;
        node.set_parameter(idstring("k"), text);

        float f = 99.0f;
        EXPECT_TRUE(node.read_float(f, idstring("k")));
        // The expected value goes through double first, as rounding twice can differ in the last
        // bit from reading a float directly.
        EXPECT_EQ(bits(f), bits(static_cast<float>(std::atof(text))));

        vko::Vector3 v(1, 2, 3);
        // Has the same seeds as v, since sscanf stops at the first failure and leaves the rest
        // untouched: "7 x" must give (7, 2, 3) on both sides.
        float xyz[3] = {1, 2, 3};
        std::sscanf(text, "%f %f %f", &xyz[0], &xyz[1], &xyz[2]);
        EXPECT_TRUE(node.read_vector3(v, idstring("k")));
        EXPECT_EQ(bits(v.x), bits(xyz[0]));
        EXPECT_EQ(bits(v.y), bits(xyz[1]));
        EXPECT_EQ(bits(v.z), bits(xyz[2]));

        std::istringstream in(text);
        float a = 7.0f, b = 0.0f, expected_first = 7.0f, expected_second = 7.0f;
        // The expected values are taken from a and b only after a successful extraction, because a
        // failed one may store zero. "7 x" gives (7, 7), and a text with no number leaves both at
        // 7.
        if (in >> a) {
            expected_first = a;
            expected_second = in >> b ? b : a;
        }
        float first = 7.0f, second = 8.0f;
        EXPECT_TRUE(node.read_range(first, second, idstring("k")));
        EXPECT_EQ(bits(first), bits(expected_first));
        EXPECT_EQ(bits(second), bits(expected_second));
    }
}

TEST(ConfigNode, EnumAndRequiredParameterLog)
{
    const Node node = parsed("<unit kind=\"tank\" other=\"boat\" empty=\"\"/>");
    const idstring names[] = {idstring("car"), idstring("tank"), idstring()};
    const int32_t values[] = {10, 20, 30};
    vko::testing::ChannelCapture err(vko::ERR);
    int32_t out = 0;
    EXPECT_TRUE(node.read_enum(out, idstring("kind"), names, values));
    EXPECT_EQ(out, 20);
    // The empty value matches the terminator at index 2 and so yields values[2], which is 30. This
    // is why values needs an entry for the terminator.
    EXPECT_TRUE(node.read_enum(out, idstring("empty"), names, values));
    EXPECT_EQ(out, 30);
    out = 5;
    EXPECT_FALSE(node.read_enum(out, idstring("other"), names, values));
    EXPECT_EQ(out, 5);
    EXPECT_TRUE(node.require_parameter(idstring("kind")));
    EXPECT_FALSE(node.require_parameter(idstring("speed")));
    // Exactly two lines, in call order: the unmatched "boat" and the missing "speed". The
    // successful calls before them add nothing.
    EXPECT_EQ(err.text(), "[xml_parameter] No such parameter p=boat for node unit\n"
                          "[XML] Required parameter speed is missing from node unit\n");
}

TEST(ConfigNode, RepeatedKeysAndParameterEdits)
{
    Node node = parsed("<n a=\"1\" k=\"first\" k=\"second\"/>");
    const idstring k("k");
    EXPECT_EQ(node.num_parameters(), 3u);
    EXPECT_EQ(node.parameter_ref(k), "first");
    // Only the first record with the key goes, which uncovers the second one.
    node.clear_parameter(k);
    EXPECT_EQ(node.parameter_ref(k), "second");
    node.set_parameter(idstring("a"), idstring("changed"));
    node.set_parameter(idstring("z"), "new");
    node.clear_parameter(idstring("absent"));
    // One record was cleared and z was appended, while a was replaced in place, leaving a, k, z.
    // The assertion stops the test here on a wrong count, before the lookups by index.
    ASSERT_EQ(node.num_parameters(), 3u);
    EXPECT_EQ(node.parameter_key(0), idstring("a"));
    EXPECT_EQ(node.parameter_value(0), "changed");
    EXPECT_EQ(node.parameter_key(2), idstring("z"));
    EXPECT_EQ(node.parameter_idstring(idstring("z")), idstring("new"));
    EXPECT_THROW(node.parameter_key(3), vko::ErrorWithCStack);
}

// Joins the names of the direct children, so one string comparison checks both their order and
// their number.
std::string child_names(const Node &node)
{
    std::string out;
    for (const Node &child : node.children())
        out += child.name().s();
    return out;
}

TEST(ConfigNode, ChildEditsAndTheirReferences)
{
    Node node(idstring("root"), false);
    node.make_child(idstring("a"));
    node.make_child(idstring("c"));
    node.make_child_at(idstring("b"), 1);
    // An index equal to the number of children is accepted and appends.
    node.make_child_at(idstring("d"), node.num_children());
    EXPECT_EQ(child_names(node), "abcd");
    EXPECT_EQ(node.index_of_child(node.child(2)), 2u);

    Node source(idstring("e"), false);
    source.set_parameter(idstring("p"), "1");
    Node &stored = node.add_child(source);
    source.set_parameter(idstring("p"), "2");
    // The stored child is a copy, so the later edit of source does not reach it. The reference
    // must be read here, before the next insertion can move the children.
    EXPECT_EQ(stored.parameter_ref(idstring("p")), "1");
    // The argument refers into the very sequence being changed, so the insertion must not lose the
    // source while shifting or growing.
    node.insert_child_at(node.child(0), 0);
    EXPECT_EQ(child_names(node), "aabcde");

    // Removal shifts later children by assignment: a weak pointer on
    // position k now sees the node at k; the last position is gone.
    vko::WeakPointer<Node> second(&node.child(1));
    vko::WeakPointer<Node> last(&node.child(5));
    // The children go from a a b c d e to a b c d e: position 1 held the second a and now holds b,
    // and position 5 no longer exists.
    node.remove_child_at(0);
    EXPECT_EQ(second.get(), &node.child(1));
    EXPECT_EQ(second->name(), idstring("b"));
    EXPECT_EQ(last.get(), nullptr);

    // A node may take a copy of itself or of a descendant.
    node.add_child(node);
    // The copy has the five children from before the append and does not contain itself.
    EXPECT_EQ(child_names(node.child(5)), "abcde");
    // The source lives inside the children being replaced, so its content has to survive until the
    // assignment is done.
    node = node.child(5);
    EXPECT_EQ(child_names(node), "abcde");
    node.child(1) = node;
    EXPECT_EQ(child_names(node.child(1)), "abcde");
    // The nested copy shows the tree as it was before the assignment, when b had no children.
    EXPECT_EQ(child_names(node.child(1).child(1)), "");

    const Node outside;
    EXPECT_THROW(node.index_of_child(outside), vko::ErrorWithCStack);
    EXPECT_THROW(node.child(5), vko::ErrorWithCStack);
    // Five children remain, so 5 would still append here and 6 is the first index refused. For
    // child and remove_child_at, 5 is already outside.
    EXPECT_THROW(node.make_child_at(idstring("x"), 6), vko::ErrorWithCStack);
    EXPECT_THROW(node.remove_child_at(5), vko::ErrorWithCStack);
}

TEST(ConfigNode, CopiesHaveTheirOwnIdentity)
{
    Node owned(idstring("n"), true);
    owned.make_child(idstring("c"));
    owned.set_data("d");
    Node copy(owned);
    EXPECT_FALSE(copy.owned_by_script());
    EXPECT_NE(copy.key(), owned.key());
    EXPECT_EQ(copy.child(0).name(), idstring("c"));
    EXPECT_EQ(copy.data(), "d");

    Node target(idstring("t"), true);
    // Taken before the assignment, to show that target keeps its identity and ownership while the
    // name changes from t to n.
    const uint32_t key = target.key();
    target = copy;
    EXPECT_TRUE(target.owned_by_script());
    EXPECT_EQ(target.key(), key);
    EXPECT_EQ(target.name(), idstring("n"));
}

TEST(ConfigNode, CopyFromAnXMLElement)
{
    // <a x="1" x="2" y="3">text<b z="4">inner</b><c/></a>
    vko::XMLNode a;
    a.make_element(idstring("a"));
    a.add_parameter(idstring("x"), "1");
    // The second x replaces the first on copying, as parameters are set one by one: two remain,
    // with x as "2". Parsing a text with a repeated key keeps both records instead.
    a.add_parameter(idstring("x"), "2");
    a.add_parameter(idstring("y"), "3");
    auto text = std::make_unique<vko::XMLNode>();
    text->make_text("text");
    a.append_child(std::move(text));
    auto b = std::make_unique<vko::XMLNode>();
    b->make_element(idstring("b"));
    b->add_parameter(idstring("z"), "4");
    auto inner = std::make_unique<vko::XMLNode>();
    inner->make_text("inner");
    b->append_child(std::move(inner));
    a.append_child(std::move(b));
    auto c = std::make_unique<vko::XMLNode>();
    c->make_element(idstring("c"));
    a.append_child(std::move(c));
    Node node;
    node.copy_from(a);
    EXPECT_EQ(node.name(), idstring("a"));
    ASSERT_EQ(node.num_parameters(), 2u);
    EXPECT_EQ(node.parameter_ref(idstring("x")), "2");
    // The text child comes first in the element but is skipped, so b is child 0.
    EXPECT_EQ(child_names(node), "bc");
    EXPECT_EQ(node.child(0).parameter_ref(idstring("z")), "4");
    EXPECT_EQ(node.data(), "");
    EXPECT_EQ(node.child(0).data(), "");
}

TEST(ConfigNode, VariantsFromText)
{
    using vko::Variant;
    struct Case {
        const char *text;
        const char *type;
        Variant::Kind kind;
    };
    // Rows without a type name are guessed: "12abc" is a number from its leading digits, and "0"
    // is a number while "0.0" and "00" stay strings. A named type decides the kind whatever the
    // text, so "x" as boolean is still a boolean.
    const Case cases[] = {
        {"12", "int", Variant::INTEGER}, {"0.0", "", Variant::STRING},     {"false", "string", Variant::STRING},
        {"true", "", Variant::BOOLEAN},  {"1.5", "", Variant::NUMBER},     {"12abc", "", Variant::NUMBER},
        {"0", "", Variant::NUMBER},      {"00", "", Variant::STRING},      {"x", "boolean", Variant::BOOLEAN},
        {"2.5", "number", Variant::NUMBER},
    };
    for (const Case &c : cases)
        EXPECT_EQ(vko::variant_from_typed_text(c.text, idstring(c.type)).kind(), c.kind) << c.text << " " << c.type;
    EXPECT_EQ(vko::variant_from_typed_text("12", idstring("int")).as_integer(), 12);
    // Integers beyond 32 bits saturate at the nearest limit, as in read_int.
    EXPECT_EQ(vko::variant_from_typed_text("99999999999", idstring("int")).as_integer(), INT32_MAX);
    EXPECT_EQ(vko::variant_from_typed_text("-99999999999", idstring("int")).as_integer(), INT32_MIN);
    EXPECT_EQ(vko::variant_from_text("12abc", 0).as_number(), 12.0f);
    EXPECT_FALSE(vko::variant_from_text("x", 1).as_boolean());
    // A kind outside 0 to 4 gives a nil value rather than a guess.
    EXPECT_EQ(vko::variant_from_text("x", 7).kind(), Variant::NIL);
}

} // namespace
