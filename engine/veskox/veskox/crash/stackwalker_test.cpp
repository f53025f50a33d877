/*
 * Checks the stack walker in two ways: hand-filled entries pin down the text of a written line,
 * and real walks of the running thread pin down which frames are reported and in what order.
 * RecordingWalker notes each reported kind before the base class handles the entry. The real walks
 * go through walk_one_deeper and walk_here, which are kept out of line so that both names have
 * frames of their own on the stack.
 */
#include "veskox/crash/stackwalker.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Keeps what the walker reports instead of writing it.
class RecordingWalker : public vko::StackWalker {
public:
    RecordingWalker() : StackWalker(0x1F) {}
    std::vector<EntryKind> kinds;

    // The qualified call bypasses the override below, so a hand-made entry is formatted without
    // being added to kinds.
    void format(EntryKind kind, const CallstackEntry &entry) { StackWalker::on_callstack_entry(kind, entry); }

protected:
    void on_callstack_entry(EntryKind kind, const CallstackEntry &entry) override
    {
        kinds.push_back(kind);
        StackWalker::on_callstack_entry(kind, entry);
    }
};

// N is deduced from the array. At most N - 1 characters are written and the last byte is left
// alone, so the field must start zeroed to stay terminated.
template <size_t N> void put(char (&field)[N], const char *text)
{
    std::strncpy(field, text, N - 1);
}

