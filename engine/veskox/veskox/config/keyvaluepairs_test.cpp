/*
 * Checks the pair list through its public methods: comparison, total order, bounds, editing, text
 * form and sorting. Order depends on handles rather than spelling, so the tests that need a
 * smaller and a larger value get them from ordered_values, which compares two interned texts at
 * run time. The comparison tests run tables of cases and ask each question in both directions,
 * with the case's name in the trace. Most lists come from list_of; the sort test fills positions
 * directly instead.
 */
#include "veskox/config/keyvaluepairs.h"

#include "tests/support/errortext.h"
#include "veskox/utility/error.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using vko::idstring;
using vko::KeyValuePairs;

// Goes through set, so pairs keep the order given, but a repeated key would replace the earlier
// value instead of adding a second pair.
KeyValuePairs list_of(std::vector<std::pair<idstring, idstring>> pairs)
{
    KeyValuePairs list;
    for (const auto &[key, value] : pairs)
        list.set(key, value);
    return list;
}

// Two interned values whose handle order is known.
std::pair<idstring, idstring> ordered_values()
{
    idstring a("kv-value-a"), b("kv-value-b");
    return a < b ? std::make_pair(a, b) : std::make_pair(b, a);
}

TEST(KeyValuePairs, ComparisonAndOrderingFollowSizeThenHandles)
{
    const idstring platform("platform"), language("language");
    const auto [low, high] = ordered_values();
    struct Case {
        const char *what;
        KeyValuePairs a, b;
        bool equal, a_less, b_less;
    };
    // In the fourth case a holds {high, low} and b holds {low, high}: b is less at position 0, and
    // position 1, which says the opposite, is not consulted. The last case computes its
    // expectation from the handles, since nothing fixes where the empty value's handle lies
    // relative to low.
    const Case cases[] = {
        {"empty lists", {}, {}, true, false, false},
        {"same keys and values", list_of({{platform, low}, {language, high}}),
         list_of({{platform, low}, {language, high}}), true, false, false},
        {"one value differs, smaller handle first", list_of({{platform, low}, {language, low}}),
         list_of({{platform, low}, {language, high}}), false, true, false},
        {"the first differing position decides", list_of({{platform, high}, {language, low}}),
         list_of({{platform, low}, {language, high}}), false, false, true},
        {"one pair is less than two, whatever the values", list_of({{platform, high}}),
         list_of({{platform, low}, {language, low}}), false, true, false},
        {"the empty value sorts by its handle too", list_of({{platform, idstring()}}), list_of({{platform, low}}),
         false, idstring() < low, low < idstring()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.a == c.b, c.equal);
        EXPECT_EQ(c.b == c.a, c.equal);
        EXPECT_EQ(c.a < c.b, c.a_less);
        EXPECT_EQ(c.b < c.a, c.b_less);
        EXPECT_EQ(c.a.same_pairs(c.b), c.equal);
    }
}

TEST(KeyValuePairs, AKeyMismatchAtOnePositionRaisesTheCheck)
{
    const idstring platform("platform"), language("language"), quality("quality");
    // Position 0 agrees in key and value, so the comparison goes on to position 1, where language
    // meets quality. Different values at position 0 would end it before the check.
    const KeyValuePairs a = list_of({{platform, idstring("win32")}, {language, idstring("french")}});
    const KeyValuePairs b = list_of({{platform, idstring("win32")}, {quality, idstring("french")}});
    EXPECT_EQ(vko::testing::message_of<vko::ErrorWithCStack>([&] { (void)(a == b); }),
              "config/keyvaluepairs:98 key(i) == rhs.key(i) ");
    EXPECT_EQ(vko::testing::message_of<vko::ErrorWithCStack>([&] { (void)(a < b); }),
              "config/keyvaluepairs:114 key(i) == rhs.key(i) ");
    // Lists of other keys may still be asked whether they are the same.
    EXPECT_FALSE(a.same_pairs(b));
    // Sizes decide before any key is looked at.
    EXPECT_FALSE(a == list_of({{quality, idstring()}}));
}

