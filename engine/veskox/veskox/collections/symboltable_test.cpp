/*
 * Tests the interning of names from the bottom up: first the hash and probing of the pointer set,
 * then a table's copying, chunks and growth, and last the identifiers built on it. The SymbolTable
 * tests that check counts use a table of their own, so these start from a known state. Identifiers
 * go through the one process-wide table, which keeps whatever earlier tests stored, so their tests
 * compare pointers and texts and never its size.
 */
#include "veskox/collections/symboltable.h"

#include "veskox/utility/error.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

// The check reports a fixed source name and line, so this text does not change when
// symboltable.cpp is edited.
const char *const TOO_LONG = "collections/symboltable:44 len < BUFFER_SIZE idstring too long";

// "a" is 97, and adding 97 >> 5 = 3 gives 100. The two bytes of the fifth case count as -61 and
// -87: -61 * 65599 - 87 = -4001626, its shift by 5 adds -125051, and the magnitude of the sum is
// 4126677.
TEST(SymbolHashSet, HashCountsBytesAsSigned)
{
    struct Case {
        const char *text;
        uint32_t hash;
    } cases[] = {
        {"", 0},
        {"a", 100},
        {"ab", 6562051},
        {"game", 407736399},
        {"\xC3\xA9", 4126677},           // unsigned bytes would give another value
        {"bmhjH\xFA", 2147483648u},      // works out to the most negative 32-bit value
    };
    for (const Case &c : cases)
        EXPECT_EQ(vko::SymbolHashSet::hash(c.text), c.hash) << c.text;
}

TEST(SymbolHashSet, MostNegativeHashLandsInRange)
{
    // The home slot is 648. Taken as a signed number, this hash would give a negative index.
    vko::SymbolHashSet set(1000);
    const char *text = "bmhjH\xFA";
    set.insert(text);
    EXPECT_EQ(set.find_slot(text, false), 2147483648u % 1000);
}

// Texts whose home slot is the last one, found by trying names.
std::vector<std::string> texts_homed_at(uint32_t slot, uint32_t capacity, size_t count)
{
    std::vector<std::string> found;
    // Ends only when enough names are found, so the slot must be below the capacity.
    for (int i = 0; found.size() < count; ++i) {
        std::string name = "n" + std::to_string(i);
        if (vko::SymbolHashSet::hash(name.c_str()) % capacity == slot)
            found.push_back(name);
    }
    return found;
}

TEST(SymbolHashSet, ProbingWrapsFromTheLastSlotToTheFirst)
{
    // All three names have home slot 999. The first takes it, the second wraps to 0, and the third
    // would pass both and stop at 1. Asking for that slot reserves nothing, so the used count
    // stays 2.
    vko::SymbolHashSet set(1000);
    const std::vector<std::string> names = texts_homed_at(999, 1000, 3);
    set.insert(names[0].c_str());
    set.insert(names[1].c_str());
    EXPECT_EQ(set.find_slot(names[0].c_str(), false), 999);
    EXPECT_EQ(set.find_slot(names[1].c_str(), false), 0);
    // An equal text in another buffer is found by content.
    const std::string copy = names[1];
    EXPECT_EQ(set.find_slot(copy.c_str(), false), 0);
    EXPECT_EQ(set.find_slot(names[2].c_str(), false), -1);
    EXPECT_EQ(set.find_slot(names[2].c_str(), true), 1);
    EXPECT_EQ(set.used(), 2);
}

TEST(SymbolHashSet, EmptySetGrowsOnFirstInsert)
{
    // Capacity 0 has no slot to probe, and the lookup must return before it divides by the
    // capacity. The first insert already passes half of 0, so the set grows to 11 + 0 * 1.2 = 11
    // before the home slot is worked out.
    vko::SymbolHashSet set(0);
    EXPECT_EQ(set.find_slot("a", false), -1);
    set.insert("a");
    EXPECT_EQ(set.capacity(), 11);
    EXPECT_EQ(set.used(), 1);
    EXPECT_GE(set.find_slot("a", false), 0);
}

TEST(SymbolTable, FreshTableHoldsTheEmptyText)
{
    // The constructor interns the empty text in keep mode, which uses a slot but no chunk.
    vko::SymbolTable table;
    EXPECT_EQ(table.symbols().capacity(), 1000);
    EXPECT_EQ(table.symbols().used(), 1);
    EXPECT_EQ(table.intern("", false), vko::idstring().c_str());
    EXPECT_EQ(table.intern("", true), vko::idstring().c_str());
    EXPECT_EQ(table.symbols().used(), 1);
    EXPECT_EQ(table.chunk_count(), 0u);
}