TEST(StackWalker, FramesAreWrittenInThreeColumns)
{
    // The file is right-aligned in 30 characters: main.cpp has 8, so 22 spaces come first. The
    // line text is left-aligned in 8 and the function in 50, with two spaces after each column.
    struct Case {
        const char *file, *line, *function, *expected;
    } cases[] = {
        {"main.cpp", "(12)", "f()",
         "                      main.cpp  (12)      f()                                                 \n"},
        // The file column is cut to 30; the last column never is.
        {"a_very_long_source_file_name_that_goes_on.cpp", "(7)",
         "ns::Class::a_function_with_a_name_longer_than_fifty_characters(int)",
         "a_very_long_source_file_name_t  (7)       "
         "ns::Class::a_function_with_a_name_longer_than_fifty_characters(int)  \n"},
        // A line column longer than 8 is cut too.
        {"x.cpp", "(1234567)", "g", "                         x.cpp  (1234567  g                                                   \n"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(vko::format_callstack_line(c.file, c.line, c.function), c.expected);
}

TEST(StackWalker, NameOnlyFormDropsTheParameterList)
{
    // Only the final parameter list goes, with whatever follows it; parentheses nested in that
    // list or around a leading namespace do not mark the cut. A name that would end up empty, as
    // (odd) would, is kept whole.
    struct Case {
        const char *full, *expected;
    } cases[] = {
        {"ns::f(int)", "ns::f"},
        {"ns::C::g(std::function<void (int)>) const", "ns::C::g"},
        {"(anonymous namespace)::h(char const*)", "(anonymous namespace)::h"},
        {"main", "main"},
        {"(odd)", "(odd)"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(vko::without_parameters(c.full), c.expected) << c.full;
}

TEST(StackWalker, EntryWithoutSymbolsOrLinesFallsBackToTheModule)
{
    struct Case {
        const char *full, *name_only, *raw, *file, *module;
        uint32_t line;
        const char *expected_prefix;
    } cases[] = {
        {"ns::f(int)", "ns::f", "_ZN2ns1fEi", "/src/dir/f.cpp", "libx.so", 10, "                         f.cpp  (10)      ns::f(int)"},
        {"", "ns::f", "_ZN2ns1fEi", "C:\\src\\g.cpp", "", 3, "                         g.cpp  (3)       ns::f  "},
        {"", "", "raw_name", "", "libx.so", 0, "                       libx.so  (???" ")     raw_name  "},
        {"", "", "", "", "", 0, "                           ???  (???" ")     ???  "},
        {"h()", "", "", "/src/dir/", "", 4, "                           ???  (4)       h()  "},
    };
    for (const Case &c : cases) {
        RecordingWalker walker;
        vko::StackWalker::CallstackEntry entry;
        entry.offset = 0x1000;
        put(entry.undecorated_full_name, c.full);
        put(entry.undecorated_name, c.name_only);
        put(entry.name, c.raw);
        put(entry.line_file_name, c.file);
        put(entry.module_name, c.module);
        entry.line_number = c.line;
        walker.format(vko::StackWalker::NEXT_ENTRY, entry);
        // Searching backwards from position 0 can match only at the start, so this is a
        // starts-with test.
        EXPECT_EQ(walker.output_text().rfind(c.expected_prefix, 0), 0u) << walker.output_text();
    }
}

TEST(StackWalker, LastEntriesAndUnknownAddressesWriteNothing)
{
    RecordingWalker walker;
    vko::StackWalker::CallstackEntry entry;
    put(entry.name, "f");
    walker.format(vko::StackWalker::NEXT_ENTRY, entry); // address 0
    entry.offset = 0x1000;
    walker.format(vko::StackWalker::LAST_ENTRY, entry);
    EXPECT_EQ(walker.output_text(), "");
}

__attribute__((noinline)) std::string walk_here(RecordingWalker &walker, int skip, int max_frame)
{
    EXPECT_TRUE(walker.show_callstack(skip, max_frame));
    return walker.output_text();
}

__attribute__((noinline)) std::string walk_one_deeper(RecordingWalker &walker, int skip, int max_frame)
{
    std::string text = walk_here(walker, skip, max_frame);
    asm volatile(""); // keeps the call from becoming a jump
    return text;
}

TEST(StackWalker, WalksTheCallingThreadWithNamesFilesAndLines)
{
    RecordingWalker walker;
    std::string text = walk_one_deeper(walker, 0, 32);
    EXPECT_NE(text.find("stackwalker_test.cpp  ("), std::string::npos) << text;
    size_t here = text.find("walk_here(");
    size_t deeper = text.find("walk_one_deeper(");
    // Both names must be found before they are compared: npos is the largest size_t, so a missing
    // outer name would pass as the later one.
    ASSERT_NE(here, std::string::npos) << text;
    ASSERT_NE(deeper, std::string::npos) << text;
    // The innermost frame is written first.
    EXPECT_LT(here, deeper);
    EXPECT_EQ(walker.kinds.front(), vko::StackWalker::FIRST_ENTRY);
    EXPECT_EQ(walker.error_text(), "");
}

TEST(StackWalker, SkipsFramesAndStopsAfterTheLastFrameNumber)
{
    RecordingWalker full;
    std::string all = walk_one_deeper(full, 0, 32);
    size_t all_lines = std::count(all.begin(), all.end(), '\n');
    ASSERT_GE(all_lines, 3u);

    RecordingWalker skipping;
    std::string skipped = walk_one_deeper(skipping, 1, 32);
    EXPECT_EQ(static_cast<size_t>(std::count(skipped.begin(), skipped.end(), '\n')), all_lines - 1);
    // The first frame left is the second of the full walk.
    size_t second = all.find('\n') + 1;
    // Whole texts are not compared, since the two walks are called from different lines of this
    // test.
    EXPECT_EQ(skipped.substr(0, skipped.find('\n')), all.substr(second, all.find('\n', second) - second));

    // Frame numbers 0 and 1 are reported, then the walk ends with a last entry.
    RecordingWalker short_walk;
    std::string two = walk_one_deeper(short_walk, 0, 0);
    EXPECT_EQ(std::count(two.begin(), two.end(), '\n'), 2);
    EXPECT_EQ(short_walk.kinds.back(), vko::StackWalker::LAST_ENTRY);

    // Skipping past the limit reports nothing but still ends with the last entry.
    RecordingWalker nothing;
    EXPECT_EQ(walk_one_deeper(nothing, 5, 0), "");
    ASSERT_EQ(nothing.kinds.size(), 1u);
    EXPECT_EQ(nothing.kinds[0], vko::StackWalker::LAST_ENTRY);
}

} // namespace
