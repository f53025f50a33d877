/*
 * Checks the archive's limits, positions, text reading, windows and shared ownership against
 * stores held in memory. Most tests wrap a short string in a bounded archive, run a few transfers
 * and compare the bytes, the position and the exact error text. Stores that count their deletions
 * and flushes show when an archive lets go of its store and when it hands on held writes. The
 * table-driven tests build a new archive for each case or seek first, so no case depends on the
 * one before.
 */
#include "veskox/files/archive.h"

#include "tests/support/errortext.h"
#include "veskox/collections/symboltable.h"
#include "veskox/utility/error.h"

#include <gtest/gtest.h>
#include <functional>
#include <memory>
#include <stdexcept>

namespace {

using vko::Archive;

// A memory store that counts its deletions.
class CountedStore : public vko::MemoryDataStore {
public:
    // The counter is optional and must outlive the store, since the destructor writes through it.
    explicit CountedStore(const std::string &content, int *deleted = nullptr) : _deleted(deleted)
    {
        write(0, content.data(), static_cast<uint32_t>(content.size()));
    }
    ~CountedStore() override
    {
        if (_deleted)
            ++*_deleted;
    }

private:
    int *_deleted;
};

// A memory store that counts the flushes asked of it and can fail them,
// as a file store fails the writes it held back.
class HoldingStore : public CountedStore {
public:
    HoldingStore(int *flushes, bool fail, int *deleted) : CountedStore("", deleted), _flushes(flushes), _fail(fail) {}
    void flush() override
    {
        // Counted before the throw, so a failed flush counts as well.
        ++*_flushes;
        if (_fail)
            throw vko::DiskError("[File] Cannot write to file \"held.bin\"");
    }

private:
    int *_flushes;
    bool _fail;
};

// The archive's size is exactly the content's, so the first byte past the text is already out of
// reach. The archive owns the new store, and the last copy to go deletes it.
Archive bounded(const std::string &content, int *deleted = nullptr, const std::string &name = "test.bin")
{
    return Archive(name, new CountedStore(content, deleted), 0, content.size(), false);
}

TEST(Archive, ReadsUpToItsSizeAndNoFurther)
{
    Archive a = bounded("0123456789");
    char buffer[16];
    EXPECT_EQ(a.checked_read(buffer, 6), 6u);
    EXPECT_EQ(a.checked_read(buffer, 4), 4u);
    EXPECT_EQ(std::string(buffer, 4), "6789");
    // At position 10 of 10 there are 0 bytes left, so even one byte is refused.
    EXPECT_EQ(vko::testing::message_of([&] { a.checked_read(buffer, 1); }),
              "Archive::checked_read() Attempt to read past end of archive 'test.bin'");
    EXPECT_EQ(a.position(), 10u);
    a.set_position(8, 0);
    // Three bytes are asked for where 10 - 8 = 2 remain. The check comes before the store is
    // touched, so there is no partial read and the position stays at 8.
    EXPECT_THROW(a.checked_read(buffer, 3), std::range_error);
    EXPECT_EQ(a.position(), 8u);
    EXPECT_THROW(a.checked_write("xyz", 3), std::range_error);
    EXPECT_EQ(vko::testing::message_of([&] { a.checked_write("xyz", 3); }),
              "Archive::checked_write() Attempt to write past end of archive 'test.bin'");
    // Two bytes fill the remaining space exactly, which is still allowed.
    a.checked_write("XY", 2);
    a.set_position(0, 0);
    EXPECT_EQ(a.checked_read(buffer, 10), 10u);
    EXPECT_EQ(std::string(buffer, 10), "01234567XY");
}

TEST(Archive, PositionsByOrigin)
{
    // For a case that raises, result is the position that must survive the failed seek, which
    // equals start. Origin 7 stands for any unknown origin and goes to 0. The value UINT64_MAX
    // from position 3 wraps to 2, below the start, and is refused for that reason, not for its
    // size.
    struct Case {
        uint64_t start;
        uint64_t value;
        int origin;
        bool raises;
        uint64_t result;
    } cases[] = {
        {3, 0, 2, false, 10},  {3, 5, 1, false, 8},  {3, 4, 0, false, 4},           {3, 9, 7, false, 0},
        {3, 11, 0, true, 3},   {3, 8, 1, true, 3},   {3, 11, 2, true, 3},           // before the start
        {3, UINT64_MAX, 1, true, 3}, {3, 10, 0, false, 10},
    };
    for (const Case &c : cases) {
        Archive a = bounded("0123456789");
        a.set_position(c.start, 0);
        if (c.raises) {
            EXPECT_EQ(vko::testing::message_of([&] { a.set_position(c.value, c.origin); }),
                      "Archive::set_position() Attempt to seek past end of archive 'test.bin'");
        } else {
            EXPECT_EQ(a.set_position(c.value, c.origin), c.result);
        }
        EXPECT_EQ(a.position(), c.result) << c.value << "/" << c.origin;
        // A seek never changes the size of a bounded archive, whether it succeeds or raises.
        EXPECT_EQ(a.size(), 10u);
    }
}

TEST(Archive, UnboundedArchivesGrow)
{
    Archive a("w", new vko::MemoryDataStore(), 0, 0, true);
    // The seek alone raises the recorded size to 10, although nothing has been written yet.
    a.set_position(10, 0);
    EXPECT_EQ(a.size(), 10u);
    a.checked_write("abc", 3);
    EXPECT_EQ(a.size(), 13u);
    EXPECT_EQ(a.position(), 13u);
    // Relative to position 13, so the archive now records 33 bytes while its store holds only 13.
    a.set_position(20, 1);
    EXPECT_EQ(a.size(), 33u);
    char buffer[4];
    a.set_position(11, 0);
    EXPECT_EQ(a.checked_read(buffer, 4), 2u);  // the store ends before the recorded size
    EXPECT_EQ(std::string(buffer, 2), "bc");
    // The archive starts at byte 10 of its store, so a position p means store byte 10 + p.
    // Position UINT64_MAX - 5 would wrap to 4, while UINT64_MAX - 10 lands on the very last
    // representable byte.
    Archive late("late", new vko::MemoryDataStore(), 10, 0, true);
    EXPECT_THROW(late.set_position(UINT64_MAX - 5, 0), std::range_error);  // the store position would wrap
    late.set_position(UINT64_MAX - 10, 0);
    // Reading one byte there would end at 2^64, which wraps to 0, so the read is refused even
    // though the archive is unbounded.
    EXPECT_THROW(late.checked_read(buffer, 1), std::range_error);
}

TEST(Archive, CopiesShareTheStoreAndKeepTheirPositions)
{
    int deleted = 0;
    {
        Archive a = bounded("abcdef", &deleted);
        Archive b(a);
        char c;
        a.checked_read(&c, 1);
        b.set_position(4, 0);
        b.checked_read(&c, 1);
        EXPECT_EQ(c, 'e');
        EXPECT_EQ(a.position(), 1u);
        // Self-assignment must leave the store and position as they are.
        a = a;
        // Assignment takes over the position too: b moves from 5 back to 1.
        b = a;
        EXPECT_EQ(b.position(), 1u);
        {
            Archive c2 = a;
            Archive d = bounded("x", &deleted);
            d = c2;  // the store of d goes, the shared one stays
            EXPECT_EQ(deleted, 1);
        }
        EXPECT_EQ(deleted, 1);
        // This drops only a's hold, b still keeps the store alive.
        a = Archive();
        EXPECT_EQ(deleted, 1);
        EXPECT_TRUE(Archive::valid(b));
    }
    // One deletion for the store of d and one for the shared store, which went with b at the end
    // of the scope.
    EXPECT_EQ(deleted, 2);
}

TEST(Archive, ReadsLinesAndCStrings)
{
    Archive lines = bounded(std::string("ab\r\ncd\n\nef", 10));
    std::string line;
    // The two last entries are reads at the end of the archive. They give an empty text just as
    // the blank line does, so only the position tells the two apart.
    const char *expected[] = {"ab", "cd", "", "ef", "", ""};
    for (const char *e : expected) {
        lines.read_line(line);
        EXPECT_EQ(line, e);
    }
    EXPECT_EQ(lines.position(), 10u);

    // The length is passed because a string built from the literal alone would stop at the first
    // zero.
    Archive strings = bounded(std::string("ab\0cd", 5));
    std::string s;
    strings.read_cstring(s);
    EXPECT_EQ(s, "ab");
    // The position is past the zero, at the start of the next text.
    EXPECT_EQ(strings.position(), 3u);
    strings.read_cstring(s);  // no terminator: ends with the archive
    EXPECT_EQ(s, "cd");
    EXPECT_EQ(strings.position(), 5u);
    strings.read_cstring(s);
    EXPECT_EQ(s, "");
}

TEST(Archive, TextReadsStayInsideAWindow)
{
    // The window "cd" is followed in the store by more text without zero or
    // line end; neither reader may return it.
    const std::string content = std::string("ab\0cd", 5) + std::string(1000, 'Z');
    Archive parent = bounded(content);
    // Covers bytes 3 and 4 of the store. The bytes after them are all 'Z', so a reader that
    // searched on beyond the window would return more than "cd".
    Archive window(parent, 3, 2, false);
    std::string s;
    window.read_cstring(s);
    EXPECT_EQ(s, "cd");
    EXPECT_EQ(window.position(), 2u);
    window.set_position(0, 0);
    window.read_line(s);
    EXPECT_EQ(s, "cd");
    window.read_line(s);
    EXPECT_EQ(s, "");
}

TEST(Archive, LongLinesZeroBytesAndCarriageReturns)
{
    // Longer than two of the 512-byte pieces read_line works in, so the line feed at index 1301
    // turns up in the third piece. That piece also holds a zero byte, but the earlier line feed
    // wins.
    const std::string long_line(1300, 'x');
    Archive a = bounded(long_line + "\r\n" + std::string("a\0bc\n", 5) + "end\r");
    std::string line;
    a.read_line(line);
    EXPECT_EQ(line, long_line);
    a.read_line(line);  // a zero ends the line, stays in it, and one byte more is skipped
    EXPECT_EQ(line, std::string("a\0", 2));
    // The skipped byte is the 'b', so the next line begins at 'c'.
    a.read_line(line);
    EXPECT_EQ(line, "c");
    a.read_line(line);  // a carriage return without line feed is text
    EXPECT_EQ(line, "end\r");
    EXPECT_EQ(a.position(), a.size());
}

TEST(Archive, WritesTextsWholeOrNotAtAll)
{
    Archive a("w", new vko::MemoryDataStore(), 0, 0, true);
    a.write_line("one");
    a.write_cstring("two");
    // "one" with its two line-end bytes makes 5, "two" with its zero makes 4.
    EXPECT_EQ(a.size(), 9u);
    a.set_position(0, 0);
    std::string s;
    a.read_line(s);
    EXPECT_EQ(s, "one");
    a.read_cstring(s);
    EXPECT_EQ(s, "two");

    Archive small = bounded("12345");
    // Leaves 3 bytes, while each of the two texts needs 4 with its ending. The text alone would
    // fit, so this shows that the ending is included in the check made before anything is written.
    small.set_position(2, 0);
    EXPECT_THROW(small.write_line("ab"), std::range_error);
    EXPECT_THROW(small.write_cstring("abc"), std::range_error);
    small.set_position(0, 0);
    small.read_cstring(s);
    EXPECT_EQ(s, "12345");
}

TEST(Archive, ReadsIdentifiers)
{
    // The length of 10 takes in the terminating zero after the nine letters.
    Archive a = bounded(std::string("unit_name\0", 10));
    vko::idstring id;
    a.read_idstring(id);
    EXPECT_EQ(id, vko::idstring("unit_name"));
}

TEST(Archive, WithoutStoreOrClosedEveryTransferFails)
{
    Archive none;
    EXPECT_FALSE(Archive::valid(none));
    // Without a store there is nothing to let go of, so close() leaves the archive unclosed and
    // answers false.
    EXPECT_FALSE(none.close());
    EXPECT_FALSE(Archive::valid(none));
    const std::string null_store = "_store.get() != 0 [Archive]: null data store";
    char c;
    std::string s;
    const std::function<void()> transfers[] = {
        [&] { none.checked_read(&c, 1); }, [&] { none.checked_write("x", 1); },
        [&] { none.read_cstring(s); },     [&] { none.read_line(s); },
    };
    for (auto &t : transfers) {
        const std::string text = vko::testing::message_of(t);
        // The first word of the message is cut off, and only the condition and the text after it
        // are compared.
        EXPECT_EQ(text.substr(text.find(' ') + 1), null_store);
    }

    int deleted = 0;
    Archive a = bounded("abc", &deleted);
    Archive copy = a;
    // Closing affects this archive alone: the copy has its own closed flag and its own hold on the
    // store.
    EXPECT_TRUE(a.close());
    EXPECT_EQ(deleted, 0);  // the copy still holds the store
    EXPECT_EQ(a.name(), "");
    EXPECT_EQ(a.size(), 0u);
    EXPECT_FALSE(Archive::valid(a));
    copy.set_name("renamed");
    EXPECT_EQ(copy.name(), "renamed");
    copy.close();
    EXPECT_EQ(deleted, 1);
    // Seeking and renaming check only the closed flag. The transfers check the store first, and as
    // close() also drops the store, they would report a null data store here instead.
    const std::string closed = "!_closed [Archive]: Cannot perform operations on a closed archive";
    const std::function<void()> refused[] = {
        [&] { copy.set_position(0, 0); },
        [&] { copy.set_name("x"); },
    };
    for (auto &t : refused) {
        const std::string text = vko::testing::message_of(t);
        EXPECT_EQ(text.substr(text.find(' ') + 1), closed);
    }
}

TEST(Archive, SubViewsNeverReachBeyondTheirParent)
{
    const std::string content(100, 'p');
    // An empty window is accepted at any offset, even 500 in a parent of 100 bytes. Offset
    // UINT64_MAX with size 2 would add up to 1 and seem to fit, so the archive compares the size
    // with what is left after the offset instead of adding the two. UINT64_MAX as a size counts as
    // negative and is refused even under an unbounded parent.
    struct Case {
        bool parent_unbounded;
        uint64_t offset;
        uint64_t size;
        bool unbounded;
        bool accepted;
    } cases[] = {
        {false, 90, 10, false, true},   {false, 90, 11, false, false},  {false, 500, 0, false, true},
        {false, 0, 5, true, false},     {false, 0, 0, true, false},      {false, 0, UINT64_MAX, false, false},
        {false, 101, 1, false, false},  {false, UINT64_MAX, 2, false, false},
        {true, 500, 10, true, true},    {true, 500, 10, false, true},    {true, 0, UINT64_MAX, false, false},
    };
    for (const Case &c : cases) {
        Archive parent("bundle.bin", new CountedStore(content), 0, content.size(), c.parent_unbounded);
        if (c.accepted) {
            EXPECT_NO_THROW(Archive(parent, c.offset, c.size, c.unbounded)) << c.offset << "+" << c.size;
        } else {
            EXPECT_EQ(vko::testing::message_of([&] { Archive(parent, c.offset, c.size, c.unbounded); }),
                      "Attempt to grow archive bundle.bin beyond limits")
                << c.offset << "+" << c.size;
        }
    }
}

TEST(Archive, SubViewsReadTheirWindowAndShareTheStore)
{
    int deleted = 0;
    std::string content;
    // Each byte holds its own index, so a value read back tells which store byte it came from.
    for (int i = 0; i < 100; ++i)
        content += static_cast<char>(i);
    Archive parent = bounded(content, &deleted, "parent");
    // Moves the parent to show that a window counts from the parent's start, not from its
    // position.
    parent.set_position(50, 0);
    {
        Archive window(parent, 90, 10, false);
        EXPECT_EQ(window.name(), "parent");
        EXPECT_EQ(window.position(), 0u);
        char buffer[10];
        EXPECT_EQ(window.checked_read(buffer, 10), 10u);
        EXPECT_EQ(buffer[0], 90);
        EXPECT_EQ(buffer[9], 99);
        EXPECT_THROW(window.checked_read(buffer, 1), std::range_error);
        // Offsets add up through the levels: 90 + 2 makes byte 92 of the store.
        Archive nested(window, 2, 3, false);
        EXPECT_EQ(nested.checked_read(buffer, 3), 3u);
        EXPECT_EQ(buffer[0], 92);
        EXPECT_THROW(Archive(window, 8, 3, false), std::range_error);
        // The window and the nested one hold the store themselves, so it outlives the parent.
        parent = Archive();
        EXPECT_EQ(deleted, 0);
    }
    EXPECT_EQ(deleted, 1);
}

TEST(Archive, TheRestFromThePositionComesInOneBuffer)
{
    Archive a = bounded("0123456789");
    struct Case {
        uint64_t position;
        const char *rest;
    } cases[] = {{0, "0123456789"}, {3, "3456789"}, {10, ""}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.position);
        a.set_position(c.position, 0);
        // A wrong value on purpose, which read_rest must overwrite even when nothing remains.
        size_t count = 99;
        const std::unique_ptr<char[]> rest = a.read_rest(count);
        // The buffer has no terminating zero, so the count must go with it.
        EXPECT_EQ(std::string(rest.get(), count), c.rest);
        EXPECT_EQ(a.position(), 10u);
    }
    // A window reads its own bytes only.
    Archive window(a, 2, 4, false);
    size_t count = 0;
    const std::unique_ptr<char[]> rest = window.read_rest(count);
    EXPECT_EQ(std::string(rest.get(), count), "2345");
}