TEST(SymbolTable, FirstStoredPointerWinsInEitherMode)
{
    vko::SymbolTable table;
    char buffer[] = "copied";
    const char *copy = table.intern(buffer, false);
    EXPECT_NE(copy, buffer);
    buffer[0] = 'X';  // the table holds its own copy
    EXPECT_STREQ(copy, "copied");
    EXPECT_EQ(table.intern("copied", true), copy);
    EXPECT_EQ(table.intern("copied", false), copy);

    static const char literal[] = "kept";
    EXPECT_EQ(table.intern(literal, true), literal);
    const std::string same = "kept";
    EXPECT_EQ(table.intern(same.c_str(), false), literal);
    // The empty text, "copied" and "kept"; repeated requests add nothing.
    EXPECT_EQ(table.symbols().used(), 3);
}

TEST(SymbolTable, NullTextStoresNothing)
{
    vko::SymbolTable table;
    EXPECT_EQ(table.intern(nullptr, false), nullptr);
    EXPECT_EQ(table.intern(nullptr, true), nullptr);
    EXPECT_EQ(table.symbols().used(), 1);

    // This one goes through the process-wide table, not the local one above.
    const vko::idstring null_id(static_cast<const char *>(nullptr));
    EXPECT_EQ(null_id.c_str(), nullptr);
    EXPECT_NE(null_id, vko::idstring());
    EXPECT_EQ(null_id.s(), "");
}

TEST(SymbolTable, LongestTextTakesAChunkOfItsOwn)
{
    vko::SymbolTable table;
    const char *small = table.intern("small", false);
    EXPECT_EQ(table.chunk_count(), 1u);

    // With its terminator this text takes all 65536 bytes of a chunk. "small" has used 6 of the
    // first one, so a second is opened and the earlier text stays where it was.
    const std::string longest(vko::SymbolTable::BUFFER_SIZE - 1, 'x');
    const char *stored = table.intern(longest.c_str(), false);
    EXPECT_EQ(stored, std::string_view(longest));
    EXPECT_EQ(table.chunk_count(), 2u);
    EXPECT_STREQ(small, "small");

    // One byte longer is refused before anything is copied or inserted, so both counts below stay
    // as they were.
    const std::string too_long(vko::SymbolTable::BUFFER_SIZE, 'y');
    try {
        table.intern(too_long.c_str(), false);
        FAIL() << "no error raised";
    } catch (const vko::DataError &e) {
        EXPECT_STREQ(e.what(), TOO_LONG);
    }
    EXPECT_EQ(table.symbols().used(), 3);
    EXPECT_EQ(table.chunk_count(), 2u);
    // The lock was released as the error left: the table still works.
    EXPECT_EQ(table.intern("small", false), small);
    // Keep mode copies nothing, so the length does not matter there.
    EXPECT_EQ(table.intern(too_long.c_str(), true), too_long.c_str());
}

TEST(SymbolTable, GrowsAtHalfFullAndKeepsEveryPointer)
{
    // The used count includes the empty text. The 501st entry would pass half of 1000, so the
    // capacity becomes 11 + 1200 = 1211. Half of that is 605, and the 606th entry grows it to 11 +
    // 1453 = 1464.
    vko::SymbolTable table;
    std::vector<std::string> names;
    std::vector<const char *> stored;
    const auto add = [&] {
        names.push_back("name" + std::to_string(names.size()));
        stored.push_back(table.intern(names.back().c_str(), false));
    };
    while (table.symbols().used() < 500)
        add();
    EXPECT_EQ(table.symbols().capacity(), 1000);
    add();
    EXPECT_EQ(table.symbols().capacity(), 1211);
    EXPECT_EQ(table.symbols().used(), 501);
    while (table.symbols().used() < 605)
        add();
    EXPECT_EQ(table.symbols().capacity(), 1211);
    add();
    EXPECT_EQ(table.symbols().capacity(), 1464);
    // Growth moves pointers to new slots but never the texts, so every name must still give the
    // pointer it got first.
    for (size_t i = 0; i < names.size(); ++i)
        ASSERT_EQ(table.intern(names[i].c_str(), false), stored[i]) << names[i];
    EXPECT_EQ(table.intern("", false), vko::idstring().c_str());
}

