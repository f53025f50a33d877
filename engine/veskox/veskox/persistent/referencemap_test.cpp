/*
 * Exercises the map in both directions. For reading, fields and objects are handed to it in either
 * order and the fields are inspected afterwards; for writing, objects are entered and their
 * numbers compared. The list test feeds hand-built records through read_reference_list. While a
 * reference waits, the map holds the address of its field, so the local pointers used as fields
 * must stay in place until they are filled or dropped.
 */
#include "veskox/persistent/referencemap.h"

#include "tests/support/channelcapture.h"
#include "tests/support/errortext.h"
#include "tests/support/memoryarchive.h"
#include "tests/support/objectfile.h"
#include "veskox/channels/constcontroller.h"
#include "veskox/channels/keyedcontroller.h"
#include "veskox/utility/debugstream.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using vko::testing::message_of;

TEST(ReferenceMap, FillsFieldsWhicheverComesFirst)
{
    vko::ConstFloatController early;
    vko::ConstFloatController late;
    vko::FloatController *before = nullptr;
    vko::FloatController *after = nullptr;
    vko::FloatController *again = nullptr;
    // Starts non-null, so the null seen after resolving id 0 must have been written.
    vko::FloatController *cleared = &early;

    vko::ReferenceMap references;
    references.register_ref(3, &early);
    references.resolve(3, &before); // registered first: filled at once
    EXPECT_EQ(before, &early);
    references.resolve(9, &after); // waits for its object
    references.resolve(9, &again);
    EXPECT_EQ(after, nullptr);
    references.resolve(0, &cleared); // 0 is the null reference
    EXPECT_EQ(cleared, nullptr);
    references.register_ref(9, &late);
    EXPECT_EQ(after, &late);
    EXPECT_EQ(again, &late);
    // Nothing waits any more: both patchers of id 9 ran when it was registered, and ids 3 and 0
    // never queued one.
    EXPECT_EQ(references.check_unresolved(), 0u);
}

TEST(ReferenceMap, RegisteringIsOncePerId)
{
    // Two objects of one class, so the error below can only come from the differing address, not
    // from the type.
    vko::ConstFloatController a;
    vko::ConstFloatController b;
    vko::ReferenceMap references;
    references.register_ref(4, &a);
    EXPECT_NO_THROW(references.register_ref(4, &a));
    EXPECT_EQ(message_of<vko::ErrorWithCStack>([&] { references.register_ref(4, &b); }),
              "ReferenceMap::register_ref() a reference is already registered with a different object");
}

TEST(ReferenceMap, CountsAndDropsWhatStaysUnresolved)
{
    vko::FloatController *fields[3] = {};
    vko::ReferenceMap references;
    references.resolve(5, &fields[0]);
    references.resolve(5, &fields[1]);
    references.resolve(6, &fields[2]);
    // Patchers are counted, not ids: two wait on 5 and one on 6.
    EXPECT_EQ(references.check_unresolved(), 3u);
    EXPECT_EQ(references.check_unresolved(), 0u);
    // The dropped patchers are gone: registering now fills nothing.
    vko::ConstFloatController late;
    // The entry for 5 still exists but holds no object, so registering succeeds and finds an empty
    // waiting list.
    references.register_ref(5, &late);
    EXPECT_EQ(fields[0], nullptr);
}

// An object of another class than the field asks for leaves the field null,
// whichever comes first, with one warning per field naming the file and the
// ids; fields that can hold the object still get it.
TEST(ReferenceMap, AnObjectOfAnotherClassLeavesTheFieldNull)
{
    // The reference id is printed in decimal and the type id, which follows std::hex, in
    // lower-case hex.
    const std::string expected = "[ReferenceMap] scene.vesko: reference id 7 names an object of type id 26a5128c, "
                                 "not of the class its field holds; the field stays null\n";
    vko::LinearVector3Controller vector_channel;
    vko::ConstFloatController before;
    const struct {
        const char *what;
        bool registered_first;
    } cases[] = {{"patched at once", true}, {"patched when registered", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A new capture for each case, so each order must give the warning exactly once.
        vko::testing::ChannelCapture warnings(vko::WRN);
        vko::ReferenceMap references("scene.vesko");
        // Points at a valid object first, so the null expected below shows that the failed patch
        // overwrote it.
        vko::FloatController *field = &before;
        vko::Controller *general = nullptr;
        if (c.registered_first)
            references.register_ref(7, &vector_channel);
        references.resolve(7, &general);
        references.resolve(7, &field);
        // In the first case this repeats the registration and changes nothing; in the second it
        // runs both waiting patchers.
        references.register_ref(7, &vector_channel);
        EXPECT_EQ(field, nullptr);
        // The object is a Controller, so the cast for this field succeeds, while the cast to
        // FloatController gives null.
        EXPECT_EQ(general, &vector_channel);
        EXPECT_EQ(references.check_unresolved(), 0u);
        EXPECT_EQ(warnings.text(), expected);
    }
}

TEST(ReferenceMap, NumbersObjectsForWritingInTheOrderEntered)
{
    vko::ConstFloatController a;
    vko::ConstFloatController b;
    vko::ReferenceMap references;
    EXPECT_EQ(references.map_reference(nullptr, false), 0u);
    // The refused lookup uses up no number: the first object entered afterwards still gets 1.
    EXPECT_EQ(message_of<vko::UnkownReferenceError>([&] { references.map_reference(&a, false); }),
              "Unkown reference target!");
    EXPECT_EQ(references.map_reference(&a, true), 1u);
    EXPECT_EQ(references.map_reference(&b, true), 2u);
    EXPECT_EQ(references.map_reference(&a, true), 1u);
    EXPECT_EQ(references.map_reference(&a, false), 1u);
    EXPECT_EQ(references.map_reference(&b, false), 2u);
}

// The count of a reference list is checked against the record before the
// list is sized: a hostile count cannot ask for gigabytes.
TEST(ReferenceMap, ListCountsMustFitTheRecord)
{
    // An id takes 4 bytes. In the third record 8 bytes follow the count, room for 8 / 4 = 2 ids,
    // so 3 is refused; in the last there is room for 1.
    const struct {
        const char *what;
        std::string record;
        bool fits;
    } cases[] = {
        {"empty list", vko::testing::RecordBody().u32(0).str(), true},
        {"two ids", vko::testing::RecordBody().u32(2).u32(0).u32(0).str(), true},
        {"one id short", vko::testing::RecordBody().u32(3).u32(0).u32(0).str(), false},
        {"hostile count", vko::testing::RecordBody().u32(0xFFFFFFFF).u32(0).str(), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        vko::Archive in = vko::testing::file_archive(c.record, "list.vesko");
        vko::ReferenceMap references;
        std::vector<vko::FloatController *> list;
        if (c.fits) {
            vko::read_reference_list(in, references, list);
            EXPECT_EQ(in.position(), c.record.size());
        } else {
            EXPECT_THROW(vko::read_reference_list(in, references, list), std::range_error);
            // The count is checked before the list is assigned, so the throw leaves it untouched.
            EXPECT_TRUE(list.empty());
        }
    }
}

} // namespace