TEST(Archive, SeekFlushAndCloseHandOnTheWritesAStoreHolds)
{
    struct Case {
        const char *operation;
        std::function<void(Archive &)> run;
    };
    const Case cases[] = {
        {"seek", [](Archive &a) { a.set_position(0, 0); }},
        {"flush", [](Archive &a) { a.flush(); }},
        {"close", [](Archive &a) { a.close(); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.operation);
        int flushes = 0;
        // Unbounded, because the store starts empty and the write has to grow the archive.
        Archive a("held.bin", new HoldingStore(&flushes, false, nullptr), 0, 0, true);
        a.checked_write("abc", 3);
        // Writing alone must not flush, otherwise the count after the operation would prove
        // nothing.
        EXPECT_EQ(flushes, 0);
        c.run(a);
        EXPECT_EQ(flushes, 1);
    }
}

TEST(Archive, AFailedFlushOnCloseIsRaisedWithTheArchiveClosed)
{
    int flushes = 0;
    int deleted = 0;
    Archive a("held.bin", new HoldingStore(&flushes, true, &deleted), 0, 0, true);
    a.checked_write("abc", 3);
    EXPECT_EQ(vko::testing::message_of<vko::DiskError>([&] { a.close(); }),
              "[File] Cannot write to file \"held.bin\"");
    // The store is released before the error is raised again, so the failed flush does not leak
    // it.
    EXPECT_EQ(deleted, 1);
    EXPECT_FALSE(Archive::valid(a));
    // With no store left, a second close does not flush again and so cannot repeat the error.
    EXPECT_TRUE(a.close());
    EXPECT_THROW(a.set_position(0, 0), vko::ErrorWithCStack);
}

} // namespace