TEST(KeyValuePairs, TheTotalOrderTakesListsOfAnyKeys)
{
    const auto [low, high] = ordered_values();
    // The keys are put in handle order too, so that a case can set a smaller key with a larger
    // value against a larger key with a smaller value.
    const idstring first_key = std::min(idstring("platform"), idstring("language"));
    const idstring second_key = std::max(idstring("platform"), idstring("language"));
    struct Case {
        const char *what;
        KeyValuePairs a, b;
        bool a_before, b_before;
    };
    const Case cases[] = {
        {"same pairs", list_of({{first_key, low}}), list_of({{first_key, low}}), false, false},
        {"sizes first", list_of({{second_key, high}}), list_of({{first_key, low}, {second_key, low}}), true, false},
        {"the key's handle before any value", list_of({{first_key, high}}), list_of({{second_key, low}}), true, false},
        {"same keys: as the list order", list_of({{first_key, low}, {second_key, high}}),
         list_of({{first_key, low}, {second_key, low}}), false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.a.ordered_before(c.b), c.a_before);
        EXPECT_EQ(c.b.ordered_before(c.a), c.b_before);
        // The < operator raises when keys differ at a position it reaches, so it is asked only
        // where the sizes differ or the first keys match. That leaves out the third case. Lists of
        // equal size must hold at least one pair here, because key(0) fails on an empty list.
        if (c.a.size() != c.b.size() || c.a.key(0) == c.b.key(0)) {
            EXPECT_EQ(c.a < c.b, c.a_before);
        }
        // Neither list coming before the other has to mean the same pairs; otherwise an ordered
        // container would treat two different lists as one.
        EXPECT_EQ(!c.a_before && !c.b_before, c.a.same_pairs(c.b));
    }
}

TEST(KeyValuePairs, BoundsEncloseEveryListOfTheSameKeys)
{
    const std::vector<idstring> names = {idstring("platform"), idstring("language")};
    const KeyValuePairs lower = KeyValuePairs::bounds(names, false);
    const KeyValuePairs upper = KeyValuePairs::bounds(names, true);
    ASSERT_EQ(lower.size(), 2u);
    EXPECT_EQ(lower.key(0), names[0]);
    EXPECT_EQ(upper.key(1), names[1]);
    const auto [low, high] = ordered_values();
    // Nine lists, three values at each of two positions. The empty value is among them because an
    // absent property looks up as empty and must still fall strictly between the marks.
    for (idstring first : {idstring(), low, high}) {
        for (idstring second : {idstring(), low, high}) {
            const KeyValuePairs list = list_of({{names[0], first}, {names[1], second}});
            SCOPED_TRACE(list.to_string());
            EXPECT_TRUE(lower < list);
            EXPECT_TRUE(list < upper);
        }
    }
    // No names give an empty list, so there is no pair to carry a mark.
    EXPECT_EQ(KeyValuePairs::bounds({}, true).size(), 0u);
    // The marks have no text to print.
    EXPECT_EQ(lower.to_string(), "{platform=, language=}");
}

TEST(KeyValuePairs, SetReplacesInPlaceAndAppendsNewKeys)
{
    KeyValuePairs list = list_of({{idstring("a"), idstring("1")}, {idstring("b"), idstring("2")}});
    // The present key a keeps position 0 and only its value changes, while c is new and goes to
    // the end. That is why b is still found at position 1 below.
    list.set(idstring("a"), idstring("3"));
    list.set(idstring("c"), idstring("4"));
    EXPECT_EQ(list.to_string(), "{a=3, b=2, c=4}");
    EXPECT_EQ(list.find(idstring("b")), 1u);
    EXPECT_EQ(list.find(idstring("missing")), list.size());
    EXPECT_EQ(list.lookup(idstring("c")), idstring("4"));
    EXPECT_EQ(list.lookup(idstring("missing")), idstring());
    // The list has three pairs, so 3 is the first position outside it; the same number serves as
    // find's answer for a missing key.
    EXPECT_THROW(list.key(3), vko::ErrorWithCStack);
}

TEST(KeyValuePairs, TextFormHasBracesCommasAndNoBlanksAroundEquals)
{
    const std::pair<KeyValuePairs, const char *> cases[] = {
        {KeyValuePairs(), "{}"},
        {list_of({{idstring("platform"), idstring("win32")}}), "{platform=win32}"},
        {list_of({{idstring("platform"), idstring("win32")}, {idstring("language"), idstring("")}}),
         "{platform=win32, language=}"},
    };
    for (const auto &[list, text] : cases)
        EXPECT_EQ(list.to_string(), text);
}

TEST(KeyValuePairs, SortOrdersByKeyHandleThenValueHandle)
{
    const auto [low, high] = ordered_values();
    KeyValuePairs list;
    // set_at accepts only positions that exist, so the three slots are made first.
    list.resize(3);
    list.set_at(0, high, low);
    list.set_at(1, low, high);
    list.set_at(2, low, low);
    // The same two handles serve as keys and values, as their order is known. Sorting turns (high,
    // low), (low, high), (low, low) into (low, low), (low, high), (high, low), so the first two
    // positions show the tie on the key being broken by the value.
    list.sort();
    EXPECT_EQ(list.key(0), low);
    EXPECT_EQ(list.value(0), low);
    EXPECT_EQ(list.value(1), high);
    EXPECT_EQ(list.key(2), high);
}

} // namespace