TEST(Idstring, EqualTextsShareOnePointer)
{
    const vko::idstring a("bone_name");
    const vko::idstring b(std::string("bone_name"));
    const vko::idstring c(std::string("bone_name\0tail", 14));  // up to the first NUL
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, c);
    EXPECT_EQ(a.c_str(), b.c_str());
    EXPECT_EQ(a.s(), "bone_name");
    EXPECT_NE(a, vko::idstring("bone_Name"));
    EXPECT_EQ(vko::idstring(""), vko::idstring());

    // Static because the process-wide table keeps this very pointer after the test ends. The text
    // must not have been interned elsewhere before, or keep would return that earlier copy
    // instead.
    static const char keyword[] = "idstring_test_keyword";
    EXPECT_EQ(vko::idstring::keep(keyword).c_str(), keyword);
    EXPECT_EQ(vko::idstring("idstring_test_keyword").c_str(), keyword);
}

TEST(Idstring, KeysOfOrderedAndHashedMaps)
{
    // Both maps work on the pointer alone. The lookups succeed because an identifier built anew
    // from the same text holds the same pointer.
    const vko::idstring x("map_key_x"), y("map_key_y");
    std::map<vko::idstring, int> ordered{{x, 1}, {y, 2}};
    std::unordered_map<vko::idstring, int> hashed{{x, 1}, {y, 2}};
    EXPECT_EQ(ordered.at(vko::idstring("map_key_y")), 2);
    EXPECT_EQ(hashed.at(vko::idstring("map_key_x")), 1);
    // Ordered by pointer, not by text.
    EXPECT_EQ(ordered.begin()->first.c_str(), std::min(x.c_str(), y.c_str(), std::less<const char *>()));
}

TEST(Idstring, TooLongNameRaisesTheExactMessage)
{
    // 65535 characters and the terminator just fill a chunk; one more character is refused.
    EXPECT_EQ(vko::idstring(std::string(65535, 'l')).s().size(), 65535u);
    try {
        vko::idstring id(std::string(65536, 'L'));
        FAIL() << "no error raised";
    } catch (const vko::DataError &e) {
        EXPECT_STREQ(e.what(), TOO_LONG);
    }
}

TEST(Idstring, ThreadsInterningTheSameNamesGetOnePointerPerText)
{
    constexpr size_t NAMES = 200000;
    constexpr size_t THREADS = 8;
    std::vector<std::string> names;
    names.reserve(NAMES);
    for (size_t i = 0; i < NAMES; ++i)
        names.push_back("concurrent_name_" + std::to_string(i));

    // Sized before the threads start, and each thread writes only its own row, so the results need
    // no lock.
    std::vector<std::vector<const char *>> results(THREADS, std::vector<const char *>(NAMES));
    std::vector<std::thread> threads;
    for (size_t t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            // Each thread starts elsewhere, so first sightings race.
            for (size_t k = 0; k < NAMES; ++k) {
                // Thread t starts at name t * 25000 and wraps at the end, so each thread still
                // interns all 200000 names.
                const size_t i = (k + t * NAMES / THREADS) % NAMES;
                results[t][i] = vko::idstring(names[i]).c_str();
            }
        });
    }
    for (std::thread &th : threads)
        th.join();

    // Equal pointers across threads are not enough: the set also shows that no two names share
    // one.
    std::set<const char *> distinct;
    for (size_t i = 0; i < NAMES; ++i) {
        for (size_t t = 1; t < THREADS; ++t)
            ASSERT_EQ(results[t][i], results[0][i]) << names[i];
        ASSERT_STREQ(results[0][i], names[i].c_str());
        distinct.insert(results[0][i]);
    }
    EXPECT_EQ(distinct.size(), NAMES);
}

} // namespace

TEST(SymbolTable, SymbolsSplitAndJoin)
{
    std::vector<vko::idstring> ids;
    // The empty piece between the two slashes is kept and becomes the empty idstring, so joining
    // restores the text.
    vko::split_to_symbols(ids, "bone/arm//hand", "/", true);
    const std::vector<vko::idstring> expected{vko::idstring("bone"), vko::idstring("arm"), vko::idstring(),
                                              vko::idstring("hand")};
    EXPECT_EQ(ids, expected);
    EXPECT_EQ(vko::join_identifiers(ids, "/"), "bone/arm//hand");

    // The separator goes in only once some text exists.
    const std::vector<vko::idstring> leading_empty{vko::idstring(), vko::idstring("a"), vko::idstring(),
                                                   vko::idstring("b")};
    // The leading empty identifier leaves no trace, as the output is still empty when "a" arrives.
    // The later one does: its separator is added, then the one before "b".
    EXPECT_EQ(vko::join_identifiers(leading_empty, ", "), "a, , b");
    EXPECT_EQ(vko::join_identifiers({}, ","), "");
}
